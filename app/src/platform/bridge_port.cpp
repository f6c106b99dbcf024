/*
 * Wraps the lv_ functions linked into the executable behind BridgePort. Texts passed in lose their
 * NUL bytes, and texts returned are copied, freed with lv_free, and parsed into JSON (null when
 * anything fails). webcam_verdict turns a status object into "none", "silent" or "ok".
 */
#include "app/src/platform/bridge_port.hpp"

#include <cstring>

#include "app/src/engine/text.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::app {

// A NUL would end the C string early; e.g. "a\0b\0" becomes "ab".
std::string to_c_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

pyjson::Value take_bridge_json(char* text) {
  if (!text) return nullptr;
  // The length comes from strlen, and the copy is made before lv_free so the parse never reads
  // freed memory.
  const std::string copy = lossy_utf8(std::string_view(text, std::strlen(text)));
  lv_free(text);
  try {
    // Duplicate keys are accepted and NaN is refused; empty, invalid or NaN-bearing texts all
    // yield null.
    return pyjson::loads(copy, {.refuse_duplicate_keys = false, .allow_nan = false});
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Checked in order: a missing, non-string or empty capture name, or webcam_lost true, gives
// "none". Only a numeric webcam_since strictly above 5.0 gives "silent", so exactly 5 is still
// "ok".
std::string webcam_verdict(const pyjson::Value& s) {
  if (!s.is_object()) return "none";
  const pyjson::Value* capture = s.find("capture");
  if (!capture || !capture->is_string() || capture->as_string().empty()) return "none";
  const pyjson::Value* lost = s.find("webcam_lost");
  if (lost && lost->is_bool() && lost->as_bool()) return "none";
  const pyjson::Value* since = s.find("webcam_since");
  if (since && since->is_number() && since->as_double() > 5.0) return "silent";
  return "ok";
}

bool LinkedBridge::capture_start(const std::string& camera, const std::string& camera_path,
                                 int32_t fps) {
  const std::string name = to_c_string(camera);
  const std::string path = to_c_string(camera_path);
  return lv_capture_start(name.c_str(), path.c_str(), fps);
}
void LinkedBridge::capture_stop() {
  lv_capture_stop();
}
pyjson::Value LinkedBridge::status() {
  return take_bridge_json(lv_status_json());
}
pyjson::Value LinkedBridge::cameras() {
  return take_bridge_json(lv_cameras_json());
}
pyjson::Value LinkedBridge::update_status() {
  return take_bridge_json(lv_update_status());
}
void LinkedBridge::camera_request() {
  lv_camera_request();
}
void LinkedBridge::install_camera() {
  lv_install_camera();
}
void LinkedBridge::open_camera_settings() {
  lv_open_camera_settings();
}
void LinkedBridge::update_install() {
  lv_update_install();
}

}  // namespace lv::app
