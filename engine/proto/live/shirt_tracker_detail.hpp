// Helpers shared by the shirt tracker's source files: fixed tuning values by
// name and small mesh conversions.
#pragma once

#include <cmath>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/proto/live/shirt_tracker.hpp"

namespace lv::live::detail {

// Tuning values of the tracker, named by their use (defined once in settings.hpp).
inline constexpr double kGridWidth = PLACE_1;   // grid candidate width per scale
inline constexpr double kGridDownHi = PLACE_2;  // grid down range
inline constexpr double kGridDownLo = PLACE_3;
inline constexpr double kGridScaleLo = PLACE_4;      // grid scales 1.0 .. 0.3
inline constexpr double kCoverEarly = PLACE_PAIR_A;  // grid cover up to kCoverTries tries
inline constexpr double kCoverLate = PLACE_PAIR_B;
inline constexpr int kCoverTries = PLACE_COUNT_A;
inline constexpr int kPlaceEvery = PLACE_COUNT_B;  // a search on every 3rd counted call
inline constexpr double kShapePull = STEP_1;
inline constexpr int kPointBudget = FABRIC_POINTS;
inline constexpr double kSizeGain = STEP_2;
inline constexpr double kMaxEarRatio = FACING_1;
inline constexpr double kRatioBalance = FACING_2[0];
inline constexpr double kRatioLo = FACING_2[1];
inline constexpr double kRatioHi = FACING_2[2];
inline constexpr size_t kRatioKeep = FACING_3;
inline constexpr size_t kRatioMin = 15;    // ratios needed before b_front moves
inline constexpr double kSquare = TURN_1;  // facing that counts as square
inline constexpr double kVisLo = FACING_4[0];
inline constexpr double kVisHi = FACING_4[1];
inline constexpr double kTurnFloor = RECENTRE_1;
inline constexpr double kNeckSlope = FACING_5;
inline constexpr double kDownTop = PLACE_5;    // neckline down range 0.55 .. 0.1
inline constexpr double kNeckWidth = PLACE_6;  // print width at scale 1
inline constexpr double kTopGap = PLACE_7;
inline constexpr double kNeckShare = PLACE_8;
inline constexpr double kInside = PLACE_9;
inline constexpr int kCutAfter = PLACE_10;
inline constexpr int kCheckEvery = RECENTRE_2.first;
inline constexpr double kDriftMax = RECENTRE_2.second;
inline constexpr std::array<double, 2> kNotchFallback = STEP_3;
inline constexpr double kFarShare = STEP_4;  // far below 0.12 of the frame width
inline constexpr double kCutInside = PLACE_11;
inline constexpr double kSettleMean = SETTLE.first;
inline constexpr size_t kSettleCount = SETTLE.second;
inline constexpr int kSwapHalf = SWAP_FACTOR;
inline constexpr double kBottomMargin = PLACE_12;
inline constexpr double kSizeRatio = RECENTRE_3;
inline constexpr int kShrinkSeen = RECENTRE_4;
inline constexpr double kPatienceFloor = STEP_5.first;
inline constexpr int kPatienceFrames = STEP_5.second;
inline constexpr double kDropErr = FABRIC_1;
inline constexpr int kMinPts = FABRIC_2;
inline constexpr double kFbMax = FABRIC_3;
inline constexpr double kClothMin = FABRIC_4;
inline constexpr double kSigmaShare = FABRIC_5;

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
