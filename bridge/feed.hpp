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

// Where the feed's pictures go. Used from the bridge thread only.
class SinkPort {
 public:
  virtual ~SinkPort() = default;
  // Reaches the sink; true when connected.
  virtual bool connect() = 0;
  // False once the sink went away (connected is then cleared).
  virtual bool check() = 0;
  // The shared picture (camera::kHeight x kWidth BGRA, camera::kStride) when
  // the sink can take one now, else null.
  virtual uint8_t* free_picture() = 0;
  // Hands the picture written into free_picture() over; false when the sink
  // did not take it.
  virtual bool push() = 0;
};

// Client of the service's sink stream.
class CameraSink : public SinkPort {
 public:
  explicit CameraSink(std::string socket_path) : path_(std::move(socket_path)) {}
  // Reaches the device by its UID and starts its stream named with "Input"
  // (else the second of two or more).
  bool connect() override;
  bool check() override;
  bool connected() const { return link_ != nullptr; }
  // Connected and none outstanding.
  uint8_t* free_picture() override;
  bool push() override;

 private:
  std::string path_;
  std::unique_ptr<camera::wire::SinkLink> link_;
  uint64_t seq_ = 0;
};

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;
  Bridge(std::string frames_path, std::string socket_path);
  Bridge(std::string frames_path, std::unique_ptr<SinkPort> sink);
  ~Bridge();  // stops the timer
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The timer: first firing at once, then every 1/120 s.
  void start();
  void tick();
  FeedStats stats() const;

 private:
  framefile::FrameReader reader_;
  std::unique_ptr<SinkPort> sink_;
  cv::Mat scratch_;
  bool pending_ = false;  // scratch_ holds a frame read while the sink was busy
  std::optional<Clock::time_point> last_try_;  // none: the distant past

  mutable std::mutex mu_;  // guards the four below
  std::deque<Clock::time_point> times_;
  std::optional<Clock::time_point> last_frame_;
  bool connected_ = false;
  int64_t delivered_ = 0;

  std::thread timer_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

}  // namespace lv::bridge
