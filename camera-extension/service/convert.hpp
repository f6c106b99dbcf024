// The picture formats the camera gives out. Pictures arrive as BGRA; clients
// that take only YUV (browsers' PipeWire cameras, most V4L2 call programs) get
// I420, NV12 or YUY2 in BT.601 limited range, converted once per picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera-extension/device.hpp"

namespace lv::camera::host {

enum class PixelFormat { kBGRA, kI420, kNV12, kYUY2 };

// In the order the PipeWire node offers them: BGRA first.
inline constexpr PixelFormat kPixelFormats[] = {PixelFormat::kBGRA, PixelFormat::kI420,
                                                PixelFormat::kNV12, PixelFormat::kYUY2};

const char* format_name(PixelFormat f);

// One block, the planes back to back; `stride` is the first plane's.
struct FrameLayout {
  size_t stride = 0;
  size_t bytes = 0;
};

// The layout of a width × height picture (both even and above 0) in `f`.
FrameLayout frame_layout(PixelFormat f, int width, int height);

// Writes `p` in `f` into `dst`. False, with nothing written, when `p` has no
// pixels, an odd or empty size, a stride below its rows, or `dst` is smaller
// than its layout.
bool convert_picture(const Picture& p, PixelFormat f, uint8_t* dst, size_t dst_bytes);

}  // namespace lv::camera::host
