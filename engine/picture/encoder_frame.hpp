// A BGR frame as a raw-video encoder reads it from a pipe.
#pragma once

#include <opencv2/core.hpp>

namespace lv::picture {

// libx264's yuv420p refuses odd sizes: the size an encoder is told.
inline cv::Size even_size(cv::Size s) {
  return {s.width + (s.width & 1), s.height + (s.height & 1)};
}

// One contiguous block of even_size(frame.size()): `frame` itself when it is
// already that, else `buf` holding it packed and, for an odd size, padded by
// repeating its last column and row.
const cv::Mat& encoder_frame(const cv::Mat& frame, cv::Mat& buf);

}  // namespace lv::picture
