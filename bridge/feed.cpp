// The virtual-camera feed from frames.bin. Until it runs, the status reports
// no feed: not connected, 0 fps, no frame yet.
#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::bridge {

std::optional<FeedStats> feed_stats() {
  return std::nullopt;
}

void feed_start(const std::string&) {}

}  // namespace lv::bridge

extern "C" __attribute__((visibility("default"))) void lv_bridge_start(const char* frames_path) {
  lv::bridge::feed_start(frames_path ? frames_path : "");
}
