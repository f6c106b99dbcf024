// Test pictures for the camera's formats and the way back to BGRA.
#pragma once

#include <cstdint>

#include "camera-extension/device.hpp"
#include "camera-extension/service/convert.hpp"

namespace lv::camera::host::testing {

// A width × height BGRA picture (alpha 255) of flat `block` × `block` squares,
// each a random colour from `seed`.
Image block_picture(uint32_t seed, int block, int width = kWidth, int height = kHeight);

// A picture in `f` (laid out as `frame_layout` says) back to BGRA with the
// matrix it was made with (BT.601, limited range); empty when it is too short.
Image to_bgra(PixelFormat f, const uint8_t* data, size_t bytes, int width, int height);

// How far `a` is from `b` over the pixels at least `margin` pixels away from
// the edges of the `block` squares: the largest difference of B, G or R, and
// the share of pixels with one above 2 levels. Worst 256 when the pictures
// differ in size.
struct Difference {
  int worst = 0;
  double over_two = 0;
};
Difference block_difference(const Image& a, const Image& b, int block, int margin);

// BT.601 limited range in 8 bits with libyuv's integer coefficients: about
// 1.7 % of colours come back 3 levels off, none further (exact arithmetic
// would stay within 2).
inline constexpr int kRoundTripWorst = 3;
inline constexpr double kRoundTripOverTwo = 0.03;

}  // namespace lv::camera::host::testing
