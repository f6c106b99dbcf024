/*
 * Decides whether the masked object in a clip is dark, and chooses a logo blur. object_is_dark
 * samples up to `samples` visible frames spread evenly over the clip, takes a bright-end grey
 * level of the object in each and compares their median with `dark`. logo_blur_sigma works out the
 * extra Gaussian blur the logo needs beyond its warp blur, never below a floor.
 */
#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"
#include "support/numeric.hpp"

namespace lv::clipforge {

bool object_is_dark(const std::string& frames, const std::string& masks,
                    const std::optional<std::vector<bool>>& visible, int n, double dark,
                    int samples) {
  // Candidates are the visible frames, or every frame when no visibility list is given; the list
  // must cover all n frames.
  std::vector<int> cand;
  for (int f = 0; f < n; ++f) {
    if (visible) {
      if (static_cast<size_t>(f) >= visible->size())
        throw std::out_of_range("object_is_dark: visibility list shorter than the clip");
      if (!(*visible)[static_cast<size_t>(f)]) continue;
    }
    cand.push_back(f);
  }
  if (cand.empty() || samples <= 0) return false;
  const size_t k = std::min(cand.size(), static_cast<size_t>(samples));
  // Evenly spaced positions from first to last candidate, truncated to indices: 10 candidates and
  // 4 samples read candidates 0, 3, 6 and 9.
  const std::vector<double> pos =
      numeric::linspace(0.0, static_cast<double>(cand.size() - 1), k, true);
  std::vector<double> levels;
  for (double x : pos) {
    const int f = cand[static_cast<size_t>(x)];
    const cv::Mat img = cv::imread(frames + "/" + names::frame(f), cv::IMREAD_GRAYSCALE);
    const cv::Mat m = cv::imread(masks + "/" + names::frame(f, "png"), cv::IMREAD_GRAYSCALE);
    // Unreadable frames or masks are skipped rather than treated as errors.
    if (img.empty() || m.empty()) continue;
    // A mask with too few object pixels skips the frame before the sizes are compared.
    if (cv::countNonZero(m > 127) < 50) continue;
    if (img.size() != m.size())
      throw std::invalid_argument("object_is_dark: frame " + std::to_string(f) +
                                  " and its mask differ in size");
    std::vector<double> vals;
    for (int y = 0; y < m.rows; ++y) {
      const uchar* mp = m.ptr<uchar>(y);
      const uchar* ip = img.ptr<uchar>(y);
      for (int x2 = 0; x2 < m.cols; ++x2)
        if (mp[x2] > 127) vals.push_back(ip[x2]);
    }
    // The 95th percentile, scaled to 0..1, measures the object near its brightest pixels while
    // ignoring the top 5 percent.
    levels.push_back(numeric::percentile(vals, 95.0) / 255.0);
  }
  // Returns false when no sampled frame gave a level.
  if (levels.empty()) return false;
  return numeric::median(levels) < dark;
}

double logo_blur_sigma(std::optional<double> defocus, std::optional<double> floor,
                       std::optional<double> warp) {
  const double fl = floor ? *floor : settings().logo_blur_floor;
  const double wp = warp ? *warp : settings().logo_warp_sigma;
  // A missing or non-finite defocus counts as 0.6.
  const double d = (defocus && std::isfinite(*defocus)) ? *defocus : 0.6;
  // Gaussian sigmas add in quadrature, so the extra sigma is sqrt(d^2 - warp^2), zero when the
  // warp already blurs more: defocus 0.6 with warp 0.5 gives about 0.33, then raised to the floor
  // if that is larger.
  double v = d * d - wp * wp;
  if (v < 0) v = 0;
  const double s = std::sqrt(v);
  return s > fl ? s : fl;
}

}  // namespace lv::clipforge
