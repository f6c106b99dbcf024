// A session that makes its pictures itself at a steady rate on its own
// thread, dropping the frames it is late for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

#include "bridge/capture/backend.hpp"

namespace lv::capture {

class PacedSession : public Session {
 public:
  explicit PacedSession(DeviceInfo info) : info_(std::move(info)) {}
  ~PacedSession() override { stop(); }

  bool can_set_preset(const std::string& preset) const override;
  void set_preset(const std::string& preset) override { preset_ = preset; }
  std::string preset() const override { return preset_; }
  bool lock_for_configuration() override { return true; }
  void set_active_format(const Format& format, double fps) override {
    active_ = format;
    active_fps_ = fps;
  }
  void unlock_for_configuration() override {}
  void start(Handlers handlers) override;
  void stop() override;
  bool running() const override { return running_; }

 protected:
  struct Plan {
    int width = 0, height = 0;
    double fps = 30;
  };
  // Size and rate: the active format at its rate; else the preset's size at
  // the device's usual rate (at most 30); the "High" preset: the largest format.
  virtual Plan plan();
  // Frame n (from 1) into `bgra`; false with the reason when the device is gone.
  virtual bool make(int64_t n, cv::Mat& bgra, std::string& why) = 0;
  virtual uint32_t pixel_format() const { return kPixelBGRA; }

  const DeviceInfo info_;

 private:
  void run(Plan plan, Handlers handlers);

  std::string preset_ = kPresetHigh;
  std::optional<Format> active_;
  double active_fps_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> running_{false};
};

}  // namespace lv::capture
