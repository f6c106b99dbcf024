// Landmark tracks as per-frame displacements relative to the decal, and their
// cleaning and wobble statistics for the motion judge.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// One landmark's displacement along `axis` ("u" across the decal, "v" down
// it) in frame pixels, one value per frame (NaN where not measured); `u` is
// its reference position across the decal.
struct LandmarkRow {
  std::string axis;
  double u = 0.0;
  std::vector<double> series;
};

// For each entry whose reference point can be measured, in order: the change
// of its decal coordinate along its axis since the reference frame, times the
// decal's extent along that axis in each frame. A frame is measured through
// its decal grid when `grids` holds a finite one for it (rows x cols, CV_64FC2
// or CV_32FC2), else through its Quad; frames at n or later (or negative) have
// no place in the row.
std::vector<LandmarkRow> landmark_table(const pyjson::Value& quads, int64_t n,
                                        const std::vector<LandmarkEntry>& lms,
                                        const std::vector<cv::Mat>* grids = nullptr);

// The rows fit for judging: at least 12 measured frames, a 95th-percentile
// jump between measured neighbours of at most 2.5 px, and (in an axis group of
// 3 or more rows) a median deviation of at most 3 px from the group's
// per-frame median. Kept rows stay in input order. Rows of one group must
// have series of one length (std::invalid_argument).
std::vector<LandmarkRow> clean(const std::vector<LandmarkRow>& table);

struct Wobble {
  int64_t n = 0;           // rows measured
  double range = 0.0;      // median of the rows' 95th - 5th percentile
  double range_max = 0.0;  // largest range
  double wobble = 0.0;     // median of the rows' RMS residual to their Savitzky-Golay curve
  friend bool operator==(const Wobble&, const Wobble&) = default;
};

// Per axis ("u", then "v") and window [start, end), over rows with at least 15
// measured frames in the window: keys "u0-40", ... in that order; a window
// with no such row has no key. A negative bound is refused (std::invalid_argument).
std::vector<std::pair<std::string, Wobble>> wobble_stats(
    const std::vector<LandmarkRow>& table, const std::vector<std::pair<int64_t, int64_t>>& windows);

}  // namespace lv::landmarks
