// Following one landmark through a run by normalised cross-correlation of a
// template of the smoothed frame, with a forward-backward check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::landmarks {

// Frame -> position (x, y) in frame pixels, in the order frames were tracked.
using Track = std::vector<std::pair<int64_t, cv::Point2d>>;

// The position of frame f in a track, or nullptr.
const cv::Point2d* find_frame(const Track& t, int64_t f);

// Follows pt from frame `start` through `frames` in order: a 28 x 60 template
// cut around pt (to the nearest pixel, halves to even; the remainder carried),
// matched within SEARCH pixels, the peak refined by a parabola on each axis;
// the track ends at a search window leaving the frame, a best score below 0.6
// or a position off the eroded mask. The template is renewed from a match
// scoring above 0.8 at every REFRESH-th recorded frame.
// A template window that does not fit in its frame is never used: at the start
// the track is empty, at a renewal the template in use is kept.
Track match_track(const std::string& run, int64_t start, cv::Point2d pt,
                  std::span<const int64_t> frames);

// ref -> pt, then the forward frames, then the backward ones, each direction
// kept up to its last checkpoint (every `step` frames) whose way back lands
// within `tol` pixels of pt; 2 failed checkpoints in a row or one beyond
// 2.5 tol end a direction, and a way back that does not reach ref fails.
// The two directions and the ways back of a direction are tracked on
// parallel threads (they are independent); the result is that of tracking
// them one after the other.
Track track(const std::string& run, int64_t ref, cv::Point2d pt, int64_t n, double tol = 4.5,
            int64_t step = 10);

}  // namespace lv::landmarks
