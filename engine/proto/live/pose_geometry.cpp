/*
 * Reads the shoulders (COCO keypoints 5 and 6) and ears (3 and 4) of one pose. From them it
 * derives a shoulder pair, a back-view flag, an ear span, and a frame built on the shoulders.
 * shoulder_axes takes the pair that shoulder_pair returns.
 */
#include "engine/proto/live/pose_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/proto/live/settings.hpp"

namespace lv::live {

namespace {

void need(std::span<const cv::Point2f> kps, std::span<const float> scores) {
  if (kps.size() < 7 || scores.size() < 7)
    throw std::out_of_range("pose geometry: needs at least 7 keypoints and scores");
}

float dist(cv::Point2f a, cv::Point2f b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

std::optional<ShoulderPair> shoulder_pair(std::span<const cv::Point2f> kps,
                                          std::span<const float> scores, double thr) {
  need(kps, scores);
  // A score equal to thr counts as present.
  if (scores[5] < thr || scores[6] < thr) return std::nullopt;
  const cv::Point2f a = kps[5], b = kps[6];
  // With equal x, keypoint 6 comes first.
  ShoulderPair pair = b.x > a.x ? ShoulderPair{a, b} : ShoulderPair{b, a};
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
    return std::nullopt;
  // Pairs closer than 10 pixels are rejected.
  if (dist(a, b) < 10.0f) return std::nullopt;
  return pair;
}

bool shows_back(std::span<const cv::Point2f> kps, std::span<const float> scores, double thr) {
  need(kps, scores);
  if (scores[5] < thr || scores[6] < thr) return false;
  const float n = dist(kps[5], kps[6]);
  // Written as !(n > 10) so a NaN distance also returns false. The result is true when keypoint 6
  // lies to the right of keypoint 5 by more than 0.3 of their distance: dx 40 over n 50 gives 0.8.
  if (!(n > 10.0f)) return false;
  // The float ratio is compared with the double 0.3, as the scores are.
  return static_cast<double>((kps[6].x - kps[5].x) / n) > 0.3;
}

double ear_balance(std::span<const float> scores) {
  if (scores.size() < 5) throw std::out_of_range("ear_balance: needs at least 5 scores");
  const double lo = std::min(scores[3], scores[4]), hi = std::max(scores[3], scores[4]);
  // The floor of 0.001 avoids dividing by zero: scores 0.2 and 0.8 give 0.25, and two zeros give
  // 0.
  return lo / std::max(hi, 0.001);
}

std::optional<EarSpan> ear_span(std::span<const cv::Point2f> kps, std::span<const float> scores,
                                double thr) {
  need(kps, scores);
  const double bal = ear_balance(scores);
  if (std::min(scores[3], scores[4]) < thr) return std::nullopt;
  if (bal < EAR_BALANCE_MIN) return std::nullopt;
  return EarSpan{static_cast<double>(dist(kps[3], kps[4])), bal};
}

std::optional<ShoulderAxes> shoulder_axes(const ShoulderPair& pair) {
  const cv::Point2f d = pair[1] - pair[0];
  const double S = std::hypot(d.x, d.y);
  if (!(S > 0.0) || !std::isfinite(S)) return std::nullopt;
  ShoulderAxes ax;
  ax.o = cv::Point2f((pair[0].x + pair[1].x) / 2.0f, (pair[0].y + pair[1].y) / 2.0f);
  const float Sf = static_cast<float>(S);
  ax.u = cv::Point2f(d.x / Sf, d.y / Sf);
  ax.n = cv::Point2f(-ax.u.y, ax.u.x);
  // Flipping keeps n pointing down the picture. For shoulders (0, 0) and (10, 0) the result is o
  // (5, 0), u (1, 0), n (0, 1) and S 10.
  if (ax.n.y < 0) ax.n = -ax.n;
  ax.S = S;
  return ax;
}

}  // namespace lv::live
