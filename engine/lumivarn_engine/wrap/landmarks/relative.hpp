// Measures of a decal's corners against the object motion that carries them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// Per frame i: dt x (dt x the largest corner change of the decal's velocity
// relative to the object between the frame pairs (i-1, i) and (i, i+1)), dt
// being the median step of t. NaN at both ends and wherever a pair lacks a
// usable Quad, its motion entry or a finite velocity. t needs n entries;
// motion needs an entry for every pair with usable Quads (std::out_of_range).
std::vector<double> relative_jerk(const pyjson::Value& quads, int64_t n, const ObjectMotion& motion,
                                  std::span<const double> t);

}  // namespace lv::landmarks
