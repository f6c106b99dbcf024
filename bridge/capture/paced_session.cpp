/*
 * Gives paced sessions their frame size, rate and delivery thread. start stops any earlier thread,
 * takes the plan from the subclass's plan(), then runs run() on a new thread that calls make()
 * once per period. stop sets stopping_ under mu_ and notifies wake_, so the thread leaves its
 * timed wait at once, then joins it. running_ is cleared either by stop or by the thread itself
 * when make reports the device gone.
 */
#include "bridge/capture/paced_session.hpp"

#include <chrono>
#include <cmath>

namespace lv::capture {

namespace {

// Only the two sized preset names map to a size; any other name, including the High preset, gives
// false and leaves w and h alone.
bool preset_size(const std::string& preset, int& w, int& h) {
  if (preset == kPreset1920x1080) return w = 1920, h = 1080, true;
  if (preset == kPreset1280x720) return w = 1280, h = 720, true;
  return false;
}

}  // namespace

bool PacedSession::can_set_preset(const std::string& preset) const {
  if (preset == kPresetHigh) return true;
  int w = 0, h = 0;
  // A sized preset is offered only when the device lists that exact size.
  return preset_size(preset, w, h) && info_.supports(w, h);
}

PacedSession::Plan PacedSession::plan() {
  // A set active format wins outright; a rate of zero or below falls back to 30.
  if (active_) return {active_->width, active_->height, active_fps_ > 0 ? active_fps_ : 30};
  int w = 0, h = 0;
  // The preset's size is used only if a listed format matches it, at that format's max_fps clamped
  // to 1..30 (60 becomes 30). Otherwise the largest area wins, the first listed on a tie, and a
  // device with no formats gets 1920 x 1080 at 30.
  if (preset_size(preset_, w, h)) {
    for (const Format& f : info_.formats)
      if (f.width == w && f.height == h) return {w, h, std::clamp(f.max_fps, 1.0, 30.0)};
  }
  const Format* best = nullptr;
  for (const Format& f : info_.formats)
    if (!best || double(f.width) * f.height > double(best->width) * best->height) best = &f;
  if (!best) return {1920, 1080, 30};
  return {best->width, best->height, std::clamp(best->max_fps, 1.0, 30.0)};
}

void PacedSession::start(Handlers handlers) {
  stop();
  Plan p = plan();
  // Also catches a NaN or zero rate returned by a subclass's plan.
  if (!(p.fps > 0) || !std::isfinite(p.fps)) p.fps = 30;
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
  }
  running_ = true;
  thread_ = std::thread([this, p, h = std::move(handlers)] { run(p, h); });
}

void PacedSession::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

void PacedSession::run(Plan p, Handlers h) {
  using Clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / p.fps));
  const auto t0 = Clock::now();
  cv::Mat bgra;
  for (int64_t n = 1;; ++n) {
    // Due times are counted from t0 rather than from the last frame, so waiting never adds drift.
    auto due = t0 + period * (n - 1);
    {
      std::unique_lock lk(mu_);
      if (wake_.wait_until(lk, due, [&] { return stopping_; })) break;
    }
    auto now = Clock::now();
    // More than one period late moves n on by the whole periods missed: at 33 ms a period, 100 ms
    // late adds 3, so make sees the jumped n.
    if (now - due > period) {  // late: skip to the newest frame, as a camera would
      n += (now - due) / period;
      due = t0 + period * (n - 1);
    }
    std::string why;
    if (!make(n, bgra, why)) {
      running_ = false;
      if (h.gone) h.gone(why);
      break;
    }
    VideoFrame f;
    f.width = bgra.cols;
    f.height = bgra.rows;
    f.pixel_format = pixel_format();
    // The frame borrows bgra's pixels, which the next make call overwrites.
    f.data = bgra.data;
    f.stride = bgra.step;
    f.pts = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (h.frame) h.frame(f);
  }
}

}  // namespace lv::capture
