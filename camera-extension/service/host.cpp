/*
 * Gives the service its clock and timers on the PipeWire loop. MonotonicClock reads
 * CLOCK_MONOTONIC. Each repeating timer is a LoopTimer that owns a loop timer source until it is
 * cancelled or destroyed. One-shot timers from after() stay in once_ until a later after() call or
 * the destructor frees them. All of it must run on the loop's thread.
 */
#include "camera-extension/service/host.hpp"

#include <time.h>

namespace lv::camera::host {

namespace {

timespec to_timespec(int64_t ns) {
  // A zero timespec disarms a loop timer, so a delay or interval of zero or less becomes 1 ns and
  // fires at once.
  if (ns <= 0) return {0, 1};  // zero would disarm the timer
  return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

class LoopTimer : public Timer {
 public:
  LoopTimer(pw_loop* loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {
    source_ = pw_loop_add_timer(loop_, &LoopTimer::fire, this);
  }
  ~LoopTimer() override { cancel(); }
  void arm(int64_t first_ns, int64_t interval_ns) {
    if (!source_) return;
    timespec value = to_timespec(first_ns), interval = to_timespec(interval_ns);
    pw_loop_update_timer(loop_, source_, &value, &interval, false);
  }
  void cancel() override {
    if (source_) pw_loop_destroy_source(loop_, source_);
    source_ = nullptr;
  }

 private:
  static void fire(void* data, uint64_t) {
    auto* self = static_cast<LoopTimer*>(data);
    // After cancel() source_ is null, so a dispatch that was already pending does not run the
    // handler.
    if (self->source_) self->fn_();
  }
  pw_loop* loop_;
  spa_source* source_ = nullptr;
  std::function<void()> fn_;
};

}  // namespace

int64_t MonotonicClock::now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

LoopTimers::~LoopTimers() {
  for (auto& o : once_)
    if (o->source) pw_loop_destroy_source(loop_, o->source);
}

std::unique_ptr<Timer> LoopTimers::repeating(int64_t interval_ns, int64_t,
                                             std::function<void()> handler) {
  // timerfd timers keep their period strictly; the kernel's slack is far
  // below the leeway asked for.
  auto t = std::make_unique<LoopTimer>(loop_, std::move(handler));
  // A first delay of 0 is clamped to 1 ns, then the timer repeats every interval_ns. The leeway
  // argument is unused.
  t->arm(0, interval_ns);
  return t;
}

void LoopTimers::fire_once(void* data, uint64_t) {
  auto* o = static_cast<OneShot*>(data);
  if (o->fired) return;
  o->fired = true;
  // fired is set first and the handler is moved out before it runs, so a repeat dispatch does
  // nothing and fn is left empty.
  auto fn = std::move(o->fn);
  fn();
}

void LoopTimers::after(int64_t delay_ns, std::function<void()> handler) {
  // Timers that have fired are freed here, never inside their own callback.
  for (auto it = once_.begin(); it != once_.end();) {
    if ((*it)->fired) {
      pw_loop_destroy_source(loop_, (*it)->source);
      it = once_.erase(it);
    } else {
      ++it;
    }
  }
  auto o = std::make_unique<OneShot>();
  o->fn = std::move(handler);
  o->source = pw_loop_add_timer(loop_, &LoopTimers::fire_once, o.get());
  // If the loop cannot add the timer, the handler is dropped and never runs.
  if (!o->source) return;
  timespec value = to_timespec(delay_ns);
  pw_loop_update_timer(loop_, o->source, &value, nullptr, false);
  once_.push_back(std::move(o));
}

}  // namespace lv::camera::host
