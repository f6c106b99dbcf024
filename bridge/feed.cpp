// The virtual-camera feed from frames.bin into the camera service's sink.
#include "bridge/feed.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <opencv2/imgproc.hpp>

#include "bridge/lumivarn_bridge.h"
#include "camera-extension/device.hpp"

namespace lv::bridge {

namespace {

constexpr auto kTick = std::chrono::nanoseconds(1'000'000'000 / 120);
constexpr auto kRetry = std::chrono::seconds(2);

int64_t host_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<Bridge*> the_bridge{nullptr};

}  // namespace

std::optional<uint32_t> sink_stream_index(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].find("Input") != std::string::npos) return static_cast<uint32_t>(i);
  if (names.size() >= 2) return 1;
  return std::nullopt;
}

bool CameraSink::connect() {
  if (link_) return true;
  auto link = camera::wire::SinkLink::open(path_);
  if (!link || link->hello().device_uid != camera::kDeviceUid) return false;
  auto stream = sink_stream_index(link->hello().streams);
  if (!stream || !link->start(*stream)) return false;
  link_ = std::move(link);
  return true;
}

bool CameraSink::check() {
  if (link_ && !link_->poll()) link_.reset();
  return link_ != nullptr;
}

uint8_t* CameraSink::free_picture() {
  return link_ && !link_->busy() ? link_->pixels() : nullptr;
}

bool CameraSink::push() {
  if (!link_) return false;
  // Duration 1/30 s, presentation time now.
  if (link_->submit(++seq_, host_now_ns(), camera::kFrame30)) return true;
  link_.reset();
  return false;
}

Bridge::Bridge(std::string frames_path, std::string socket_path)
    : Bridge(std::move(frames_path), std::make_unique<CameraSink>(std::move(socket_path))) {}

Bridge::Bridge(std::string frames_path, std::unique_ptr<SinkPort> sink)
    : reader_(std::move(frames_path)), sink_(std::move(sink)) {}

Bridge::~Bridge() {
  {
    std::lock_guard lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Bridge::start() {
  if (timer_.joinable()) return;
  timer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lumivarn.bridge");
    auto next = Clock::now();
    std::unique_lock lk(stop_mu_);
    while (!stop_) {
      lk.unlock();
      tick();
      lk.lock();
      next += kTick;
      const auto now = Clock::now();
      if (next < now) next = now;  // a late tick is not made up for
      stop_cv_.wait_until(lk, next, [this] { return stop_; });
    }
  });
}

void Bridge::tick() {
  // A service that went away is noticed, and reached again by the 2 s rule.
  bool connected = sink_->check();
  const auto now = Clock::now();
  if (!connected && (!last_try_ || now - *last_try_ > kRetry)) {
    last_try_ = now;
    connected = sink_->connect();
  }
  {
    std::lock_guard lk(mu_);
    connected_ = connected;
  }

  // The newest frame goes straight into the shared picture when the sink can
  // take it. One that arrives while the sink is busy is read (and counted)
  // into a spare picture and kept, so the sink gets it as soon as it is free
  // unless a newer one came meanwhile.
  uint8_t* shared = sink_->free_picture();
  std::optional<uint64_t> got;
  bool delivered = false;
  if (shared) {
    cv::Mat target(camera::kHeight, camera::kWidth, CV_8UC4, shared, camera::kStride);
    cv::Mat picture = target;
    got = reader_.read(picture);
    const cv::Mat* from = got ? &picture : pending_ ? &scratch_ : nullptr;
    if (from) {
      if (from->data != shared) {  // kept, or another size: into the shared picture
        if (from->size() == target.size())
          from->copyTo(target);
        else
          cv::resize(*from, target, target.size(), 0, 0, cv::INTER_AREA);
      }
      pending_ = false;
      delivered = sink_->push();
    }
  } else {
    got = reader_.read(scratch_);
    if (got) pending_ = true;
  }
  if (!got && !delivered) return;

  std::lock_guard lk(mu_);
  if (delivered) ++delivered_;
  if (!got) return;
  times_.push_back(now);
  while (!times_.empty() && now - times_.front() > std::chrono::seconds(1)) times_.pop_front();
  last_frame_ = now;
}

FeedStats Bridge::stats() const {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  FeedStats s;
  s.connected = connected_;
  int n = 0;
  for (const auto& t : times_)
    if (now - t <= std::chrono::seconds(1)) ++n;
  s.fps = n;
  s.delivered = delivered_;
  if (last_frame_) s.since_frame = std::chrono::duration<double>(now - *last_frame_).count();
  return s;
}

std::optional<FeedStats> feed_stats() {
  Bridge* b = the_bridge.load(std::memory_order_acquire);
  if (!b) return std::nullopt;
  return b->stats();
}

void feed_start(const std::string& frames_path) {
  static std::mutex once;
  std::lock_guard lk(once);
  if (the_bridge.load()) return;
  // Kept for the rest of the process.
  auto* b = new Bridge(frames_path, camera::wire::socket_path());
  b->start();
  the_bridge.store(b, std::memory_order_release);
}

}  // namespace lv::bridge

extern "C" __attribute__((visibility("default"))) void lv_bridge_start(const char* frames_path) {
  lv::bridge::feed_start(frames_path ? frames_path : "");
}
