// Rigid logo placement. So far only what the clip render toolkit reads of a
// reconstruction archive: the source video's size.
#pragma once

#include <cstdint>
#include <vector>

#include "support/npz.hpp"

namespace lv::badgeset {

// The integer values of the archive's "src_size" entry (width, height of the
// source video), or {1920, 1080} when there is none. Values are truncated
// towards zero; a non-finite or out-of-range value throws std::invalid_argument.
std::vector<int64_t> src_size(const npz::Archive& r);

}  // namespace lv::badgeset
