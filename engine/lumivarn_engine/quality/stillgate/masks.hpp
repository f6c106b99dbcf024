// The judge's reads of the run's object masks: how much of each end strip of
// the decal lies on the object, and which frames to distrust because the
// Quad jumps or the object drops out of its mask.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::stillgate {

namespace fs = std::filesystem;

// Per frame: the share of the decal's left (u 0..0.25) and right (u 0.75..1)
// strip, laid into the frame through its Quad and cut at the picture's edge,
// that lies on the object mask (> 127); 0.0 for a strip with no pixel in the
// picture, NaN for a frame without a usable Quad or mask file. Throws for a
// frame missing from quads and for a mask file that cannot be decoded.
using EndShares = std::array<double, 2>;
std::vector<EndShares> decal_mask_area(const fs::path& run, const pyjson::Value& quads, int64_t n);

// n flags: the frames around a jump of the Quad's centre between two valid
// neighbours (longer than JUMP_FRAC x the top edge, at least 1 px) and around
// a valid frame whose quarter-size mask area falls below AREA_DROP_FRAC x the
// median of the valid frames' areas (when more than 10 are readable).
std::vector<bool> suspect_frames(const fs::path& run, std::span<const picture::QuadD> qa,
                                 const std::vector<bool>& valid, int64_t n);

}  // namespace lv::stillgate
