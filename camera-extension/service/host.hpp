// The camera service's host layer on Linux: the PipeWire loop gives the
// device its clock and timers, the source stream becomes a PipeWire
// "Video/Source" node (and a v4l2loopback device labelled "Tarvin Camera"
// where one exists), and the sink stream is served on a Unix socket.
// Everything runs on the one loop thread.
#pragma once

#include <linux/videodev2.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera-extension/device.hpp"
#include "camera-extension/protocol.hpp"
#include "camera-extension/service/convert.hpp"
#include "camera-extension/streams.hpp"

namespace lv::camera::host {

inline constexpr const char* kServiceVersion = "1";

class MonotonicClock : public Clock {
 public:
  int64_t now_ns() override;
};

// Timers on a pw_loop; used only on its thread.
class LoopTimers : public Timers {
 public:
  explicit LoopTimers(pw_loop* loop) : loop_(loop) {}
  ~LoopTimers() override;
  std::unique_ptr<Timer> repeating(int64_t interval_ns, int64_t leeway_ns,
                                   std::function<void()> handler) override;
  void after(int64_t delay_ns, std::function<void()> handler) override;

 private:
  struct OneShot {
    spa_source* source = nullptr;
    std::function<void()> fn;
    bool fired = false;
  };
  static void fire_once(void* data, uint64_t);
  pw_loop* loop_;
  std::list<std::unique_ptr<OneShot>> once_;
};

// Sends to every output in turn.
class FanOut : public SourceOutput {
 public:
  void add(SourceOutput* out) { outs_.push_back(out); }
  void send(const Picture& p, const Timing& t) override {
    for (SourceOutput* o : outs_) o->send(p, t);
  }

 private:
  std::vector<SourceOutput*> outs_;
};

// The source stream as a PipeWire node; its streaming state starts and stops
// the source stream. It offers BGRA, I420, NV12 and YUY2 (in that order) on
// its one port, so all its consumers share the format the first one settled.
// A consumer marks the buffers it holds as busy in their shared memory, and
// the buffers outlive it: one that died holding some would leave them marked
// for the next consumers, so once the node has no link left and is paused,
// the marks are cleared. A picture that finds no free buffer is kept and
// tried again shortly until a newer one replaces it.
class PipeWireOutput : public SourceOutput {
 public:
  static constexpr int64_t kRetryInterval = 4'000'000;  // ns
  static constexpr int kRetries = 125;  // half a second, then the picture is dropped

  PipeWireOutput(pw_core* core, SourceStream& source);
  ~PipeWireOutput() override;
  PipeWireOutput(const PipeWireOutput&) = delete;
  PipeWireOutput& operator=(const PipeWireOutput&) = delete;
  // Connects the node; a negative errno value on failure.
  int connect();
  void send(const Picture& p, const Timing& t) override;
  uint32_t node_id() const;
  uint64_t dropped() const { return dropped_; }

 private:
  static void on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* data, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* data, pw_buffer* b);
  static void on_remove_buffer(void* data, pw_buffer* b);
  static void on_global(void* data, uint32_t id, uint32_t permissions, const char* type,
                        uint32_t version, const spa_dict* props);
  static void on_global_remove(void* data, uint32_t id);
  static void on_retry(void* data, uint64_t expirations);
  void clear_stale_marks();
  bool write(const Picture& p, const Timing& t);  // false when no buffer is free
  void keep(const Picture& p, const Timing& t);
  void arm_retry(bool on);
  pw_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  spa_source* retry_ = nullptr;
  SourceStream& source_;
  bool streaming_ = false;
  std::optional<PixelFormat> format_;  // none until a format is negotiated
  std::vector<pw_buffer*> buffers_;
  std::vector<uint32_t> links_;  // the links from this node
  Image held_;                   // the picture waiting for a buffer, while retries_left_ > 0
  Timing held_timing_{};
  int retries_left_ = 0;
  uint64_t seq_ = 0;
  uint64_t dropped_ = 0;
};

// The format a v4l2loopback device is given: YUYV 1920 × 1080, progressive,
// BT.601 limited range.
v4l2_format v4l2_yuyv_format();

// Writes each picture as YUYV to an open descriptor it owns (a v4l2loopback
// device opened non-blocking; in tests a pipe or memfd). A reader that does
// not keep up loses pictures and never stalls the camera.
class V4l2Writer : public SourceOutput {
 public:
  explicit V4l2Writer(int fd);
  ~V4l2Writer() override;
  V4l2Writer(const V4l2Writer&) = delete;
  V4l2Writer& operator=(const V4l2Writer&) = delete;
  void send(const Picture& p, const Timing& t) override;

 private:
  int fd_;
  std::vector<uint8_t> yuyv_;
};

// The v4l2loopback output device whose card is "Tarvin Camera", opened and set
// to `v4l2_yuyv_format`; none when there is no such device or it refuses.
struct V4l2Device {
  int fd = -1;
  std::string path;
};
std::optional<V4l2Device> find_v4l2_device();

// The sink stream's clients on the socket. One peer supplies the sink: the
// newest whose Start succeeded; the one it replaces is closed. Peers without
// a successful Start are closed after `kStartTime`, and past `kMaxWaiting` of
// them the oldest goes. Out of descriptors, a waiting connection is taken
// with a spare descriptor and closed, or accepting pauses for a moment.
class SinkServer {
 public:
  static constexpr int64_t kStartTime = 5'000'000'000;  // ns
  static constexpr size_t kMaxWaiting = 8;

  SinkServer(pw_loop* loop, DeviceSource& device);
  ~SinkServer();
  // Binds `path` (mode 0600, folder made 0700); false with `why` when another
  // service answers there or the socket cannot be made.
  bool listen(const std::string& path, std::string* why);

 private:
  class Peer;
  static void on_accept(void* data, int fd, uint32_t mask);
  static void on_timer(void* data, uint64_t expirations);
  void drop(Peer* peer);
  void started(Peer* peer);  // peer's Start succeeded: it alone supplies
  void arm_timer();          // at the next Start deadline, or after a pause
  void pause_accepting();
  pw_loop* loop_;
  DeviceSource& device_;
  MonotonicClock clock_;
  int fd_ = -1;
  int spare_fd_ = -1;
  bool paused_ = false;
  int64_t resume_ns_ = 0;
  std::string path_;
  spa_source* source_ = nullptr;
  spa_source* timer_ = nullptr;
  std::list<std::unique_ptr<Peer>> peers_;
};

}  // namespace lv::camera::host
