// A video file's frames as 8-bit BGR pictures, decoded by libavcodec with as
// many threads as the process may run on (cv::VideoCapture starts one per
// online processor whatever the affinity). Frames match what
// cv::VideoCapture gives: converted by swscale at the coded size with the
// same flags, then cut to the picture's size. A clip or frame beyond
// frame_limit is refused before its pixels are decoded.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace lv {

class VideoReader {
 public:
  // Opens the first video stream of a regular file; `threads` <= 0 means the
  // processors of the process's affinity. A file that cannot be opened or
  // decoded, or whose header states a size beyond the frame limit, leaves the
  // reader closed (is_open() false, every read fails).
  explicit VideoReader(const std::string& path, int threads = 0);
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  bool is_open() const;
  // The picture size the file's header states; (0, 0) when closed.
  cv::Size size() const;
  // Frames per second the file states (average rate, else the stream's
  // rate); 0 when it states none.
  double fps() const;
  // Decoder threads the reader asked for.
  int threads() const;

  // (true, a new H x W BGR frame) or (false, empty) at the end, on an error
  // or at a frame beyond the frame limit. Frames may change size mid-way.
  std::pair<bool, cv::Mat> read();
  // Why the header's size or a frame's was refused (frame_limit::refusal's
  // text); empty while nothing was. Kept after a rewind.
  std::string refusal() const;
  // Back to the first frame; false when closed or the seek fails.
  bool rewind();
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace lv
