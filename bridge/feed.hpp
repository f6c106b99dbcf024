// The virtual-camera feed: a 120 Hz timer takes each new frame of frames.bin
// and hands it to the camera service's sink stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "bridge/bridge.hpp"
#include "bridge/framefile/framefile.hpp"
#include "camera-extension/protocol.hpp"

namespace lv::bridge {

// Which of the device's streams the feed starts: the first whose name holds
// "Input", else the second of two or more; none otherwise.
std::optional<uint32_t> sink_stream_index(const std::vector<std::string>& names);

// Client of the service's sink stream. Used from the bridge thread only.
class CameraSink {
 public:
  explicit CameraSink(std::string socket_path) : path_(std::move(socket_path)) {}
  // Reaches the device by its UID and starts its stream named with "Input"
  // (else the second of two or more). True when connected.
  bool connect();
  // False once the service went away (connected is then cleared).
  bool check();
  bool connected() const { return link_ != nullptr; }
  // The shared picture when the sink can take one now (connected, none
  // outstanding), else null.
  uint8_t* free_picture();
  // Hands the picture written into free_picture() over.
  void push();

 private:
  std::string path_;
  std::unique_ptr<camera::wire::SinkLink> link_;
  uint64_t seq_ = 0;
};

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;
  Bridge(std::string frames_path, std::string socket_path);
  ~Bridge();  // stops the timer
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The timer: first firing at once, then every 1/120 s.
  void start();
  void tick();
  FeedStats stats() const;

 private:
  framefile::FrameReader reader_;
  CameraSink sink_;
  cv::Mat scratch_;
  std::optional<Clock::time_point> last_try_;  // none: the distant past

  mutable std::mutex mu_;  // guards the three below
  std::deque<Clock::time_point> times_;
  std::optional<Clock::time_point> last_frame_;
  bool connected_ = false;

  std::thread timer_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

}  // namespace lv::bridge
