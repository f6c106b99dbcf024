/*
 * Reads the per-frame Quads of a quads JSON object and picks a reference frame from them. quad_ok
 * validates one frame's entry, and frame_quads scans a window of frames through it, keeping the
 * largest-area Quad and, given a run, checking it against the object mask. quad_point maps image
 * points into the Quad's unit-square coordinates. floor_half and window_bound reproduce Python's
 * integer rules for the fallback frame and the window bounds.
 */
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/picture/homography.hpp"

namespace lv::landmarks {

std::optional<picture::QuadD> quad_ok(const pyjson::Value& quads, int64_t f) {
  const std::string key = std::to_string(f);
  // Checked before the lookup, so a non-object throws std::invalid_argument whatever f is.
  if (!quads.is_object()) throw std::invalid_argument("the per-frame quads are not a JSON object");
  const pyjson::Value* v = quads.find(key);
  if (!v) throw std::out_of_range("no quad for frame " + key);
  if (v->is_null()) return std::nullopt;
  const auto arr = records::pyconv::to_float_array(*v, "quad of frame " + key);
  // The finiteness check comes before the shape check, so a non-finite value gives none even in a
  // malformed entry.
  for (double x : arr.data)
    if (!std::isfinite(x)) return std::nullopt;
  if (arr.shape != std::vector<size_t>{4, 2})
    throw std::invalid_argument("quad of frame " + key + " is not four [x, y] pairs");
  picture::QuadD q;
  // Only the x spread is limited. x from 0 to 3999.5 is usable, 0 to 4000 is not, and a y spread
  // of 10000 still passes.
  double lo = arr.data[0], hi = arr.data[0];
  for (size_t i = 0; i < 4; ++i) {
    q[i] = {arr.data[2 * i], arr.data[2 * i + 1]};
    lo = std::min(lo, q[i].x);
    hi = std::max(hi, q[i].x);
  }
  if (hi - lo < QUAD_MAX_SPREAD) return q;
  return std::nullopt;
}

std::vector<cv::Point2f> quad_point(const picture::QuadD& q, std::span<const cv::Point2d> pts) {
  const cv::Matx33d m =
      picture::homography(picture::points_cast<float>(q), picture::unit_square<float>());
  // A zero determinant or any non-finite entry means there is no usable transform, so every output
  // becomes NaN.
  bool ok = cv::determinant(m) != 0.0;
  for (int i = 0; i < 9; ++i) ok = ok && std::isfinite(m.val[i]);
  std::vector<cv::Point2f> in(pts.size());
  for (size_t i = 0; i < pts.size(); ++i)
    in[i] = {static_cast<float>(pts[i].x), static_cast<float>(pts[i].y)};
  if (!ok) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return std::vector<cv::Point2f>(pts.size(), cv::Point2f(nan, nan));
  }
  std::vector<cv::Point2f> out;
  // perspectiveTransform is skipped for empty input, which returns an empty vector.
  if (!in.empty()) cv::perspectiveTransform(in, out, cv::Mat(m));
  return out;
}

cv::Point2f quad_point(const picture::QuadD& q, cv::Point2d pt) {
  return quad_point(q, std::span<const cv::Point2d>(&pt, 1))[0];
}

int64_t floor_half(int64_t n) {
  // Rounds toward minus infinity as Python does: 3 gives 1, -3 gives -2.
  return n >= 0 ? n / 2 : -((-n + 1) / 2);
}

int64_t window_bound(int64_t n, double frac) {
  const double x = static_cast<double>(n) * frac;
  // Rejects NaN, infinities and products beyond about the int64 range before the cast.
  if (!std::isfinite(x) || std::abs(x) >= 9.2e18)
    throw std::invalid_argument("frame window bound " + std::to_string(frac) + " of " +
                                std::to_string(n) + " frames is not a usable number");
  // Truncates toward zero, like Python's int().
  return static_cast<int64_t>(x);
}

int64_t frame_quads(const pyjson::Value& quads, int64_t n, const std::optional<std::string>& run,
                    double lo, double hi) {
  double best = -1.0;
  int64_t chosen = floor_half(n);
  const int64_t end = window_bound(n, hi);
  for (int64_t f = window_bound(n, lo); f < end; ++f) {
    const auto q = quad_ok(quads, f);
    if (!q) continue;
    const picture::QuadF qf = picture::points_cast<float>(*q);
    const double a = cv::contourArea(std::vector<cv::Point2f>(qf.begin(), qf.end()));
    // The strict comparison keeps the earliest frame on ties and also skips NaN areas.
    if (!(a > best)) continue;
    if (run) {
      const cv::Mat m = object_mask(*run, f, 3);
      cv::Mat raster = cv::Mat::zeros(m.size(), CV_8U);
      std::vector<cv::Point> corners;
      for (const auto& p : *q) corners.emplace_back(to_int32(p.x), to_int32(p.y));
      cv::fillConvexPoly(raster, corners, cv::Scalar(1));
      const int total = cv::countNonZero(raster);
      // A Quad wholly outside the picture rasterizes to nothing and cannot qualify.
      if (total == 0) continue;
      const int on = cv::countNonZero(raster & m);
      // At least 98.5 % of the Quad's pixels must lie on the eroded mask.
      if (static_cast<double>(on) / total < 0.985) continue;
    }
    best = a;
    chosen = f;
  }
  return chosen;
}

}  // namespace lv::landmarks
