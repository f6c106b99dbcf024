// Test helper: a process that only runs the bridge's virtual-camera feed from
// the frames.bin it is given, and prints its feed status twice a second.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lv_camera_feeder FRAMES_BIN\n");
    return 2;
  }
  lv_bridge_start(argv[1]);
  for (;;) {
    auto s = lv::bridge::feed_stats().value_or(lv::bridge::FeedStats{});
    std::printf("connected %d fps %d\n", s.connected ? 1 : 0, s.fps);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}
