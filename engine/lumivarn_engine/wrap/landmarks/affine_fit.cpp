/*
 * Estimates how image points move from frame k to frame k + 1 from the control tracks. affine_fit
 * collects the points visible in both frames and passes them to ransac_inliers, which runs
 * OpenCV's RANSAC affine estimate only to sort them into inliers and outliers; the fitted matrix
 * itself is thrown away. The inliers' displacements then go to nearest_median_shifts, which gives
 * each query point the per-axis median displacement of its nearest inliers. Each stage returns
 * nothing when too few points survive.
 */
#include "engine/lumivarn_engine/wrap/landmarks/affine_fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include <opencv2/calib3d.hpp>

#include "support/numeric.hpp"

namespace lv::landmarks {

// Brute force: every query point measures its distance to all of p, so the cost grows with
// q.size() times p.size().
std::vector<cv::Point2d> nearest_median_shifts(std::span<const cv::Point2f> p,
                                               std::span<const cv::Point2f> d,
                                               std::span<const cv::Point2d> q, int near) {
  if (near < 1) throw std::invalid_argument("near must be at least 1, not " + std::to_string(near));
  if (p.size() != d.size()) throw std::invalid_argument("points and shifts differ in number");
  std::vector<cv::Point2d> out;
  out.reserve(q.size());
  // dist and idx are sized to p once and reused for every query point.
  std::vector<double> dist(p.size());
  std::vector<size_t> idx(p.size());
  std::vector<float> dx, dy;
  for (const cv::Point2d& c : q) {
    for (size_t i = 0; i < p.size(); ++i) dist[i] = std::hypot(p[i].x - c.x, p[i].y - c.y);
    // idx is reset for each query because the previous partial_sort left it permuted.
    std::iota(idx.begin(), idx.end(), size_t{0});
    // With near 20 and only 8 inliers, keep is 8, so every inlier takes part.
    const size_t keep = std::min(p.size(), static_cast<size_t>(near));
    // Only the first keep indices are ordered; breaking ties by index makes the chosen neighbours
    // the same on every run.
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(keep), idx.end(),
                      [&](size_t a, size_t b) {
                        // Equal distances keep the points' order.
                        return dist[a] < dist[b] || (dist[a] == dist[b] && a < b);
                      });
    dx.clear();
    dy.clear();
    for (size_t i = 0; i < keep; ++i) {
      dx.push_back(d[idx[i]].x);
      dy.push_back(d[idx[i]].y);
    }
    // The median is taken over float values, so the result carries float32 precision even though
    // it is returned as double.
    out.emplace_back(numeric::median(std::span<const float>(dx)),
                     numeric::median(std::span<const float>(dy)));
  }
  return out;
}

std::optional<std::vector<uint8_t>> ransac_inliers(std::span<const cv::Point2f> src,
                                                   std::span<const cv::Point2f> dst) {
  // An empty input returns early, before a zero-row Mat is built.
  if (src.empty()) return std::nullopt;
  // The Mats wrap the span memory without copying it. dst must be as long as src, because only src
  // is checked.
  const cv::Mat a(static_cast<int>(src.size()), 1, CV_32FC2, const_cast<cv::Point2f*>(src.data()));
  const cv::Mat b(static_cast<int>(dst.size()), 1, CV_32FC2, const_cast<cv::Point2f*>(dst.data()));
  cv::Mat flags;
  // 3.0 is the reprojection threshold in pixels. flags receives one byte per point, non-zero for
  // an inlier.
  const cv::Mat model = cv::estimateAffine2D(a, b, flags, cv::RANSAC, 3.0);
  // OpenCV returns an empty matrix when RANSAC finds no model.
  if (model.empty()) return std::nullopt;
  std::vector<uint8_t> out(src.size(), 0);
  // The loop is also bounded by flags.total(), so any point without a flag keeps 0 and counts as
  // an outlier.
  for (size_t i = 0; i < out.size() && i < flags.total(); ++i)
    out[i] = flags.at<uint8_t>(static_cast<int>(i)) > 0;
  return out;
}

std::optional<std::vector<cv::Point2d>> affine_fit(const ControlTracks& ctrl, int64_t k,
                                                   std::span<const cv::Point2d> q, int near,
                                                   int min_pts) {
  if (near < 1) throw std::invalid_argument("near must be at least 1, not " + std::to_string(near));
  // Negative sizes are clamped to 0 before multiplying, so the product cannot wrap before the sign
  // check below throws.
  const size_t cells = static_cast<size_t>(std::max(ctrl.n, 0)) * std::max(ctrl.N, 0);
  if (ctrl.n < 0 || ctrl.N < 0 || ctrl.xy.size() != cells || ctrl.vis.size() != cells)
    throw std::invalid_argument("control tracks and their visibility do not hold " +
                                std::to_string(ctrl.n) + " x " + std::to_string(ctrl.N) +
                                " entries");
  if (k < 0) throw std::out_of_range("frame " + std::to_string(k) + " lies before the tracks");
  // With n = 3 frames, k = 2 gives 3 >= 3 and returns nothing, because the last frame has no
  // successor.
  if (k + 1 >= ctrl.n) return std::nullopt;
  // k is below n - 1, so it fits in int.
  const int t = static_cast<int>(k);
  std::vector<cv::Point2f> src, dst;
  for (int j = 0; j < ctrl.N; ++j) {
    if (!ctrl.visible(t, j) || !ctrl.visible(t + 1, j)) continue;
    src.push_back(ctrl.at(t, j));
    dst.push_back(ctrl.at(t + 1, j));
  }
  // This first check skips the RANSAC fit altogether when too few points are co-visible.
  if (static_cast<int64_t>(src.size()) < min_pts) return std::nullopt;
  const auto flags = ransac_inliers(src, dst);
  if (!flags) return std::nullopt;
  std::vector<cv::Point2f> p, d;
  for (size_t i = 0; i < src.size(); ++i) {
    if (!(*flags)[i]) continue;
    p.push_back(src[i]);
    // Positions stay in frame k, where the query points lie, and the shifts are measured from
    // them.
    d.push_back(dst[i] - src[i]);
  }
  // RANSAC can reject enough points to fall below min_pts, so the count is checked again.
  if (static_cast<int64_t>(p.size()) < min_pts) return std::nullopt;
  return nearest_median_shifts(p, d, q, near);
}

}  // namespace lv::landmarks
