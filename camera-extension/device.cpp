/*
 * Builds the placeholder picture and paces what the virtual device sends. Source clients are
 * counted, and one repeating idle timer exists while that count is above zero. While a client
 * runs, sink pictures go straight out; once no sink picture has come for more than kIdleLimit, the
 * idle timer sends the placeholder instead. Every outgoing picture passes through send_locked,
 * which stamps it with the current clock time and a duration derived from the gap since the
 * previous send. All state is guarded by the recursive mutex mu_, and the timer handler reaches
 * the device only through the shared self_ cell, which the destructor clears under that lock.
 */
#include "camera-extension/device.hpp"

#include <algorithm>
#include <cstring>

#include "camera-extension/streams.hpp"

namespace lv::camera {

Image make_placeholder() {
  Image img;
  img.width = kWidth;
  img.height = kHeight;
  img.stride = kStride;
  img.bytes.resize(kFrameBytes);
  // Each buffer is one full stride of repeated 4-byte pixels, so every image row is filled by a
  // single memcpy from one of them.
  std::vector<uint8_t> grey(kStride), lime(kStride);
  for (int x = 0; x < kWidth; ++x) {
    std::memcpy(&grey[size_t(x) * 4], kGrey, 4);
    std::memcpy(&lime[size_t(x) * 4], kLime, 4);
  }
  for (int y = 0; y < kHeight; ++y) {
    // Both ends are inclusive: rows 535 through 545, eleven rows in all, are lime.
    const bool band = y >= kBandFirst && y <= kBandLast;
    std::memcpy(&img.bytes[size_t(y) * kStride], band ? lime.data() : grey.data(), kStride);
  }
  return img;
}

// self_ is made in the initializer list before the streams, because the sink stream is handed a
// share of it.
DeviceSource::DeviceSource(std::string name, Clock& clock, Timers& timers, SourceOutput& output)
    : name_(std::move(name)),
      clock_(clock),
      timers_(timers),
      output_(output),
      placeholder_(make_placeholder()),
      self_(std::make_shared<DeviceSource*>(this)) {
  source_ = std::make_unique<SourceStream>(*this);
  sink_ = std::make_unique<SinkStream>(*this, clock, timers, self_);
}

DeviceSource::~DeviceSource() {
  // Clearing the cell under mu_ makes any handler that locks the weak pointer afterwards find null
  // and skip the tick; cancel runs while mu_ is held.
  std::lock_guard lk(mu_);
  *self_ = nullptr;
  if (timer_) timer_->cancel();
}

std::vector<std::string> DeviceSource::available_properties() const {
  return {"transport_type", "model"};
}

std::optional<std::string> DeviceSource::property(const std::string& name) const {
  if (name == "transport_type") return std::string(kTransportVirtual);
  if (name == "model") return std::string(kDeviceName);
  return std::nullopt;
}

void DeviceSource::startSource() {
  std::lock_guard lk(mu_);
  // Every start is counted, but only the first start of a run of clients creates the timer.
  ++source_running_;
  if (timer_) return;
  // The handler holds only a weak reference to the cell, so it never keeps the device alive.
  std::weak_ptr<DeviceSource*> weak = self_;
  timer_ = timers_.repeating(kIdleInterval, kIdleLeeway, [weak] {
    if (auto p = weak.lock(); p && *p) (*p)->idleTick();
  });
}

void DeviceSource::stopSource() {
  std::lock_guard lk(mu_);
  // Clamped at zero, so a stop with no client running leaves the count at 0.
  source_running_ = std::max<int64_t>(source_running_ - 1, 0);
  // Only the last stop cancels and drops the timer; the next start then creates a fresh one.
  if (source_running_ == 0 && timer_) {
    timer_->cancel();
    timer_.reset();
  }
}

void DeviceSource::idleTick() {
  std::lock_guard lk(mu_);
  // A stray firing after the last stop sends nothing.
  if (!timer_) return;
  const int64_t now = clock_.now_ns();
  // The comparison is strict. A gap of exactly 500 ms sends nothing, while 500 ms + 1 ns sends the
  // placeholder. With no sink picture ever, the first tick sends it.
  if (!last_sink_frame_ || now - *last_sink_frame_ > kIdleLimit) send_locked(placeholder_.view());
}

void DeviceSource::sinkFrame(const Picture* picture) {
  std::lock_guard lk(mu_);
  // The idle clock is refreshed even with no source client or a null picture, so such samples
  // still hold the placeholder back.
  last_sink_frame_ = clock_.now_ns();
  if (source_running_ >= 1 && picture) send_locked(*picture);
}

void DeviceSource::send(const Picture& picture) {
  std::lock_guard lk(mu_);
  send_locked(picture);
}

void DeviceSource::send_locked(const Picture& picture) {
  const int64_t now = clock_.now_ns();
  // The first send has no earlier time, so it counts as one 30 fps frame.
  const int64_t elapsed = last_sent_ ? now - *last_sent_ : kFrame30;
  last_sent_ = now;
  // Clamps into [kFrame60, kFrame30]. A 10 ms gap gives 16,666,666 ns, 25 ms stays 25 ms, and 100
  // ms gives 33,333,333 ns.
  const int64_t duration = std::max(std::min(elapsed, kFrame30), kFrame60);
  output_.send(picture, Timing{duration, now});
}

void DeviceSource::set_sink_running(bool running) {
  std::lock_guard lk(mu_);
  sink_running_ = running;
}

int64_t DeviceSource::source_running() const {
  std::lock_guard lk(mu_);
  return source_running_;
}

bool DeviceSource::sink_running() const {
  std::lock_guard lk(mu_);
  return sink_running_;
}

bool DeviceSource::timer_active() const {
  std::lock_guard lk(mu_);
  return timer_ != nullptr;
}

// The provider answers only "manufacturer"; its single device answers the other properties.
ProviderSource::ProviderSource(Clock& clock, Timers& timers, SourceOutput& output)
    : device_(std::make_unique<DeviceSource>(kDeviceName, clock, timers, output)) {}

std::optional<std::string> ProviderSource::property(const std::string& name) const {
  if (name == "manufacturer") return std::string(kManufacturer);
  return std::nullopt;
}

}  // namespace lv::camera
