// The C entry points of capture and status, and the status objects.
#include "bridge/bridge.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bridge/appinfo/appinfo.hpp"
#include "bridge/capture/capture.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::bridge {

namespace {

// since and since_frame are clamped to 1,000,000 seconds, so their 1e9 defaults show as 1e6.
constexpr double kMaxSeconds = 1'000'000;
constexpr int32_t kAuthorized = 3;  // camera permission is granted on Linux

}  // namespace

// strdup allocates with malloc, which is why lv_free releases with std::free. The C caller owns
// the text.
char* heap_text(const std::string& text) {
  return ::strdup(text.c_str());
}

// An exception from dumps becomes "{}", so the C entry points built on this return a text rather
// than throwing.
std::string to_json(const pyjson::Value& v) {
  try {
    pyjson::DumpOptions opt = pyjson::compact();
    opt.sort_keys = true;
    return pyjson::dumps(v, opt);
  } catch (const std::exception&) {
    return "{}";
  }
}

// With no feed, the FeedStats defaults apply: not connected, 0 fps, since_frame 1e9. With no
// current capture, lost stays true, since is 1e9, frames is 0, and size and device are empty;
// after a stop the integration test sees "capture" as "".
pyjson::Value system_status() {
  using pyjson::Value;
  FeedStats feed = feed_stats().value_or(FeedStats{});

  bool lost = true;
  double since = 1e9;
  int64_t frames = 0;
  std::string size, device;
  if (auto cap = capture::current_capture()) {
    auto st = cap->webcam_status();
    lost = st.lost;
    since = st.since;
    auto got = cap->got();
    frames = got.frames;
    size = got.size;
    device = cap->device_name();
  }
  InstallerState inst = installer_state();

  pyjson::Array log;
  for (const std::string& line : capture::capture_log()) log.emplace_back(line);

  // camera_state is "enabled" while the feed is connected, otherwise the installer's state.
  // camera_restart is true only when the feed is not connected and the installer has a restart
  // pending.
  return Value::object({
      {"camera_state", feed.connected ? std::string("enabled") : inst.state},
      {"camera_message", inst.message},
      {"camera_connected", feed.connected},
      {"lang", appinfo::prefers_russian() ? "ru" : "en"},
      {"camera_restart", !feed.connected && inst.pending_restart},
      {"fps", feed.fps},
      {"since_frame", std::min(feed.since_frame, kMaxSeconds)},
      {"capture", device},
      {"webcam_since", std::min(since, kMaxSeconds)},
      {"webcam_lost", lost},
      {"webcam_frames", static_cast<long long>(frames)},
      {"webcam_size", size},
      {"capture_log", Value(std::move(log))},
      {"camera_auth", lv_camera_auth()},
      {"bundle", appinfo::get().bundle_path},
  });
}

// Copies the capture layer's camera names and 60 fps names into JSON arrays beside the default
// name.
pyjson::Value camera_list(capture::Backend& backend) {
  using pyjson::Value;
  capture::CameraList list = capture::camera_list(backend);
  pyjson::Array cams, fps60;
  for (auto& n : list.cameras) cams.emplace_back(n);
  for (auto& n : list.fps60) fps60.emplace_back(n);
  return Value::object({{"cameras", Value(std::move(cams))},
                        {"default", list.default_name},
                        {"fps60", Value(std::move(fps60))}});
}

}  // namespace lv::bridge

using namespace lv;

extern "C" {

// Releases texts made by heap_text, as returned by lv_cameras_json and lv_status_json.
__attribute__((visibility("default"))) void lv_free(char* text) {
  std::free(text);
}

__attribute__((visibility("default"))) int32_t lv_camera_auth(void) {
  return bridge::kAuthorized;
}

// Nothing to ask: the permission is already granted.
__attribute__((visibility("default"))) void lv_camera_request(void) {}

// Gets a backend on each call. The returned text must be passed to lv_free.
__attribute__((visibility("default"))) char* lv_cameras_json(void) {
  auto backend = capture::backend();
  return bridge::heap_text(bridge::to_json(bridge::camera_list(*backend)));
}

// Null pointers become empty strings. The integration test passes an empty name with one device
// listed, and that device starts.
__attribute__((visibility("default"))) bool lv_capture_start(const char* name, const char* path,
                                                             int32_t fps) {
  return capture::capture_start(name ? name : "", path ? path : "", fps);
}

__attribute__((visibility("default"))) void lv_capture_stop(void) {
  capture::capture_stop();
}

// Builds a fresh status on every call; the caller frees the text with lv_free.
__attribute__((visibility("default"))) char* lv_status_json(void) {
  return bridge::heap_text(bridge::to_json(bridge::system_status()));
}

}  // extern "C"
