/*
 * Reads the run's object masks for the judge, frame by frame from 0 to n-1, each found under the
 * masks folder by its frame name. decal_mask_area maps the decal's two end strips from the unit
 * square through each frame's Quad and reports the share of each strip's in-picture pixels that
 * lies on the object. suspect_frames marks a window of frames around each jump of the Quad's
 * centre between valid neighbours, and around each valid frame whose reduced mask area falls far
 * below the median.
 */
#include "engine/lumivarn_engine/quality/stillgate/masks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/picture/homography.hpp"
#include "support/numeric.hpp"

namespace lv::stillgate {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

fs::path mask_file(const fs::path& run, int64_t f) {
  return run / names::masks_dir / names::frame(f, "png");
}

}  // namespace

std::vector<EndShares> decal_mask_area(const fs::path& run, const pyjson::Value& quads, int64_t n) {
  // A negative n gives an empty result; every frame starts as NaN and stays so when its Quad is
  // unusable or its mask file is absent.
  std::vector<EndShares> out(static_cast<size_t>(std::max<int64_t>(n, 0)), {kNaN, kNaN});
  for (int64_t k = 0; k < n; ++k) {
    const auto q = landmarks::quad_ok(quads, k);
    if (!q) continue;
    const fs::path path = mask_file(run, k);
    std::error_code ec;
    // The error_code form makes a filesystem error count as a missing mask instead of throwing;
    // only a file that exists but will not decode throws below.
    if (!fs::exists(path, ec)) continue;
    const cv::Mat mask = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    if (mask.empty()) throw std::runtime_error("cannot decode the mask " + path.string());
    const cv::Mat object = mask > 127;
    // The homography sends the unit square onto the Quad, so a strip u 0..0.25, v 0..1 lands on
    // the decal's left quarter in frame pixels.
    const cv::Matx33d h = picture::unit_square_homography(*q);
    const double bands[2][2] = {{0.0, 0.25}, {0.75, 1.0}};
    for (int j = 0; j < 2; ++j) {
      const float lo = static_cast<float>(bands[j][0]), hi = static_cast<float>(bands[j][1]);
      const std::vector<cv::Point2f> strip = {{lo, 0}, {hi, 0}, {hi, 1}, {lo, 1}};
      std::vector<cv::Point2f> mapped;
      cv::perspectiveTransform(strip, mapped, h);
      std::vector<cv::Point> poly;
      // Clamping to ±100000 before the int conversion keeps a point that a near-degenerate Quad
      // sends far away within int32 range.
      for (const auto& p : mapped)
        poly.emplace_back(landmarks::to_int32(std::clamp<double>(p.x, -100000.0, 100000.0)),
                          landmarks::to_int32(std::clamp<double>(p.y, -100000.0, 100000.0)));
      // Filling a canvas the size of the mask cuts the strip at the picture's edge, so s counts
      // only pixels in the picture; a strip half off screen is judged on its visible half alone.
      cv::Mat canvas = cv::Mat::zeros(mask.size(), CV_8U);
      cv::fillConvexPoly(canvas, poly, cv::Scalar(1));
      const int s = cv::countNonZero(canvas);
      const int on = cv::countNonZero(canvas & object);
      // A strip with no pixel in the picture gives 0.0, not NaN: it counts as lying off the
      // object.
      out[static_cast<size_t>(k)][static_cast<size_t>(j)] =
          s > 0 ? static_cast<double>(on) / static_cast<double>(s) : 0.0;
    }
  }
  return out;
}

std::vector<bool> suspect_frames(const fs::path& run, std::span<const picture::QuadD> qa,
                                 const std::vector<bool>& valid, int64_t n) {
  const size_t count = static_cast<size_t>(std::max<int64_t>(n, 0));
  if (qa.size() < count || valid.size() < count)
    throw std::invalid_argument("suspect_frames: fewer Quads or flags than frames");
  std::vector<bool> marked(count, false);
  // Clamped to frames 0..n-1: a jump between frames 0 and 1 marks frames 0 to 2.
  auto mark = [&](int64_t from, int64_t to) {
    for (int64_t f = std::max<int64_t>(from, 0); f <= std::min<int64_t>(to, n - 1); ++f)
      marked[static_cast<size_t>(f)] = true;
  };
  auto centre = [](const picture::QuadD& q) {
    return cv::Point2d((q[0].x + q[1].x + q[2].x + q[3].x) / 4,
                       (q[0].y + q[1].y + q[2].y + q[3].y) / 4);
  };
  for (int64_t i = 0; i + 1 < n; ++i) {
    if (!valid[static_cast<size_t>(i)] || !valid[static_cast<size_t>(i + 1)]) continue;
    const auto& a = qa[static_cast<size_t>(i)];
    const auto& b = qa[static_cast<size_t>(i + 1)];
    const double step = cv::norm(centre(b) - centre(a));
    // The floor of 1 px on the top edge keeps a tiny or collapsed Quad from turning every small
    // step into a jump.
    const double limit = JUMP_FRAC * std::max(cv::norm(a[1] - a[0]), 1.0);
    // Marks both frames of the jump and one neighbour on each side.
    if (step > limit) mark(i - 1, i + 2);
  }
  std::error_code ec;
  // Without a masks folder only the jump marks are returned.
  if (!fs::is_directory(run / names::masks_dir, ec)) return marked;
  std::vector<double> area(count, kNaN);
  std::vector<double> finite;
  for (size_t i = 0; i < count; ++i) {
    if (!valid[i]) continue;
    // Read at a quarter of the size. The areas are compared only with their own median, so the
    // scale does not matter, and a mask that cannot be read is simply left out.
    const cv::Mat m = cv::imread(mask_file(run, static_cast<int64_t>(i)).string(),
                                 cv::IMREAD_REDUCED_GRAYSCALE_4);
    if (m.empty()) continue;
    area[i] = cv::countNonZero(m > 127);
    finite.push_back(area[i]);
  }
  // The median needs more than 10 readable areas; with 10 or fewer the area check is skipped.
  if (finite.size() <= 10) return marked;
  const double med = numeric::median(finite);
  // A drop in area marks two frames on each side, a wider window than a jump gets.
  for (size_t i = 0; i < count; ++i)
    if (std::isfinite(area[i]) && area[i] < AREA_DROP_FRAC * med)
      mark(static_cast<int64_t>(i) - 2, static_cast<int64_t>(i) + 2);
  return marked;
}

}  // namespace lv::stillgate
