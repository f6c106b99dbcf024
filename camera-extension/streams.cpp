/*
 * Source and sink streams over the camera device. SourceStream forwards start and stop and keeps
 * the frame duration under its mutex. SinkStream pulls pictures from one SinkSupplier in a loop:
 * start bumps chain_ and calls consume_chain, which requests a sample. completed hands the picture
 * to the device, acknowledges it with the host time and requests again, or after kRetryDelay on
 * error. A chain number that no longer matches chain_ ends an old loop, and alive_ keeps callbacks
 * from running once the device is gone.
 */
#include "camera-extension/streams.hpp"

#include <algorithm>

namespace lv::camera {

namespace {

bool asked_for(const std::vector<std::string>& asked, const char* name) {
  return std::find(asked.begin(), asked.end(), name) != asked.end();
}

}  // namespace

std::vector<std::string> SourceStream::available_properties() const {
  return {"active_format_index", "frame_duration"};
}

StreamProperties SourceStream::properties(const std::vector<std::string>& asked) const {
  StreamProperties p;
  // There is a single format, so its index is always 0.
  if (asked_for(asked, "active_format_index")) p.active_format_index = 0;
  if (asked_for(asked, "frame_duration")) p.frame_duration_ns = frame_duration_ns();
  return p;
}

bool SourceStream::set_properties(const StreamProperties& props) {
  // Only frame_duration is taken; other properties are ignored and the call still returns true.
  if (props.frame_duration_ns) {
    std::lock_guard lk(mu_);
    frame_duration_ = *props.frame_duration_ns;
  }
  return true;
}

bool SourceStream::start() {
  device_.startSource();
  return true;
}

bool SourceStream::stop() {
  device_.stopSource();
  return true;
}

int64_t SourceStream::frame_duration_ns() const {
  std::lock_guard lk(mu_);
  return frame_duration_;
}

std::vector<std::string> SinkStream::available_properties() const {
  return {"active_format_index",   "frame_duration",      "sink_queue_size",
          "sink_buffers_required", "sink_underrun_count", "sink_end_of_data"};
}

StreamProperties SinkStream::properties(const std::vector<std::string>& asked) const {
  StreamProperties p;
  if (asked_for(asked, "active_format_index")) p.active_format_index = 0;
  // The sink reports 30 frames a second and a queue of one picture.
  if (asked_for(asked, "frame_duration")) p.frame_duration_ns = kFrame30;
  if (asked_for(asked, "sink_queue_size")) p.sink_queue_size = 1;
  if (asked_for(asked, "sink_buffers_required")) p.sink_buffers_required = 1;
  return p;
}

bool SinkStream::authorize(SinkSupplier* client) {
  std::lock_guard lk(mu_);
  client_ = client;
  return true;
}

bool SinkStream::start() {
  uint64_t chain;
  {
    std::lock_guard lk(mu_);
    running_ = true;
    chain = ++chain_;
  }
  device_.set_sink_running(true);
  consume_chain(chain);
  return true;
}

bool SinkStream::stop() {
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  device_.set_sink_running(false);
  return true;
}

void SinkStream::detach(SinkSupplier* client) {
  bool was_client = false;
  {
    std::lock_guard lk(mu_);
    if (client_ == client) {
      client_ = nullptr;
      // The device sink is switched off only if the departing supplier was running.
      was_client = running_;
      running_ = false;
    }
  }
  if (was_client) device_.set_sink_running(false);
}

bool SinkStream::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

SinkSupplier* SinkStream::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

// Resumes the current chain rather than starting a new one.
void SinkStream::consume() {
  uint64_t chain;
  {
    std::lock_guard lk(mu_);
    chain = chain_;
  }
  consume_chain(chain);
}

void SinkStream::consume_chain(uint64_t chain) {
  SinkSupplier* from;
  {
    std::lock_guard lk(mu_);
    // The loop ends when stopped, without a client, or superseded by a newer start.
    if (!running_ || !client_ || chain != chain_) return;
    from = client_;
  }
  std::weak_ptr<DeviceSource*> weak = alive_;
  from->request([this, weak, chain, from](std::optional<SinkSample> sample, bool error) {
    auto alive = weak.lock();
    // An expired or null alive_ means the device has gone, and the completion is dropped.
    if (!alive || !*alive) return;  // the device is gone
    completed(chain, from, sample, error);
  });
}

void SinkStream::completed(uint64_t chain, SinkSupplier* from, std::optional<SinkSample> sample,
                           bool error) {
  if (sample) {
    // The picture reaches the device before the supplier is told it was taken.
    device_.sinkFrame(sample->picture);
    from->scheduled(sample->seq, static_cast<uint64_t>(clock_.now_ns()));
  }
  if (error) {
    auto alive = alive_;
    timers_.after(kRetryDelay, [this, alive, chain] {
      // The retry checks alive again when the timer fires, not when it was set.
      if (*alive) consume_chain(chain);
    });
  } else {
    // Success requests the next picture at once, keeping the pull loop running.
    consume_chain(chain);
  }
}

}  // namespace lv::camera
