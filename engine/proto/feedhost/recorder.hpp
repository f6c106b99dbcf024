// Records the live picture as two H.264 files side by side (source.mp4: the
// camera pictures, result.mp4: the finished ones), each encoded by its own
// ffmpeg child fed from a writer thread, and re-timed on close to the rate at
// which pictures were really accepted. An odd size is padded to even for the
// encoder (x264's yuv420p needs even sides): the files are then a column and
// a row larger, the last ones repeated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proto/feedhost/bounded_queue.hpp"
#include "support/process.hpp"

namespace lv::feedhost {

class Mp4Recorder {
 public:
  static constexpr size_t QUEUE_SIZE = 90;

  // Creates the folder (and missing parents), then starts both encoders and
  // the writer. Throws when the folder or an encoder cannot be made.
  Mp4Recorder(std::string path, int W, int H, int fps);
  ~Mp4Recorder();  // without close: ends the encoders, no re-timing
  Mp4Recorder(const Mp4Recorder&) = delete;
  Mp4Recorder& operator=(const Mp4Recorder&) = delete;

  // Never waits: queues the pair (n += 1) or drops it (dropped += 1). The
  // pictures are kept by reference; the caller leaves them unchanged.
  void write(const cv::Mat& source, const cv::Mat& result);
  double seconds() const;
  // Drains the queue, ends both encoders and re-times both files. Returns
  // why a file is not whole (an encoder that failed: the file is left as it
  // came out), nullopt when both are; a recording of nothing is whole. A
  // failed re-timing keeps the nominal timing and is no failure.
  [[nodiscard]] std::optional<std::string> close();

  const std::string path;
  const int fps;
  std::atomic<int64_t> n{0}, dropped{0};

  // The re-timing factor of close for `n` pictures in `secs` seconds
  // (nullopt when nothing was recorded).
  static std::optional<double> itsscale(int fps, int64_t n, double secs);

 private:
  using Pair = std::optional<std::pair<cv::Mat, cv::Mat>>;  // nullopt: end marker
  void writer();
  void retime(const std::string& file, double factor);

  const int W_, H_;
  const std::chrono::steady_clock::time_point t0_;
  BoundedQueue<Pair> q_{QUEUE_SIZE};
  std::vector<lv::process::Child> enc_;  // source.mp4, result.mp4
  std::thread writer_;
  bool closed_ = false;
};

}  // namespace lv::feedhost
