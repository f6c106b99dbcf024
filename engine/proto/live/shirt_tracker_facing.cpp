// How squarely the person faces the camera, the neckline reference, the
// turn adjustments of axes and rest mesh, and the rules for when to place.
#include <algorithm>
#include <cmath>

#include "engine/proto/live/shirt_tracker.hpp"
#include "engine/proto/live/shirt_tracker_detail.hpp"
#include "support/numeric.hpp"

namespace lv::live {

using namespace detail;

namespace {

// Smallest of the last three entries, or none with fewer than three.
std::optional<double> min_last3(const std::vector<double>& h) {
  if (h.size() < 3) return std::nullopt;
  return std::min({h[h.size() - 1], h[h.size() - 2], h[h.size() - 3]});
}

}  // namespace

// Without axes nothing changes. last_f is cleared first, so a return before the turn readings
// leaves both of them empty for the next accepted step's log.
void ShirtTracker::estimate_facing(const std::optional<ShoulderAxes>& axes,
                                   const std::optional<EarSpan>& ear,
                                   const std::optional<cv::Point2d>& torso) {
  if (!axes) return;
  last_f = std::array<std::optional<double>, 2>{};

  std::optional<cv::Point2f> t;
  // The torso point is taken into shoulder axes and smoothed. Each frame moves the notch 0.3 of
  // the way, so a notch at x 0 and a reading at x 10 gives 3.
  if (torso && knobs_.notch) {
    t = to_shoulder_axes(*axes,
                         cv::Point2f(static_cast<float>(torso->x), static_cast<float>(torso->y)));
    notch = notch ? *notch + static_cast<float>(kSmooth) * (*t - *notch) : *t;
  }
  // With turn off, the notch still follows the torso, but facing, turn_hist and turn_vis stay as
  // they are.
  if (!knobs_.turn) return;

  std::optional<double> q;
  // q is 1 for a notch on the axis and falls as the notch moves sideways: NECK_SLOPE times |x|
  // equal to 1 gives cos(45°) ≈ 0.707.
  if (t) q = std::cos(std::atan(NECK_SLOPE * std::abs(static_cast<double>(t->x))));

  const double w = axes->S;
  // Ear readings with a span of 3 or less, or with too large a width ratio, leave front_width as
  // it was.
  if (ear && ear->span > 3 && w / ear->span <= MAX_EAR_RATIO) {
    // Only balanced readings teach the frontal ratio. After 15 of them it becomes the 75th
    // percentile of the last FRONT_RATIO_KEEP, never below the knob's b_front, and clamped to the
    // allowed range.
    if (ear->balance >= FRONT_RATIO_BALANCE) {
      front_ratios.push_back(w / ear->span);
      if (front_ratios.size() > FRONT_RATIO_KEEP)
        front_ratios.erase(front_ratios.begin(), front_ratios.end() - FRONT_RATIO_KEEP);
      if (front_ratios.size() >= kRatioMin) {
        const double p75 = lv::numeric::percentile(front_ratios, 75.0);
        b_front = std::clamp(std::max(knobs_.b_front, p75), FRONT_RATIO_LO, FRONT_RATIO_HI);
      }
    }
    front_width = b_front * ear->span;
  }

  std::optional<double> r;
  // r is the shoulder width over the expected frontal width, capped at 1.
  if (front_width) r = std::min(1.0, w / *front_width);
  last_f = std::array<std::optional<double>, 2>{r, q};

  std::vector<double> cands;
  // A person known to face away reads as 0, whatever r and q say.
  if (back.value_or(false)) {
    cands = {0.0};
  } else {
    if (r) cands.push_back(*r);
    if (q) cands.push_back(*q);
  }
  if (cands.empty()) return;
  // The lower reading, the more turned one, enters a five-entry history. Its median moves facing
  // 0.4 of the way, so facing 1.0 with a median of 0.5 gives 0.8.
  turn_hist.push_back(*std::min_element(cands.begin(), cands.end()));
  if (turn_hist.size() > kTurnKeep) turn_hist.erase(turn_hist.begin(), turn_hist.end() - kTurnKeep);
  const double m = lv::numeric::median(turn_hist);
  facing = facing + 0.4 * (m - facing);
  // turn_vis is a smoothstep of facing between TURN_VIS_LO and TURN_VIS_HI: v = 0.25 gives 0.156,
  // and v = 0.5 gives 0.5.
  const double v = std::clamp((facing - TURN_VIS_LO) / (TURN_VIS_HI - TURN_VIS_LO), 0.0, 1.0);
  turn_vis = v * v * (3 - 2 * v);
}

double ShirtTracker::turn_weight() const {
  return knobs_.turn && facing < SQUARE_FACING ? facing / SQUARE_FACING : 1.0;
}

std::optional<ShoulderAxes> ShirtTracker::neckline_axes(
    const std::optional<ShoulderAxes>& axes) const {
  if (!axes || !notch || !knobs_.notch) return axes;
  ShoulderAxes a = *axes;
  a.o = from_shoulder_axes(*axes, *notch);
  // The scale is divided by the turn weight, floored at 0.3, so it grows at most about 3.3 times
  // while the person is turned.
  a.S = axes->S / std::max(turn_weight(), 0.3);
  return a;
}

RestMesh ShirtTracker::turned_rest(const RestMesh& rest_in) const {
  // Widths shrink with facing towards the mean x: with k = 0.5, mean 0 and a node at x 0.4, the
  // node moves to 0.2. At k of 0.999 or more the rest mesh returns unchanged.
  const double k = facing < SQUARE_FACING ? facing / SQUARE_FACING : 1.0;
  if (k >= 0.999) return rest_in;
  double mx = 0;
  for (const auto& p : rest_in) mx += p.x;
  mx /= MESH_NODES;
  RestMesh out = rest_in;
  for (auto& p : out) p.x = static_cast<float>(mx + (p.x - mx) * k);
  return out;
}

void ShirtTracker::waiting_rules(const std::optional<ShoulderAxes>& axes, bool& ready) {
  wait_frames = wait_frames.value_or(0) + (axes ? 1 : 0);
  const std::optional<double> last3 = min_last3(turn_hist);
  // A notch that never appeared falls back to NOTCH_FALLBACK after 10 frames with axes, once a
  // frontal width is known and the last three turn readings reach TURN_FLOOR.
  if (knobs_.notch && !notch && front_width && *wait_frames >= 10 && last3 && *last3 >= TURN_FLOOR)
    notch =
        cv::Point2f(static_cast<float>(NOTCH_FALLBACK[0]), static_cast<float>(NOTCH_FALLBACK[1]));
  const bool near = !far.value_or(false);
  // ready needs the person near (an unset far counts as near). With turn on, it also needs the
  // last three readings all at or above TURN_FLOOR. After PATIENCE_FRAMES with a notch, the lower
  // PATIENCE_FLOOR suffices.
  ready = (!knobs_.turn || (last3 && *last3 >= TURN_FLOOR)) && near;
  if (!ready && knobs_.notch && notch && *wait_frames >= PATIENCE_FRAMES)
    ready = last3 && *last3 >= PATIENCE_FLOOR && near;
}

}  // namespace lv::live
