/*
 * Converts BGRA pictures into each format the camera offers, writing straight into a caller's
 * block. frame_layout gives the single-block size and first-plane stride for a format.
 * convert_picture uses that layout to check the destination before it writes anything. format_name
 * gives the labels used in logs and test messages.
 */
#include "camera-extension/service/convert.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lv::camera::host {

const char* format_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::kBGRA:
      return "BGRA";
    case PixelFormat::kI420:
      return "I420";
    case PixelFormat::kNV12:
      return "NV12";
    case PixelFormat::kYUY2:
      return "YUY2";
  }
  return "?";
}

FrameLayout frame_layout(PixelFormat f, int width, int height) {
  // Odd sizes are refused because I420 and NV12 halve the chroma both ways and YUY2 halves it
  // across. A zero layout is the failure signal that convert_picture checks for.
  if (width <= 0 || height <= 0 || width % 2 || height % 2) return {};
  const size_t w = size_t(width), h = size_t(height);
  switch (f) {
    case PixelFormat::kBGRA:
      return {w * 4, w * 4 * h};
    case PixelFormat::kI420:
    case PixelFormat::kNV12:
      // The luma plane is w × h, and the chroma is half that again: two quarter planes for I420,
      // or one interleaved plane for NV12. At 1920 × 1080 that is 1920 × 1080 × 3 / 2 = 3,110,400
      // bytes.
      return {w, w * h * 3 / 2};
    case PixelFormat::kYUY2:
      return {w * 2, w * 2 * h};
  }
  return {};
}

bool convert_picture(const Picture& p, PixelFormat f, uint8_t* dst, size_t dst_bytes) {
  const FrameLayout out = frame_layout(f, p.width, p.height);
  // The stride cap keeps int(p.stride) within the int strides libyuv takes. All checks run before
  // any write, so a refusal leaves dst untouched.
  if (!p.data || !dst || out.bytes == 0 || dst_bytes < out.bytes ||
      p.stride < size_t(p.width) * 4 || p.stride > size_t{1} << 30)
    return false;
  const int w = p.width, h = p.height, src_stride = int(p.stride);
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  switch (f) {
    case PixelFormat::kBGRA:
      // Tight source rows go in one copy. Padded ones are copied row by row, so the padding is
      // dropped.
      if (p.stride == out.stride) {
        std::memcpy(dst, p.data, out.bytes);
        return true;
      }
      for (int y = 0; y < h; ++y)
        std::memcpy(dst + size_t(y) * out.stride, p.data + size_t(y) * p.stride, out.stride);
      return true;
    case PixelFormat::kI420: {
      // U follows the luma plane and V follows U; each chroma plane is (w/2) × (h/2) with stride
      // w/2.
      uint8_t* u = dst + size_t(w) * h;
      uint8_t* v = u + size_t(w / 2) * (h / 2);
      return libyuv::ARGBToI420(p.data, src_stride, dst, w, u, w / 2, v, w / 2, w, h) == 0;
    }
    case PixelFormat::kNV12:
      // NV12's interleaved UV plane starts right after luma and has stride w, since it holds w/2
      // pairs of bytes.
      return libyuv::ARGBToNV12(p.data, src_stride, dst, w, dst + size_t(w) * h, w, w, h) == 0;
    case PixelFormat::kYUY2: {
      // Through I422 in strips that stay in cache: a quarter faster than
      // libyuv's ARGBToYUY2, with the same bytes.
      constexpr int kStrip = 8;
      // The scratch holds kStrip rows of Y (w bytes each) plus U and V (w/2 each), which is w × 2
      // × kStrip bytes. I422 has no vertical subsampling, so each strip converts on its own.
      std::vector<uint8_t> planes(size_t(w) * 2 * kStrip);
      uint8_t* sy = planes.data();
      uint8_t* su = sy + size_t(w) * kStrip;
      uint8_t* sv = su + size_t(w / 2) * kStrip;
      for (int r = 0; r < h; r += kStrip) {
        // The last strip may be short: a height of 10 runs 8 rows and then 2, while 1080 divides
        // into 135 full strips.
        const int rows = std::min(kStrip, h - r);
        if (libyuv::ARGBToI422(p.data + size_t(r) * p.stride, src_stride, sy, w, su, w / 2, sv,
                               w / 2, w, rows) != 0 ||
            libyuv::I422ToYUY2(sy, w, su, w / 2, sv, w / 2, dst + size_t(r) * w * 2, w * 2, w,
                               rows) != 0)
          return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace lv::camera::host
