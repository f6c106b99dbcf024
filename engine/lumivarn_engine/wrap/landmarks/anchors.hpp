// Anchors that move with the object: each anchor's shift from frame to frame
// against the object's motion predicted at its place in the decal.
#pragma once

#include <span>
#include <vector>

#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// The anchors whose median residual (own shift minus the bilinear mix of the
// four corner shifts at the anchor's decal (u, v)) over usable frame pairs is
// at most max_residual, and those with fewer than min_pairs usable pairs, in
// their order. Without motion every anchor is kept. A pair is usable when
// both frames are tracked, motion has an entry for the first and its Quad is
// usable and not degenerate.
std::vector<LandmarkEntry> rigid_anchors(const pyjson::Value& quads,
                                         std::span<const LandmarkEntry> anchors,
                                         const ObjectMotion* motion, double max_residual = 1.0,
                                         size_t min_pairs = 10);

}  // namespace lv::landmarks
