// Helpers shared by the shirt tracker's source files: its own constants and
// small mesh conversions.
#pragma once

#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/proto/live/shirt_tracker.hpp"

namespace lv::live::detail {

// The tracker's own constants (its tuning values live in settings.hpp).
inline constexpr size_t kRatioMin = 15;  // ratios needed before b_front moves
inline constexpr size_t kMotionKeep = 15;
inline constexpr size_t kTurnKeep = 5;
inline constexpr double kSmooth = 0.3;
inline constexpr double kPrior = 3.0;  // damping of the local correction
inline constexpr double kRefill = 0.7;
inline constexpr int kSeedGap = 6;

template <class M>
M to_frame(const ShoulderAxes& ax, const RestMesh& rest) {
  M out{};
  for (int i = 0; i < MESH_NODES; ++i) {
    const cv::Point2f p = from_shoulder_axes(ax, rest[i]);
    out[i] = {p.x, p.y};
  }
  return out;
}

inline RestMesh to_axes(const ShoulderAxes& ax, const PrintMesh& m) {
  RestMesh out{};
  for (int i = 0; i < MESH_NODES; ++i) out[i] = to_shoulder_axes(ax, m[i]);
  return out;
}

template <class P, size_t N>
cv::Point2d mean_of(const std::array<P, N>& a) {
  double sx = 0, sy = 0;
  for (const auto& p : a) sx += p.x, sy += p.y;
  return {sx / N, sy / N};
}

inline MeshD to_double(const PrintMesh& m) {
  return picture::points_cast<double>(m);
}
inline PrintMesh to_float(const MeshD& m) {
  return picture::points_cast<float>(m);
}

// 3 x 3 inverse; a singular matrix is an error, as the array library's would be.
inline cv::Matx33d inverse_or_throw(const cv::Matx33d& H, const char* what) {
  cv::Matx33d inv;
  if (cv::invert(H, inv, cv::DECOMP_LU) == 0)
    throw std::runtime_error(std::string(what) + ": singular matrix");
  return inv;
}

}  // namespace lv::live::detail
