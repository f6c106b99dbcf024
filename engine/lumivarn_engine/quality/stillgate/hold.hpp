// How much the stretch of a span that no tracked landmark covers changes
// within DRIFT_WIN frames: the judge's "hold_unsupported".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/quality/stillgate/masks.hpp"
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"
#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::stillgate {

// Per frame the span's first and second end in frame pixels.
using EndPair = std::array<cv::Point2d, 2>;

// The coordinate of p along the Quad's down direction, in the basis of its
// unit down and right directions; none when the two are parallel (or zero),
// so that frame stays unmeasured. Inverted by LU with partial pivoting.
std::optional<double> down_coordinate(const picture::QuadD& q, cv::Point2d p);

// For each frame below min(off.size(), n) with a usable Quad and at least one
// tracked landmark: how far each end lies beyond the outermost tracked
// landmark (reference positions clamped to 0..1), along the down direction;
// an end whose visibility share is below 0.7 is left out. The result is the
// largest max - min of either end over the measured frames of any window
// idx[j] .. idx[j] + DRIFT_WIN (frame indices) holding at least four of them,
// rounded to 2 decimals; none without end pairs or landmarks. `t` is not
// read. Throws for a frame missing from quads and for landmark rows of
// unequal length.
std::optional<double> hold_unsupported(
    const pyjson::Value& quads, int64_t n, const std::optional<std::vector<EndPair>>& off,
    const std::optional<std::vector<landmarks::LandmarkRow>>& table, std::span<const double> t,
    const std::optional<std::vector<EndShares>>& vis = std::nullopt,
    const Settings& cfg = settings());

}  // namespace lv::stillgate
