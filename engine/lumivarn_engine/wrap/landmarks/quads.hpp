// The per-frame decal Quads of a run (the quads.json object: frame index as
// decimal text -> four [x, y] pairs, possibly null or non-finite): the usable
// Quad of a frame, decal coordinates of image points, and the reference frame
// of a window of the clip.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// A Quad whose x coordinates spread this far or more is not usable.
inline constexpr double QUAD_MAX_SPREAD = 4000.0;

// Frame f's Quad, or none when it is null, holds a non-finite value or spreads
// over QUAD_MAX_SPREAD pixels or more in x. A frame missing from `quads`
// (std::out_of_range) or an entry that is not four [x, y] pairs
// (std::invalid_argument) is an error.
std::optional<picture::QuadD> quad_ok(const pyjson::Value& quads, int64_t f);

// Decal coordinates (u, v) of image points through the perspective transform
// carrying q onto the unit square, as float32. A degenerate q (no transform:
// three corners on a line, two equal) gives NaN rows, so the frame counts as
// unmeasured instead of mapping every point to (0, 0).
std::vector<cv::Point2f> quad_point(const picture::QuadD& q, std::span<const cv::Point2d> pts);
cv::Point2f quad_point(const picture::QuadD& q, cv::Point2d pt);

// The earliest frame of int(n * lo) .. int(n * hi) - 1 with the largest usable
// Quad (contour area) that, when a run is given, lies at least 98.5 % on its
// object mask (eroded by 3); n // 2 when no frame qualifies.
int64_t frame_quads(const pyjson::Value& quads, int64_t n,
                    const std::optional<std::string>& run = std::nullopt, double lo = 0.05,
                    double hi = 0.95);

// Python's n // 2 and int(n * x) for the window bounds.
int64_t floor_half(int64_t n);
int64_t window_bound(int64_t n, double frac);

}  // namespace lv::landmarks
