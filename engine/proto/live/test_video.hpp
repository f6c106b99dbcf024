// What ffprobe reports of a test's video file.
#pragma once

#include <string>

namespace lv::live::testing {

struct VideoProbe {
  std::string codec, pix_fmt, colour;
  int w = 0, h = 0, frames = 0;  // frames counted by decoding
};

// The first video stream of `file`; empty fields when ffprobe finds none.
VideoProbe probe_video(const std::string& file);

}  // namespace lv::live::testing
