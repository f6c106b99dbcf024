// The virtual camera "Tarvin Camera": provider, device and its two streams,
// independent of how they reach other programs. The host layer (service/)
// gives them a clock, timers and the output where source pictures go; tests
// give them a driven clock and hand-fired timers.
//
// A device has a source stream (what camera programs read) and a sink stream
// (what our application feeds). While a source client runs, each sink picture
// goes out at once; when none came for more than 0.5 s the placeholder (grey
// with a lime band) goes out 30 times a second instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lv::camera {

inline constexpr const char* kDeviceUid = "6E4A3F1C-9A2B-4D7E-8C5F-1B2D3E4F5A60";
inline constexpr const char* kSourceUid = "6E4A3F1C-9A2B-4D7E-8C5F-1B2D3E4F5A61";
inline constexpr const char* kSinkUid = "6E4A3F1C-9A2B-4D7E-8C5F-1B2D3E4F5A62";
inline constexpr const char* kDeviceName = "Tarvin Camera";
inline constexpr const char* kSinkName = "Tarvin Camera Input";
inline constexpr const char* kManufacturer = "Tarvin";
inline constexpr const char* kTransportVirtual = "virt";

inline constexpr int kWidth = 1920, kHeight = 1080;
inline constexpr size_t kStride = size_t{kWidth} * 4;
inline constexpr size_t kFrameBytes = kStride * kHeight;

inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr int64_t kFrame30 = kNsPerSecond / 30;   // 33,333,333 ns
inline constexpr int64_t kFrame60 = kNsPerSecond / 60;   // 16,666,666 ns
inline constexpr int64_t kIdleInterval = kFrame30;       // idle timer period
inline constexpr int64_t kIdleLeeway = 2'000'000;        // 2 ms
inline constexpr int64_t kIdleLimit = kNsPerSecond / 2;  // placeholder after 0.5 s
inline constexpr int64_t kRetryDelay = 5'000'000;        // sink consume retry after an error

// Placeholder colours, B, G, R, A; the band covers rows 535..545.
inline constexpr uint8_t kGrey[4] = {28, 28, 28, 255};
inline constexpr uint8_t kLime[4] = {61, 255, 200, 255};
inline constexpr int kBandFirst = 535, kBandLast = 545;

// A BGRA picture seen, not owned; valid for the call it is passed to.
struct Picture {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// An owned BGRA picture.
struct Image {
  int width = 0;
  int height = 0;
  size_t stride = 0;
  std::vector<uint8_t> bytes;
  Picture view() const { return {bytes.data(), width, height, stride}; }
};

struct Timing {
  int64_t duration_ns = 0;
  int64_t pts_ns = 0;  // host clock
};

// Host clock: monotonic nanoseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ns() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  // No handler call starts after cancel returns. Must not wait for a handler
  // that is running (it may be waiting for the caller's lock).
  virtual void cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // First call now, then every `interval_ns` (`leeway_ns` late at most).
  virtual std::unique_ptr<Timer> repeating(int64_t interval_ns, int64_t leeway_ns,
                                           std::function<void()> handler) = 0;
  // One call after `delay_ns`.
  virtual void after(int64_t delay_ns, std::function<void()> handler) = 0;
};

// Where the source stream's pictures go (the PipeWire node, a v4l2loopback
// device). `send` copies what it keeps and never waits for a reader.
class SourceOutput {
 public:
  virtual ~SourceOutput() = default;
  virtual void send(const Picture& picture, const Timing& timing) = 0;
};

// Grey 1920 × 1080 with the lime band.
Image make_placeholder();

class SourceStream;
class SinkStream;

class DeviceSource {
 public:
  DeviceSource(std::string name, Clock& clock, Timers& timers, SourceOutput& output);
  ~DeviceSource();
  DeviceSource(const DeviceSource&) = delete;
  DeviceSource& operator=(const DeviceSource&) = delete;

  const std::string& name() const { return name_; }
  SourceStream& source() { return *source_; }
  SinkStream& sink() { return *sink_; }

  // Device properties: only the asked-for names are answered
  // ("transport_type" 'virt', "model" "Tarvin Camera").
  std::vector<std::string> available_properties() const;
  std::optional<std::string> property(const std::string& name) const;

  void startSource();
  void stopSource();
  void sinkFrame(const Picture* picture);  // null: a sample without a picture
  void send(const Picture& picture);
  void idleTick();

  void set_sink_running(bool running);

  // For the host and tests.
  int64_t source_running() const;
  bool sink_running() const;
  bool timer_active() const;
  const Image& placeholder() const { return placeholder_; }

 private:
  void send_locked(const Picture& picture);

  std::string name_;
  Clock& clock_;
  Timers& timers_;
  SourceOutput& output_;
  Image placeholder_;
  std::unique_ptr<SourceStream> source_;
  std::unique_ptr<SinkStream> sink_;

  mutable std::recursive_mutex mu_;  // guards everything below
  std::unique_ptr<Timer> timer_;
  std::optional<int64_t> last_sink_frame_;  // none: the distant past
  std::optional<int64_t> last_sent_;        // none: invalid
  int64_t source_running_ = 0;
  bool sink_running_ = false;
  // Guards the timer handler against a device already gone.
  std::shared_ptr<DeviceSource*> self_;
};

class ProviderSource {
 public:
  ProviderSource(Clock& clock, Timers& timers, SourceOutput& output);
  DeviceSource& device() { return *device_; }
  std::vector<std::string> available_properties() const { return {"manufacturer"}; }
  std::optional<std::string> property(const std::string& name) const;

 private:
  std::unique_ptr<DeviceSource> device_;
};

}  // namespace lv::camera
