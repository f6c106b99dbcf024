// The bridge's state views for C++ callers and tests: the objects behind
// lv_status_json, lv_cameras_json and lv_update_status, before they are
// written as text.
#pragma once

#include <optional>
#include <string>

#include "bridge/capture/backend.hpp"
#include "support/pyjson.hpp"

namespace lv::bridge {

// Compact JSON with the members in ascending name order; "{}" when the value
// cannot be written.
std::string to_json(const pyjson::Value& v);

pyjson::Value system_status();
pyjson::Value camera_list(capture::Backend& backend);
pyjson::Value update_status();

// What the feed, the installer, the self-test and the updater report; each
// answers its starting state until it runs.
struct FeedStats {
  bool connected = false;
  int fps = 0;
  double since_frame = 1e9;
  int64_t delivered = 0;  // frames the sink took since the feed started
};
std::optional<FeedStats> feed_stats();  // nullopt while no feed runs
void feed_start(const std::string& frames_path);

struct InstallerState {
  std::string state = "unknown";
  std::string message;
  bool pending_restart = false;
};
InstallerState installer_state();

}  // namespace lv::bridge

namespace lv::bridge {

// A heap text for the C caller (strdup; released with lv_free).
char* heap_text(const std::string& text);

}  // namespace lv::bridge
