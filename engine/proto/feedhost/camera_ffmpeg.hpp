// The engine reading a camera by itself: an ffmpeg child writes raw BGR
// frames into a pipe, one W x H x 3 block per frame.
#pragma once

#include <atomic>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace lv::feedhost {

class AvfCameraPipe {
 public:
  // Starts ffmpeg at once; throws std::system_error when it cannot be started.
  // A name that names no camera starts nothing, and every read fails.
  explicit AvfCameraPipe(const std::string& name, int W = 1920, int H = 1080, int fps = 30);
  // Any program (argv[0] first) that writes raw W x H bgr24 frames to stdout.
  static AvfCameraPipe from_command(const std::vector<std::string>& argv, int W, int H);

  AvfCameraPipe(AvfCameraPipe&&) = delete;
  AvfCameraPipe& operator=(AvfCameraPipe&&) = delete;
  ~AvfCameraPipe();

  // (true, a new H x W x 3 frame) or (false, empty) once the stream has ended,
  // a partial last frame included. Blocks until a whole frame came.
  std::pair<bool, cv::Mat> read();
  // Kills and reaps the child; a read blocked meanwhile answers (false, empty).
  void release();

  const int W, H;

 private:
  AvfCameraPipe(const std::vector<std::string>& argv, int W, int H, int);

  lv::process::Child p_;
  int fd_ = -1;
  std::atomic<bool> ended_{false};
  std::mutex release_mu_;
  bool released_ = false;
};

// Prints the device lines of ffmpeg's camera listing, one per line.
void list_cameras();

}  // namespace lv::feedhost
