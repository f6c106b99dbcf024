/*
 * Makes test pictures and measures conversions back from camera formats. block_picture builds BGRA
 * squares of random colour. to_bgra turns I420, NV12 or YUY2 data back into BGRA with
 * floating-point BT.601 limited-range arithmetic. block_difference compares two pictures away from
 * square edges, so a conversion's error can be judged against the constants in the header.
 */
#include "camera-extension/service/testing/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace lv::camera::host::testing {

Image block_picture(uint32_t seed, int block, int width, int height) {
  Image img;
  img.width = width;
  img.height = height;
  img.stride = size_t(width) * 4;
  img.bytes.resize(img.stride * size_t(height));
  std::mt19937 rng(seed);
  // Block counts round up: width 1920 with block 8 gives 240, and width 10 gives 2, the last block
  // partial.
  const int bw = (width + block - 1) / block, bh = (height + block - 1) / block;
  std::vector<uint32_t> colours(size_t(bw) * size_t(bh));
  for (auto& c : colours) c = rng();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t c = colours[size_t(y / block) * size_t(bw) + size_t(x / block)];
      uint8_t* p = &img.bytes[size_t(y) * img.stride + size_t(x) * 4];
      // The low byte of the random value becomes B, the next G and the next R. The top byte is
      // unused and alpha is 255.
      p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = 255;
    }
  return img;
}

namespace {

uint8_t clamp_level(double v) {
  // The value is clamped before rounding, so 260.4 becomes 255 and -3 becomes 0.
  return uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
}

// BT.601 limited range back to B, G, R in floating point, so that only the
// forward conversion's error shows.
void put_rgb(uint8_t* p, int y, int u, int v) {
  // Y 16..235 is stretched to 0..255 (y = 235 gives 255), and chroma is centred on 128 and scaled
  // by 255/224.
  const double l = 255.0 / 219.0 * (y - 16), cb = 255.0 / 224.0 * (u - 128),
               cr = 255.0 / 224.0 * (v - 128);
  constexpr double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  p[0] = clamp_level(l + 2 * (1 - kb) * cb);
  p[1] = clamp_level(l - 2 * (1 - kb) * kb / kg * cb - 2 * (1 - kr) * kr / kg * cr);
  p[2] = clamp_level(l + 2 * (1 - kr) * cr);
  p[3] = 255;
}

}  // namespace

Image to_bgra(PixelFormat f, const uint8_t* data, size_t bytes, int width, int height) {
  const FrameLayout in = frame_layout(f, width, height);
  // An empty Image is returned for null data, a layout of zero bytes, or a buffer shorter than the
  // layout.
  if (!data || in.bytes == 0 || bytes < in.bytes) return {};
  Image img;
  img.width = width;
  img.height = height;
  img.stride = size_t(width) * 4;
  img.bytes.resize(img.stride * size_t(height));
  if (f == PixelFormat::kBGRA) {
    std::copy(data, data + in.bytes, img.bytes.begin());
    return img;
  }
  const size_t w = size_t(width), luma = w * size_t(height);
  for (size_t y = 0; y < size_t(height); ++y)
    for (size_t x = 0; x < w; ++x) {
      int Y = 0, U = 0, V = 0;
      if (f == PixelFormat::kI420) {
        // I420 keeps U after the luma plane and V a quarter-plane later, with one sample per 2×2
        // pixels. With w = 1920, pixel (5, 3) uses c = 1·960 + 2 = 962.
        const size_t c = (y / 2) * (w / 2) + x / 2;
        Y = data[y * w + x], U = data[luma + c], V = data[luma + luma / 4 + c];
      } else if (f == PixelFormat::kNV12) {
        // NV12 has one interleaved UV plane after luma, w bytes per chroma row; (x/2)·2 finds the
        // U of the pair.
        const size_t c = luma + (y / 2) * w + (x / 2) * 2;
        Y = data[y * w + x], U = data[c], V = data[c + 1];
      } else {  // Y0 U Y1 V
        const uint8_t* pair = data + y * w * 2 + (x / 2) * 4;
        // YUY2 packs two pixels in four bytes; an even x takes Y0 at offset 0, an odd x takes Y1
        // at offset 2, and both share U and V.
        Y = pair[(x % 2) * 2], U = pair[1], V = pair[3];
      }
      put_rgb(&img.bytes[y * img.stride + x * 4], Y, U, V);
    }
  return img;
}

Difference block_difference(const Image& a, const Image& b, int block, int margin) {
  if (a.width != b.width || a.height != b.height || a.bytes.empty() || b.bytes.empty())
    return {256, 1.0};
  Difference d;
  size_t checked = 0, over = 0;
  for (int y = 0; y < a.height; ++y) {
    const int iy = y % block;
    // Only the interior of each square is compared, where neighbouring squares do not mix. With
    // block 8 and margin 2, offsets 2 to 5 are kept.
    if (iy < margin || iy >= block - margin) continue;
    for (int x = 0; x < a.width; ++x) {
      const int ix = x % block;
      if (ix < margin || ix >= block - margin) continue;
      const uint8_t* p = &a.bytes[size_t(y) * a.stride + size_t(x) * 4];
      const uint8_t* q = &b.bytes[size_t(y) * b.stride + size_t(x) * 4];
      int worst = 0;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(p[c]) - int(q[c])));
      d.worst = std::max(d.worst, worst);
      ++checked;
      over += worst > 2;
    }
  }
  // If the margin leaves no pixels, the share is 0.
  d.over_two = checked ? double(over) / double(checked) : 0;
  return d;
}

}  // namespace lv::camera::host::testing
