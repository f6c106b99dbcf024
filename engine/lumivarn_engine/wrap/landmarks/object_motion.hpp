// The rigid object's own motion at the decal's corners from each frame to the
// next: from the run's control tracks when the face tracking left them, else
// by forward-backward optical flow of corner features on the object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/affine_fit.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// The shift [dx, dy] of each Quad corner (TL, TR, BR, BL) from frame f to f + 1.
using CornerMotion = std::array<cv::Point2d, 4>;
// Entry f: the motion from frame f to f + 1, or none when not measured.
using ObjectMotion = std::vector<std::optional<CornerMotion>>;

struct MotionOptions {
  double grow = 2.2;                 // Quad scale about its centre for the first feature mask
  int min_pts = 15;                  // fewest features and consistent tracks per mask
  int near = 20;                     // inlier tracks per corner median
  std::optional<std::string> cache;  // JSON cache file; none or empty: no cache
  bool verbose = false;              // print the summary line
};

// n entries, the last always none. An existing cache file is returned as
// stored (its length need not be n); otherwise the measurement is written
// there (missing folders created, replaced atomically). Throws
// std::out_of_range for a frame missing from quads, and on a cache that cannot
// be read, is not JSON or holds entries other than null or four [dx, dy].
ObjectMotion object_motion(const std::string& run, const pyjson::Value& quads, int64_t n,
                           const MotionOptions& opt = {});

// The run's control tracks, or none when it has none or they cannot be read.
std::optional<ControlTracks> control_tracks(const std::string& run);

// The summary line's counts as Python prints a dict: {'noquad': 3} or {}.
std::string outcome_text(const std::vector<std::pair<std::string, int64_t>>& counts);

// Cache text of a motion list (Python's json.dumps form) and back.
std::string motion_json(const ObjectMotion& m);
ObjectMotion motion_from_json(const pyjson::Value& v, const std::string& what);

}  // namespace lv::landmarks
