/*
 * Holds the judge's default thresholds and the text for each failure code as ordered (key, value)
 * vectors, and looks either up by a linear scan in listed order. A missing limit throws, and a
 * missing message gives nullptr.
 */
#include <stdexcept>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"

namespace lv::spotaudit {

// Keys are the names the judge's checks pass to limit(). merged_limits copies this table before
// applying overrides, so the defaults themselves stay as listed.
const Limits LIMITS = {
    {"width_short", 0.06},  {"width_object", 0.13}, {"letter_short", 0.0075}, {"wrap_height", 0.33},
    {"wrap_length", 0.3},   {"hint_size", 0.7},     {"edge_step", 9.0},       {"edge_frames", 0.4},
    {"low_contrast", 0.75}, {"tilt_deg", 10.0},     {"details", 0.03},
};

const Messages FAIL_MESSAGES = {
    {"small_in_frame", "the logo is too small to read in the frame"},
    {"small_on_object", "the logo is too small for the object"},
    {"letters_small", "the logo's letters are too small to read"},
    {"wrap_small", "the full-side wrap covers only a small part of the side"},
    {"hint_size", "the logo is much smaller than the box the person drew"},
    {"crosses_edge", "the logo runs over an edge of the object (onto another face)"},
    {"low_contrast", "the logo hardly stands out from the surface under it"},
    {"tilted", "the logo is not parallel to the object's edges"},
    {"over_details",
     "the logo sits over the object's own details (a handle, a crease, a printed pattern)"},
};

// The first entry with the key wins, so a repeated key further down is never returned.
double limit(const Limits& limits, std::string_view key) {
  for (const auto& [k, v] : limits) {
    if (k == key) return v;
  }
  throw std::out_of_range("no limit named \"" + std::string(key) + "\"");
}

const std::string* fail_message(std::string_view code) {
  for (const auto& [k, v] : FAIL_MESSAGES) {
    if (k == code) return &v;
  }
  return nullptr;
}

}  // namespace lv::spotaudit
