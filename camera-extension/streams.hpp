// The device's two streams: the source stream camera programs read, and the
// sink stream our application feeds, which pulls one picture after another
// from its client along one request chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera-extension/device.hpp"

namespace lv::camera {

// Stream properties by name: "active_format_index", "frame_duration",
// and on the sink also "sink_queue_size", "sink_buffers_required",
// "sink_underrun_count", "sink_end_of_data".
struct StreamProperties {
  std::optional<int64_t> active_format_index;
  std::optional<int64_t> frame_duration_ns;
  std::optional<int64_t> sink_queue_size;
  std::optional<int64_t> sink_buffers_required;
};

struct StreamFormat {
  int width = kWidth;
  int height = kHeight;
  const char* pixel_format = "BGRA";
  int64_t min_frame_duration_ns = kFrame60;
  int64_t max_frame_duration_ns = kFrame30;
  std::vector<int64_t> valid_frame_durations_ns = {kFrame60, kFrame30};
};

class SourceStream {
 public:
  SourceStream(DeviceSource& device) : device_(device) {}
  const char* name() const { return kDeviceName; }
  const char* uid() const { return kSourceUid; }
  std::vector<StreamFormat> formats() const { return {StreamFormat{}}; }
  std::vector<std::string> available_properties() const;
  StreamProperties properties(const std::vector<std::string>& asked) const;
  // A frame duration, when given, is kept; always succeeds.
  bool set_properties(const StreamProperties& props);
  bool authorized() const { return true; }
  bool start();
  bool stop();
  int64_t frame_duration_ns() const;

 private:
  DeviceSource& device_;
  mutable std::mutex mu_;
  int64_t frame_duration_ = kFrame30;
};

// One sample from the sink's client: a picture (or none) and its number.
struct SinkSample {
  const Picture* picture = nullptr;
  uint64_t seq = 0;
};

// The application's side as the sink stream sees it.
class SinkSupplier {
 public:
  virtual ~SinkSupplier() = default;
  // Asks for the next sample. `done` is called exactly once, possibly before
  // request returns: with a sample, or with error = true. A supplier that is
  // detached before it answers never calls it.
  using Done = std::function<void(std::optional<SinkSample> sample, bool error)>;
  virtual void request(Done done) = 0;
  // The sample `seq` went out at host time `host_ns`.
  virtual void scheduled(uint64_t seq, uint64_t host_ns) = 0;
};

class SinkStream {
 public:
  SinkStream(DeviceSource& device, Clock& clock, Timers& timers,
             std::shared_ptr<DeviceSource*> alive)
      : device_(device), clock_(clock), timers_(timers), alive_(std::move(alive)) {}
  const char* name() const { return kSinkName; }
  const char* uid() const { return kSinkUid; }
  std::vector<StreamFormat> formats() const { return {StreamFormat{}}; }
  std::vector<std::string> available_properties() const;
  StreamProperties properties(const std::vector<std::string>& asked) const;
  bool set_properties(const StreamProperties&) { return true; }  // accepted and ignored

  // Every client may start; the asking one becomes the client.
  bool authorize(SinkSupplier* client);
  bool start();
  bool stop();
  // The supplier goes away: when it is the client the stream stops and
  // forgets it (its request chain ends unanswered).
  void detach(SinkSupplier* client);

  void consume();
  bool running() const;
  SinkSupplier* client() const;

 private:
  void consume_chain(uint64_t chain);
  void completed(uint64_t chain, SinkSupplier* from, std::optional<SinkSample> sample, bool error);

  DeviceSource& device_;
  Clock& clock_;
  Timers& timers_;
  std::shared_ptr<DeviceSource*> alive_;
  mutable std::mutex mu_;  // guards the three below
  SinkSupplier* client_ = nullptr;
  bool running_ = false;
  uint64_t chain_ = 0;  // a start begins a new chain; older chains end at their next answer
};

}  // namespace lv::camera
