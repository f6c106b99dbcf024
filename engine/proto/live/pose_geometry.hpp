// Geometry from the body keypoints: the shoulder pair, a back-view test, the
// ear span and the shoulder-axes frame with conversions in and out of it.
// Keypoints are in COCO order; a score below the threshold counts as missing.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::live {

// Row 0 is the shoulder point with the smaller x, row 1 the other.
using ShoulderPair = std::array<cv::Point2f, 2>;

struct ShoulderAxes {
  cv::Point2f o;  // centre of the pair
  cv::Point2f u;  // unit vector row 0 -> row 1
  cv::Point2f n;  // unit normal with y >= 0 (down the picture)
  double S = 0;   // shoulder width in pixels
};

struct EarSpan {
  double span = 0;     // ear distance in pixels
  double balance = 0;  // weaker / stronger ear score
};

// These throw std::out_of_range when fewer than 7 keypoints or scores are given.
std::optional<ShoulderPair> shoulder_pair(std::span<const cv::Point2f> kps,
                                          std::span<const float> scores, double thr = 0.3);
bool shows_back(std::span<const cv::Point2f> kps, std::span<const float> scores, double thr = 0.3);
double ear_balance(std::span<const float> scores);
std::optional<EarSpan> ear_span(std::span<const cv::Point2f> kps, std::span<const float> scores,
                                double thr = 0.3);

// No axes for coinciding or non-finite points (a width of 0 has no frame).
std::optional<ShoulderAxes> shoulder_axes(const ShoulderPair& pair);

// (a, b) in shoulder widths -> o + S (a u + b n), in the element type given.
template <class T>
cv::Point_<T> from_shoulder_axes(const ShoulderAxes& ax, cv::Point_<T> ab) {
  const T S = static_cast<T>(ax.S);
  const T ux = ax.u.x, uy = ax.u.y, nx = ax.n.x, ny = ax.n.y;
  return {static_cast<T>(ax.o.x) + S * (ab.x * ux + ab.y * nx),
          static_cast<T>(ax.o.y) + S * (ab.x * uy + ab.y * ny)};
}
// Picture point -> ((p - o).u / S, (p - o).n / S).
template <class T>
cv::Point_<T> to_shoulder_axes(const ShoulderAxes& ax, cv::Point_<T> p) {
  const T S = static_cast<T>(ax.S);
  const T dx = p.x - static_cast<T>(ax.o.x), dy = p.y - static_cast<T>(ax.o.y);
  return {(dx * static_cast<T>(ax.u.x) + dy * static_cast<T>(ax.u.y)) / S,
          (dx * static_cast<T>(ax.n.x) + dy * static_cast<T>(ax.n.y)) / S};
}
template <class T>
std::vector<cv::Point_<T>> from_shoulder_axes(const ShoulderAxes& ax,
                                              std::span<const cv::Point_<T>> ab) {
  std::vector<cv::Point_<T>> out;
  out.reserve(ab.size());
  for (const auto& q : ab) out.push_back(from_shoulder_axes(ax, q));
  return out;
}
template <class T>
std::vector<cv::Point_<T>> to_shoulder_axes(const ShoulderAxes& ax,
                                            std::span<const cv::Point_<T>> pts) {
  std::vector<cv::Point_<T>> out;
  out.reserve(pts.size());
  for (const auto& q : pts) out.push_back(to_shoulder_axes(ax, q));
  return out;
}

}  // namespace lv::live
