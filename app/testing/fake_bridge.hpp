// A stand-in bridge for core tests: records the calls and answers with
// whatever the test set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/src/platform/bridge_port.hpp"

namespace lv::app::testing {

// Every member takes mu_, so a test can set answers and read calls() from a thread other than the
// one calling the port.
class FakeBridge final : public BridgePort {
 public:
  // Records camera, path and fps as one entry and answers with the last set_capture_ok value,
  // which is true until set.
  bool capture_start(const std::string& camera, const std::string& path, int32_t fps) override {
    std::lock_guard lock(mu_);
    calls_.push_back("capture_start " + camera + " " + path + " " + std::to_string(fps));
    return capture_ok_;
  }
  void capture_stop() override { record("capture_stop"); }
  pyjson::Value status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  pyjson::Value cameras() override {
    std::lock_guard lock(mu_);
    return cameras_;
  }
  pyjson::Value update_status() override {
    std::lock_guard lock(mu_);
    return update_;
  }
  // These four only leave their name in calls().
  void camera_request() override { record("camera_request"); }
  void install_camera() override { record("install_camera"); }
  void open_camera_settings() override { record("open_camera_settings"); }
  void update_install() override { record("update_install"); }

  void set_capture_ok(bool ok) {
    std::lock_guard lock(mu_);
    capture_ok_ = ok;
  }
  void set_status(pyjson::Value v) {
    std::lock_guard lock(mu_);
    status_ = std::move(v);
  }
  void set_cameras(pyjson::Value v) {
    std::lock_guard lock(mu_);
    cameras_ = std::move(v);
  }
  void set_update(pyjson::Value v) {
    std::lock_guard lock(mu_);
    update_ = std::move(v);
  }
  // Returns a copy, so the caller can read it while new calls keep arriving.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  // It is mutable so that the const calls() can lock it.
  mutable std::mutex mu_;
  bool capture_ok_ = true;
  // Until set_status is called, status() gives this capture named Cam with lang en.
  pyjson::Value status_ = pyjson::loads(
      R"({"capture": "Cam", "webcam_lost": false, "webcam_since": 0.1, "lang": "en"})");
  // These stay default Values until set_cameras or set_update is called.
  pyjson::Value cameras_;
  pyjson::Value update_;
  std::vector<std::string> calls_;
};

}  // namespace lv::app::testing
