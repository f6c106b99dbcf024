// Recentring: while the person stands still and faces the camera, compare the
// print with a fresh placement every 30 steps; when it has drifted or a
// clearly different size fits, swap it over 12 steps (fade out, re-anchor at
// the midpoint, fade in).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/proto/live/shirt_tracker.hpp"
#include "engine/proto/live/shirt_tracker_detail.hpp"
#include "support/numeric.hpp"

namespace lv::live {

using namespace detail;

// Runs 1 at both ends of a swap and 0 at its midpoint, linear in between: with the tests' 6 steps
// per half, k = 3 gives |3 − 6| / 6 = 0.5. With no swap it stays 1.
double ShirtTracker::swap_factor() const {
  if (!swap) return 1.0;
  return std::clamp(std::abs(swap->k - SWAP_FACTOR) / static_cast<double>(SWAP_FACTOR), 0.0, 1.0);
}

// Needs a full motion history (15 entries in the tests) whose mean is below the threshold; a
// shorter history is never settled.
bool ShirtTracker::is_settled() const {
  if (motion_hist.size() < static_cast<size_t>(SETTLE.second)) return false;
  return lv::numeric::mean(motion_hist) < SETTLE.first;
}

void ShirtTracker::maybe_recentre(const cv::Mat& gray, const cv::Mat& cloth,
                                  const ShoulderAxes& axes) {
  // During a swap only the step count advances: at the midpoint the fresh rest is put in place,
  // and at twice SWAP_FACTOR the swap ends.
  if (swap) {
    swap->k += 1;
    if (swap->k == SWAP_FACTOR) reanchor(swap->rest, axes);
    if (swap->k >= 2 * SWAP_FACTOR) swap.reset();
    return;
  }
  since_check = since_check.value_or(0) + 1;
  // Gates that return here leave since_check climbing, so a check runs on the first step after a
  // block clears.
  if (!knobs_.notch || !notch || *since_check < DRIFT_CHECK_EVERY) return;
  if (turn_hist.size() < 3) return;
  if (std::min({turn_hist[turn_hist.size() - 1], turn_hist[turn_hist.size() - 2],
                turn_hist[turn_hist.size() - 3]}) < TURN_FLOOR)
    return;
  if (!is_settled()) return;

  since_check = 0;
  const ShoulderAxes na = *neckline_axes(axes);
  bool cut = false;
  // cut marks a mesh already running off the frame bottom; only then may a smaller fit count
  // towards a swap.
  for (const auto& p : *mesh) cut = cut || p.y > gray.rows;
  const std::optional<RestMesh> fresh = place_print(cloth, na, true);
  if (!fresh) return;

  const cv::Point2d now = mean_of(to_axes(na, *mesh));
  const cv::Point2d want = mean_of(turned_rest(*fresh));
  const cv::Point2d off = now - want;
  // Drift in shoulder widths, with vertical offsets counting half: a 30 px sideways slip at width
  // 200 gives 0.15.
  const double drift = std::max(std::abs(off.x), std::abs(off.y) / 2);
  auto top = [](const RestMesh& r) {
    return std::hypot(static_cast<double>(r[MESH_CELLS].x) - r[0].x,
                      static_cast<double>(r[MESH_CELLS].y) - r[0].y);
  };
  const double old_w = top(*rest), new_w = top(*fresh);
  const bool grow = new_w >= SIZE_RATIO_MAX * old_w;
  const bool shrink = cut && SIZE_RATIO_MAX * new_w <= old_w;
  // Each counter resets when its test fails, so it counts consecutive checks only.
  grow_seen = grow ? grow_seen.value_or(0) + 1 : 0;
  shrink_seen = shrink ? shrink_seen.value_or(0) + 1 : 0;
  if (drift <= DRIFT_MAX && *grow_seen < 2 && *shrink_seen < SHRINK_SEEN) return;

  grow_seen = 0;
  shrink_seen = 0;
  swap = SwapState{*fresh, 0};
  stats.recentred = stats.recentred.value_or(0) + 1;
  pyjson::Value place = stats.place ? *stats.place : pyjson::Value::object();
  place.set("recentred_from", lv::numeric::round_half_even(drift, 2));
  place.set("scale", lv::numeric::round_half_even(place_scale.value_or(0.0), 2));
  stats.place = std::move(place);
}

void ShirtTracker::reanchor(const RestMesh& r, const ShoulderAxes& axes) {
  const ShoulderAxes na = *neckline_axes(axes);
  rest = r;
  mesh = to_frame<PrintMesh>(na, turned_rest(*rest));
  track_pts.clear();
  track_uv.clear();
  size_ratio0.reset();
  prev_axes = axes;
}

}  // namespace lv::live
