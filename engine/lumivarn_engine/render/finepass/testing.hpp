// Shared helpers of the finepass tests: Debian's opencv-doc sample clip and
// direct ffmpeg/ffprobe runs that serve as oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "support/process.hpp"

namespace lv::finepass::testing {

inline const std::string kVtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Runs a program, expecting success, and returns its standard output.
inline std::string run_ok(const std::vector<std::string>& argv) {
  auto r = process::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// Raw BGR frames of W x H from ffmpeg itself, with an optional filter.
inline std::vector<cv::Mat> direct_decode(const std::string& video, int w, int h, int frames,
                                          const std::string& vf = "") {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", video};
  if (!vf.empty()) argv.insert(argv.end(), {"-vf", vf, "-vsync", "0"});
  argv.insert(argv.end(),
              {"-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
  const std::string out = run_ok(argv);
  const size_t size = static_cast<size_t>(w) * h * 3;
  EXPECT_EQ(out.size(), size * frames);
  std::vector<cv::Mat> result;
  for (size_t k = 0; k + size <= out.size(); k += size) {
    cv::Mat m(h, w, CV_8UC3);
    std::memcpy(m.data, out.data() + k, size);
    result.push_back(m);
  }
  return result;
}

inline bool same_picture(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A short lossless H.264 mp4 made from the sample clip.
inline std::string make_clip(const std::filesystem::path& dir, int frames,
                             const std::string& name = "upload.mp4") {
  const std::string out = (dir / name).string();
  run_ok({"ffmpeg", "-v", "error", "-y", "-i", kVtest, "-frames:v", std::to_string(frames), "-c:v",
          "libx264", "-preset", "ultrafast", "-qp", "0", out});
  return out;
}

}  // namespace lv::finepass::testing
