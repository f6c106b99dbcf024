// The core's side of the bridge: every lv_ call goes through this interface so
// that the commands can be tested with a stand-in bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/pyjson.hpp"

namespace lv::app {

class BridgePort {
 public:
  virtual ~BridgePort() = default;
  virtual bool capture_start(const std::string& camera, const std::string& camera_path,
                             int32_t fps) = 0;
  virtual void capture_stop() = 0;
  // SystemStatus, CameraList, UpdateStatus: JSON null when the bridge gave
  // nothing or no JSON.
  virtual pyjson::Value status() = 0;
  virtual pyjson::Value cameras() = 0;
  virtual pyjson::Value update_status() = 0;
  virtual void camera_request() = 0;
  virtual void install_camera() = 0;
  virtual void open_camera_settings() = 0;
  virtual void update_install() = 0;
};

// The bridge linked into this executable (lv_ functions).
class LinkedBridge final : public BridgePort {
 public:
  bool capture_start(const std::string& camera, const std::string& camera_path,
                     int32_t fps) override;
  void capture_stop() override;
  pyjson::Value status() override;
  pyjson::Value cameras() override;
  pyjson::Value update_status() override;
  void camera_request() override;
  void install_camera() override;
  void open_camera_settings() override;
  void update_install() override;
};

// The text's UTF-8 bytes without NUL characters (what lv_ functions take).
std::string to_c_string(std::string_view text);

// Copies a text an lv_ function returned (lossy UTF-8), releases it with
// lv_free exactly once, and parses it as one JSON value; null on any failure.
pyjson::Value take_bridge_json(char* text);

// "none", "silent" (no webcam frame for more than 5 s) or "ok".
std::string webcam_verdict(const pyjson::Value& system_status);

}  // namespace lv::app
