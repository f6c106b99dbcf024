// What ffprobe reports of a test's video file.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace lv::testing {

struct VideoProbe {
  std::string codec, pix_fmt, colour, rate;  // rate as "30000/1001"
  int w = 0, h = 0, frames = 0;              // frames counted by decoding
};

// The first video stream of `file`; empty fields when ffprobe finds none.
VideoProbe probe_video(const std::string& file);

// A w x h BGR test frame: blue grows to the right, green downwards, red with i.
cv::Mat gradient_frame(cv::Size size, int i);

}  // namespace lv::testing
