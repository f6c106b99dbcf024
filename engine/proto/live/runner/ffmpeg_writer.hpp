// Writes raw 8-bit BGR frames to an H.264 MP4 file through an `ffmpeg` child
// fed on a pipe (the offline runner's videos).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "support/process.hpp"

namespace lv::live {

// A frame rate as the clip gave it: an integer rate is written as its digits
// ("25"), a floating one as its shortest round-trip text ("30.0").
using FrameRate = std::variant<int64_t, double>;
std::string rate_text(const FrameRate& fps);

class FfmpegWriter {
 public:
  // Starts ffmpeg at once; throws std::system_error when it can't be started
  // and std::invalid_argument for a size below 1 x 1.
  FfmpegWriter(const std::string& path, int w, int h, const FrameRate& fps);
  ~FfmpegWriter();  // close(), status discarded
  FfmpegWriter(const FfmpegWriter&) = delete;
  FfmpegWriter& operator=(const FfmpegWriter&) = delete;

  // The encoder's command: libx264/yuv420p wants even sizes, so an odd width
  // or height is announced one larger (frames are padded to it).
  static std::vector<std::string> command(const std::string& path, int w, int h,
                                          const FrameRate& fps);

  // Sends one w x h CV_8UC3 frame (any layout; sent as a contiguous copy).
  // Throws std::runtime_error naming the file for a frame of another size or
  // type, and when the encoder has stopped (the pipe is broken) or was closed.
  void write(const cv::Mat& frame);

  // Ends the input, waits for the encoder and returns its exit status
  // (-signal when killed); later calls return the same status.
  process::ExitStatus close();

  const std::string& path() const { return path_; }
  cv::Size size() const { return {w_, h_}; }

 private:
  std::string path_;
  int w_, h_;
  process::Child p_;
  std::optional<process::ExitStatus> status_;
  cv::Mat buf_;  // the padded or contiguous frame sent to the pipe
};

}  // namespace lv::live
