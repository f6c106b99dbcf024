// Files for the tests: a fresh folder per test, and ffprobe's view of a video.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedhost::testing {

// A folder named after the running test that does not exist yet (the code
// under test makes it), removed again at the end.
class TempDir : public lv::testing::TempDir {
 public:
  TempDir() : lv::testing::TempDir("feedhost", false) {}
};

struct Probe {
  int frames = -1, width = 0, height = 0;
  std::string rate;      // r_frame_rate, e.g. "15/1"
  double duration = -1;  // of the container, seconds
  std::string codec;
};

inline Probe probe(const std::string& path) {
  auto r = lv::process::run(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=nb_read_frames,width,height,r_frame_rate,codec_name:format=duration", "-of",
       "default=nw=1", lv::process::ffmpeg_path(path)});
  Probe p;
  std::istringstream in(r.out);
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto num = [&](const char* k, double d) {
    try {
      return kv.count(k) ? std::stod(kv[k]) : d;
    } catch (...) {
      return d;
    }
  };
  p.frames = int(num("nb_read_frames", -1));
  p.width = int(num("width", 0));
  p.height = int(num("height", 0));
  p.duration = num("duration", -1);
  p.rate = kv["r_frame_rate"];
  p.codec = kv["codec_name"];
  return p;
}

}  // namespace lv::feedhost::testing
