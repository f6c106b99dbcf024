/*
 * Builds the computed names: frame file names, still file names and motion-cache file names. It
 * checks each input and throws rather than return a name that would sort out of frame order or
 * carry path text. Frame and still numbers share the 0..99999 range kept by five_digits.
 */
#include "engine/lumivarn_engine/io/names/names.hpp"

#include <cstdio>
#include <stdexcept>

namespace lv::names {
namespace {

// Five digits keep the name order equal to the frame order.
constexpr int64_t kMaxFrame = 99999;

// Throws std::out_of_range naming `what`, otherwise zero-pads to five digits (42 gives "00042").
// The range check keeps the text within the 8-byte buffer.
std::string five_digits(int64_t i, const char* what) {
  if (i < 0 || i > kMaxFrame) {
    throw std::out_of_range(std::string(what) + " index " + std::to_string(i) + " outside 0.." +
                            std::to_string(kMaxFrame));
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05d", static_cast<int>(i));
  return buf;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string frame(int64_t i, std::string_view ext) {
  // An empty extension is refused, and so is any character outside ASCII letters and digits, such
  // as a dot, slash or space.
  bool ok = !ext.empty();
  for (char c : ext) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  if (!ok) throw std::invalid_argument("frame: bad extension \"" + std::string(ext) + "\"");
  return five_digits(i, "frame") + "." + std::string(ext);
}

std::string still_name(int64_t f) {
  return "still_" + five_digits(f, "still") + ".png";
}

std::string cache_name(std::string_view key) {
  // Needs exactly 12 characters, each in 0-9 or a-f; upper-case digits are refused.
  bool ok = key.size() == 12;
  for (char c : key) ok = ok && is_lower_hex(c);
  if (!ok) {
    throw std::invalid_argument("cache_name: key \"" + std::string(key) +
                                "\" is not 12 lower-case hexadecimal digits");
  }
  return "motion_" + std::string(key) + ".json";
}

}  // namespace lv::names
