// Quads and meshes: the point sets every module passes around for a print.
//
// A Quad holds the four image points of the logo's corners in the order
// top-left, top-right, bottom-right, bottom-left (the images of the unit
// square's corners (0,0), (1,0), (1,1), (0,1)). A Mesh holds N nodes row by row
// over that square; its corners are nodes 0, s - 1, N - 1 and N - s for a
// mesh of s x s nodes. Both are plain std::arrays of OpenCV points, so they
// brace-initialise, index and hand `data()` to OpenCV as they are.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace lv::picture {

template <class T>
using Quad = std::array<cv::Point_<T>, 4>;
using QuadF = Quad<float>;
using QuadD = Quad<double>;

template <class T, size_t N>
using Mesh = std::array<cv::Point_<T>, N>;

// The unit square's corners in Quad order.
template <class T>
constexpr Quad<T> unit_square() {
  return {cv::Point_<T>(0, 0), cv::Point_<T>(1, 0), cv::Point_<T>(1, 1), cv::Point_<T>(0, 1)};
}

// The corners of the axis-aligned rectangle at (x, y) of size w x h, in Quad order.
template <class T>
constexpr Quad<T> rect_quad(T x, T y, T w, T h) {
  return {cv::Point_<T>(x, y), cv::Point_<T>(x + w, y), cv::Point_<T>(x + w, y + h),
          cv::Point_<T>(x, y + h)};
}

// Every point converted to another precision (double to float rounds to nearest).
template <class U, class T, size_t N>
std::array<cv::Point_<U>, N> points_cast(const std::array<cv::Point_<T>, N>& in) {
  std::array<cv::Point_<U>, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = {static_cast<U>(in[i].x), static_cast<U>(in[i].y)};
  return out;
}

// Nodes per side of a square mesh of N nodes (N = s * s, s >= 2).
template <size_t N>
constexpr size_t mesh_side() {
  size_t s = 2;
  while (s * s < N) ++s;
  return s;
}

// The mesh's corner nodes as a Quad.
template <class T, size_t N>
Quad<T> mesh_corners(const Mesh<T, N>& m) {
  constexpr size_t s = mesh_side<N>();
  static_assert(s * s == N, "a square mesh has s * s nodes");
  return {m[0], m[s - 1], m[N - 1], m[N - s]};
}

// True when every coordinate is finite.
template <class T, size_t N>
bool all_finite(const std::array<cv::Point_<T>, N>& pts) {
  for (const auto& p : pts)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

// A quad as a 4 x 2 CV_64F matrix (one row per corner), and back from any 4 x 2 (or 4-point)
// matrix of any numeric depth. Throws std::invalid_argument for another shape.
inline cv::Mat to_mat(const QuadD& q) {
  cv::Mat m(4, 2, CV_64F);
  for (int i = 0; i < 4; ++i) {
    m.at<double>(i, 0) = q[static_cast<size_t>(i)].x;
    m.at<double>(i, 1) = q[static_cast<size_t>(i)].y;
  }
  return m;
}
inline QuadD quad_from_mat(const cv::Mat& m) {
  if (m.total() * static_cast<size_t>(m.channels()) != 8)
    throw std::invalid_argument("a quad is 4 x 2");
  cv::Mat d;
  m.reshape(1, 4).convertTo(d, CV_64F);
  QuadD q;
  for (int i = 0; i < 4; ++i) q[static_cast<size_t>(i)] = {d.at<double>(i, 0), d.at<double>(i, 1)};
  return q;
}

}  // namespace lv::picture
