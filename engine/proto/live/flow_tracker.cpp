/*
 * Carries a key frame's mesh and mask onto a newer frame by one similarity (rotation, uniform
 * scale, shift) measured with optical flow. operator() reads the four mesh corners, reseeds corner
 * points inside their quadrilateral whenever the key id changes, tracks them forward and back with
 * pyramidal Lucas-Kanade, keeps points that return within a pixel, fits the similarity with RANSAC
 * and applies it to every mesh point and, if asked, the mask. The seeds, the key id and the key
 * pyramid persist across calls, so frames sharing a key reuse them. Every failing step returns the
 * inputs themselves with carried false.
 */
#include "engine/proto/live/flow_tracker.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/proto/live/settings.hpp"
#include "engine/proto/live/warp_linear.hpp"
#include "support/numeric.hpp"

namespace lv::live {

std::vector<cv::Point2f> QuadFlowTracker::seed_points(const cv::Mat& key_gray,
                                                      const cv::Mat& region) {
  // The corner measure only looks a few pixels around each pixel, so working
  // on the region's bounding box with a margin finds the same corners as the
  // whole picture at a fraction of the cost.
  const cv::Rect box = cv::boundingRect(region);
  std::vector<cv::Point2f> pts;
  // An empty region, e.g. a quadrilateral that covers no pixel, yields no points.
  if (box.empty()) return pts;
  constexpr int margin = 8;
  // The box grows by the margin and is clipped to the picture; a box (0, 0, 60, 240) in a 320 x
  // 240 picture gives (0, 0, 68, 240).
  const cv::Rect roi =
      cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
      cv::Rect(0, 0, key_gray.cols, key_gray.rows);
  cv::goodFeaturesToTrack(key_gray(roi).clone(), pts, POINTS, 0.01, 6, region(roi).clone());
  // Points found in the window are shifted back to whole-picture coordinates.
  for (auto& p : pts) p += cv::Point2f(static_cast<float>(roi.x), static_cast<float>(roi.y));
  return pts;
}

QuadFlowTracker::Result QuadFlowTracker::operator()(const cv::Mat& gray, double key,
                                                    const cv::Mat& key_gray, const cv::Mat& mesh,
                                                    const cv::Mat& mask, bool move_mask) {
  const Result give_up{mesh, mask, false, std::nullopt};
  constexpr int n = (MESH_CELLS + 1) * (MESH_CELLS + 1);
  // Any shape holding 2n float or double values is accepted.
  if (mesh.total() * mesh.channels() != 2 * n || (mesh.depth() != CV_32F && mesh.depth() != CV_64F))
    throw std::invalid_argument("QuadFlowTracker: mesh must hold 25 float points");
  cv::Mat m2;  // N x 2 doubles
  mesh.reshape(1, n).convertTo(m2, CV_64F);
  // Mesh points run row by row, so these indices are the top-left, top-right, bottom-right and
  // bottom-left corners, in polygon order.
  const std::array<int, 4> corners = {0, MESH_CELLS, n - 1, MESH_CELLS * (MESH_CELLS + 1)};
  std::array<cv::Point2d, 4> q;
  for (int i = 0; i < 4; ++i) q[i] = {m2.at<double>(corners[i], 0), m2.at<double>(corners[i], 1)};
  // Corners that are not finite or beyond 1e9 are rejected, which also keeps the int conversion
  // for the polygon in range.
  for (const auto& p : q)
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::abs(p.x) > 1e9 || std::abs(p.y) > 1e9)
      return give_up;  // no region to seed from

  // Keys are compared exactly; a new key reseeds the points and drops the cached key pyramid.
  if (!key_ || *key_ != key) {
    key_ = key;
    cv::Mat region = cv::Mat::zeros(key_gray.size(), CV_8U);
    std::array<cv::Point, 4> poly;
    for (int i = 0; i < 4; ++i)
      poly[i] = {static_cast<int>(lv::numeric::round_half_even(q[i].x)),
                 static_cast<int>(lv::numeric::round_half_even(q[i].y))};
    cv::fillConvexPoly(region, poly.data(), 4, cv::Scalar(255));
    pts_ = seed_points(key_gray, region);
    key_pyr_.clear();
  }
  // Too few seeds give up on every call with this key, since the points are not searched again
  // until the key changes.
  if (pts_.size() < static_cast<size_t>(MIN_POINTS)) return give_up;
  // The key picture's own buffer has nothing to track.
  if (gray.data == key_gray.data && gray.size() == key_gray.size()) return give_up;

  const cv::Size win(21, 21);
  const cv::TermCriteria crit(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 20, 0.03);
  std::vector<cv::Point2f> p1, p0r;
  std::vector<uint8_t> s1, s2;
  std::vector<float> err;
  // Each pyramid is built once: the key frame's once per key, the new frame's
  // once for both passes (what the flow builds itself from the pictures).
  if (key_pyr_.empty() || key_pyr_data_ != key_gray.data) {
    key_pyr_.clear();
    cv::buildOpticalFlowPyramid(key_gray, key_pyr_, win, 3, false);
    key_pyr_data_ = key_gray.data;
  }
  cv::buildOpticalFlowPyramid(gray, pyr_, win, 3, false);  // reuses the last frame's buffers
  // Forward from key to new frame, then back; the round trip exposes wrong matches.
  cv::calcOpticalFlowPyrLK(key_pyr_, pyr_, pts_, p1, s1, err, win, 3, crit);
  cv::calcOpticalFlowPyrLK(pyr_, key_pyr_, p1, p0r, s2, err, win, 3, crit);
  std::vector<cv::Point2f> g0, g1;
  for (size_t i = 0; i < pts_.size(); ++i) {
    const cv::Point2f d = p0r[i] - pts_[i];
    // A point counts only if both passes found it and it returned within 1 px of its seed.
    if (s1[i] == 1 && s2[i] == 1 && std::hypot(d.x, d.y) < 1.0f) {
      g0.push_back(pts_[i]);
      g1.push_back(p1[i]);
    }
  }
  if (g0.size() < static_cast<size_t>(MIN_POINTS)) return give_up;
  cv::Mat inliers;
  // RANSAC with a 2 px reprojection threshold; an empty result means no fit was found.
  cv::Mat A = cv::estimateAffinePartial2D(g0, g1, inliers, cv::RANSAC, 2.0);
  if (A.empty()) return give_up;
  const cv::Matx23d a(A.ptr<double>());

  const cv::Point2d c = (q[0] + q[1] + q[2] + q[3]) / 4.0;
  const cv::Point2d moved(a(0, 0) * c.x + a(0, 1) * c.y + a(0, 2),
                          a(1, 0) * c.x + a(1, 1) * c.y + a(1, 2));
  const cv::Point2d d = moved - c;
  const cv::Point2d top = q[1] - q[0];
  // The quadrilateral's centre may move at most MAX_SHIFT times the top edge length: with a 120 px
  // top edge and 0.25 that is 30 px, so a 31 px shift gives up while 29 px is carried.
  if (std::hypot(d.x, d.y) > MAX_SHIFT * std::hypot(top.x, top.y)) return give_up;

  Result r;
  r.carried = true;
  cv::Mat out(n, 2, CV_64F);
  for (int i = 0; i < n; ++i) {
    const double x = m2.at<double>(i, 0), y = m2.at<double>(i, 1);
    out.at<double>(i, 0) = a(0, 0) * x + a(0, 1) * y + a(0, 2);
    out.at<double>(i, 1) = a(1, 0) * x + a(1, 1) * y + a(1, 2);
  }
  // The result is converted back to the input's depth and reshaped to its layout, N x 2 or N x 1 x
  // 2.
  out.convertTo(r.mesh, mesh.depth());
  r.mesh = r.mesh.reshape(mesh.channels(), mesh.dims == 2 ? mesh.rows : n);
  r.motion = a;
  // Without move_mask the caller's mask comes back unchanged and motion carries the warp to apply
  // later.
  if (move_mask)
    warp_affine_replicate(mask, r.mask, A);
  else
    r.mask = mask;
  return r;
}

}  // namespace lv::live
