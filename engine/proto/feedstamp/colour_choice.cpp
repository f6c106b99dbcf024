// The working logo's colours against the fabric: the one-time recolour choice
// and the share of logo colours that blend into the shirt.
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/badgetone/badgetone.hpp"
#include "engine/picture/lab.hpp"
#include "engine/proto/feedstamp/renderer_internal.hpp"

namespace lv::feedstamp {
namespace {

// Cap on the Lab sample. A logo with more solid pixels is thinned to exactly this many rows, and
// the first and last solid pixels are always kept.
constexpr int kMaxLabSamples = 4000;

}  // namespace

// The chosen picture comes from badgetone only when recolour is on. The record is stored under mu_
// so that a recolour_info() reader on another thread sees it whole. logo_ ends as the opaque box
// in floats and logo_lab_ as the Lab sample.
void PrintRenderer::pick_recolour(const cv::Mat& frame, const cv::Mat& person_mask, const Quad& q) {
  cv::Mat picture;
  pyjson::Value info;
  if (recolour_) {
    badgetone::Choice choice = badgetone::choose_recolour(logo_src_, frame, person_mask, q);
    picture = choice.picture;
    info = std::move(choice.info);
  } else {
    info = pyjson::Value::object({{"why", "colour chosen in the app"}});
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    recolour_info_ = info;
  }
  // An empty picture (recolour off, or no picture in the choice) leaves the source logo as the
  // working one.
  const cv::Mat chosen = picture.empty() ? logo_src_ : picture;
  detail::require(chosen.type() == CV_8UC4, "ValueError", "the chosen logo is not 8-bit BGRA");

  cv::Mat alpha, opaque;
  cv::extractChannel(chosen, alpha, 3);
  // Opaque means alpha above 10; with no opaque pixel the choice fails with a ValueError.
  cv::compare(alpha, 10, opaque, cv::CMP_GT);
  detail::require(cv::countNonZero(opaque) > 0, "ValueError", "the logo has no opaque pixel");

  // Colour sample: solid pixels of the whole logo, row-major, evenly thinned.
  std::vector<cv::Vec3b> solid;
  for (int y = 0; y < chosen.rows; ++y) {
    const cv::Vec4b* p = chosen.ptr<cv::Vec4b>(y);
    for (int x = 0; x < chosen.cols; ++x)
      if (p[x][3] > 200) solid.emplace_back(p[x][0], p[x][1], p[x][2]);
  }
  cv::Mat lab;
  if (!solid.empty()) {
    const size_t n = solid.size();
    std::vector<cv::Vec3b> kept;
    if (n > size_t(kMaxLabSamples)) {
      // With 10000 solid pixels the step is 9999 / 3999, about 2.5004. j = 3998 truncates to index
      // 9996, and the last row is pushed separately as index 9999, giving 4000 rows.
      const double step = double(n - 1) / double(kMaxLabSamples - 1);
      kept.reserve(kMaxLabSamples);
      for (int j = 0; j < kMaxLabSamples - 1; ++j) kept.push_back(solid[size_t(j * step)]);
      kept.push_back(solid.back());
    } else {
      kept = std::move(solid);
    }
    // The matrix wraps kept's storage, so kept must stay alive through the conversion on the next
    // line.
    const cv::Mat px(int(kept.size()), 1, CV_8UC3, kept.data());
    // The result is N x 3 single-channel floats, still on the 8-bit Lab scale that colour_clash
    // and the tests read.
    picture::bgr_to_lab(px).reshape(1, int(kept.size())).convertTo(lab, CV_32F);
  }

  logo_ = cv::Mat();
  // The crop is the bounding box of the alpha > 10 pixels, scaled to 0..1.
  chosen(cv::boundingRect(opaque)).convertTo(logo_, CV_32F, 1.0 / 255.0);
  logo_lab_ = lab;
}

// The share is the fraction of sampled logo colours within a Euclidean Lab distance of 20 from the
// fabric colour, measured after the fabric colour is quantised to one 8-bit pixel.
std::optional<double> PrintRenderer::colour_clash(
    const std::optional<std::vector<double>>& fabric_rgb) const {
  if (!fabric_rgb || fabric_rgb->size() != 3 || logo_lab_.empty()) return std::nullopt;
  cv::Mat px(1, 1, CV_8UC3);
  for (int i = 0; i < 3; ++i) {
    const double v = (*fabric_rgb)[size_t(i)];
    if (!std::isfinite(v)) return std::nullopt;
    // Values are clipped, then truncated: -4.0 gives 0, 2.0 gives 255, and 0.5 gives 127.
    px.at<cv::Vec3b>(0, 0)[i] = static_cast<uchar>(std::clamp(v * 255.0, 0.0, 255.0));
  }
  const cv::Vec3b f = picture::bgr_to_lab(px).at<cv::Vec3b>(0, 0);
  const float fl = f[0], fa = f[1], fb = f[2];
  int close = 0;
  for (int r = 0; r < logo_lab_.rows; ++r) {
    const float* l = logo_lab_.ptr<float>(r);
    // Only L is rescaled to L* units. a and b keep their 8-bit offset scale, so their differences
    // stay unscaled. Lab (5,136,111) against (5,136,131) is exactly 20 and does not count.
    const float dl = (l[0] - fl) * (100.0f / 255.0f), da = l[1] - fa, db = l[2] - fb;
    if (std::sqrt(dl * dl + da * da + db * db) < 20.0f) ++close;
  }
  // The row count is at least 1 here, because an empty logo_lab_ returned early.
  return double(close) / double(logo_lab_.rows);
}

}  // namespace lv::feedstamp
