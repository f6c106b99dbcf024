/*
 * Judges a frame size against the side limit, then the area limit, returning the refusal text or
 * nothing.
 */
#include "support/frame_limit.hpp"

#include <algorithm>

namespace lv::frame_limit {

std::optional<std::string> refusal(int64_t width, int64_t height) {
  const std::string what =
      "frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels refused: ";
  // 9000 x 10 fails on its side; 8000 x 8000 passes it, but 64000000 > 33177600 pixels fails on
  // area.
  if (std::max(width, height) > kMaxSide)
    return what + "more than " + std::to_string(kMaxSide) + " pixels a side";
  // Both positive and at most kMaxSide here: the product fits.
  if (width > 0 && height > 0 && width * height > kMaxArea)
    return what + "more pixels than " + std::to_string(kMaxAreaWidth) + " x " +
           std::to_string(kMaxAreaHeight);
  return std::nullopt;
}

}  // namespace lv::frame_limit
