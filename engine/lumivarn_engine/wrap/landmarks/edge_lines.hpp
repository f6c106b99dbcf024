// Straight edges of the object near the decal: brightness gradients sampled
// along lines given in decal coordinates, the strong isolated peaks of a
// reference frame, each followed through the run, kept in a JSON cache and
// turned into per-frame offsets in pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// A smoothed frame (float32, 0..255) with its 3 x 3 Sobel derivatives.
struct Gradients {
  cv::Mat g, gx, gy;
};
// Throws as smooth_gray does for an unreadable frame.
Gradients frame_gradients(const std::string& run, int64_t f);

// Samples of a line in decal coordinates: along u at v = fixed for axis
// "u", else along v at u = fixed.
struct Strip {
  std::vector<float> s;        // |gradient along the line|, 0 off the picture
  std::vector<cv::Point2f> p;  // image position of every sample, unclipped
};
// Throws std::invalid_argument for a Quad with a non-finite value or fewer
// than two samples.
Strip rectified_strip(const Gradients& grad, const picture::QuadD& q, const std::string& axis,
                      double fixed, std::span<const double> ts);

// A candidate edge: where a profile of the reference frame crosses it.
struct EdgeLine {
  std::string axis;
  double fixed = 0.0;
  double t = 0.0;
  friend bool operator==(const EdgeLine&, const EdgeLine&) = default;
};
// Frame -> position along the profile, in the order tracked.
using EdgePositions = std::vector<std::pair<int64_t, double>>;
// A candidate followed through the run from its reference frame.
struct TrackedLine {
  EdgeLine line;
  int64_t ref = 0;
  EdgePositions pos;
  friend bool operator==(const TrackedLine&, const TrackedLine&) = default;
};

// Candidates of the seven profiles (three along u, four along v) of frame ref,
// up to max_peaks passes each, strongest first. Throws std::invalid_argument
// when frame ref has no usable Quad.
std::vector<EdgeLine> find_edge_line(const std::string& run, const pyjson::Value& quads,
                                     int64_t ref, int max_peaks = 4);

// The line's position in frame ref, then forward to the end, then backward
// to the start; a direction ends at a frame without a usable Quad, with the
// window less than 90 % on the object, or with the peak at the window's end
// or below 6.
EdgePositions track_edge_line(const std::string& run, const pyjson::Value& quads, int64_t n,
                              int64_t ref, const EdgeLine& line, double win = 0.025);

// track_edge_line of several lines of one reference frame, each frame's
// gradients and mask computed once for all of them.
std::vector<EdgePositions> track_edge_lines(const std::string& run, const pyjson::Value& quads,
                                            int64_t n, int64_t ref, std::span<const EdgeLine> lines,
                                            double win = 0.025);

// Fewest tracked frames (reference included) for a line to be kept.
inline constexpr size_t MIN_LINE_FRAMES = 20;

// The run's lines from up to three reference frames. An existing cache file
// is returned as stored; otherwise the lines are computed and, with a cache
// path, written there (missing folders created, replaced atomically).
std::vector<TrackedLine> edge_line_cache(const std::string& run, const pyjson::Value& quads,
                                         int64_t n,
                                         const std::optional<std::string>& cache = std::nullopt);

// Cache text (Python's json.dumps form, "pos" keys as decimal text) and back.
std::string edge_lines_json(const std::vector<TrackedLine>& lines);
std::vector<TrackedLine> edge_lines_from_json(const pyjson::Value& v);

struct LineOffsets {
  std::string axis;
  double fixed = 0.0;
  std::vector<double> offsets;  // per frame, pixels; NaN where not tracked
};
// Each line's move since its reference frame scaled by the decal's width
// (u lines) or height. Throws std::out_of_range for a line without its
// reference position or a frame outside 0..n-1.
std::vector<LineOffsets> edge_line_offsets(const pyjson::Value& quads, int64_t n,
                                           std::span<const TrackedLine> lines);

}  // namespace lv::landmarks
