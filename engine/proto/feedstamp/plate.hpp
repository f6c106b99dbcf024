// A logo on a rounded grey backing plate, so that it reads on any shirt or
// wall; the wall sticker uses it too. Pure: no state, the input is not touched.
#pragma once

#include <string_view>

#include <opencv2/core.hpp>

#include "support/picture_file.hpp"

namespace lv::feedstamp {

// `logo_bgra`: 8-bit BGRA (alpha 255 opaque), at most 8192 pixels a side.
// `mode`: "auto" (dark logos get a light plate), "white" or "black".
// Returns a new 8-bit BGRA picture: the logo's opaque box (alpha > 10) with a
// margin of nearest(0.16 x its longer side) on every side; the alpha is the
// plate's rounded-rectangle shape. Logo parts that would vanish on the plate
// are turned to the plate's opposite grey unless plain logo colour surrounds
// them. Throws std::invalid_argument for another picture type, an unknown
// mode or a logo without any pixel of alpha above 10.
cv::Mat build_plate(const cv::Mat& logo_bgra, std::string_view mode = "auto");

// Largest side of a logo picture that the renderer and the plate accept.
inline constexpr int kMaxLogoSide = picture_file::kMaxSide;

namespace detail {
// The plate's coverage (W x H, 8-bit 0..255): the rounded rectangle drawn at
// 4x and area-shrunk, computed only near its corners.
cv::Mat plate_coverage(int W, int H);
}  // namespace detail

}  // namespace lv::feedstamp
