// The largest video frame or frame picture any reader accepts. Clips and
// cameras beyond it would cost gigabytes and seconds a frame without giving
// the chain more than it uses: every later stage works at most 1920 wide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lv::frame_limit {

inline constexpr int kMaxSide = 8192;
inline constexpr int kMaxAreaWidth = 7680, kMaxAreaHeight = 4320;
inline constexpr int64_t kMaxArea = int64_t{kMaxAreaWidth} * kMaxAreaHeight;
// The pixel count to tell a decoder (libavcodec's max_pixels), which checks
// the width rounded up to its row alignment: every frame within the side
// limit passes it and is judged by refusal() where its buffer is asked for;
// the decoder itself stops only a frame far beyond both limits.
inline constexpr int64_t kDecoderMaxPixels = int64_t{kMaxSide} * kMaxSide;

// Why a frame of width x height pixels is refused ("frame of W x H pixels
// refused: ..."), or nothing when it is within the limit. Sizes of zero or
// less are not judged here: a header may not know its size yet.
std::optional<std::string> refusal(int64_t width, int64_t height);

}  // namespace lv::frame_limit
