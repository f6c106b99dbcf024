// What the core adds on the page's two busy paths, against the real engine
// (`feedhost` with the stand-in models) on a described camera playing the
// synthetic person clip through the linked bridge:
//  - `state` through the dispatcher vs a bare "/status" request to the same
//    engine: latency percentiles and the p95 ratio (goal <= 1.3);
//  - `frame` pictures per second relayed vs the engine's preview rate, read
//    from the pictures' own sequence numbers (goal >= 0.98).
//
//   app_core_rates [state-calls=2000] [frame-seconds=10]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/src/main/dispatcher.hpp"
#include "bench/stats.hpp"
#include "tests/engine/engine_harness.hpp"

using namespace lv::app;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

uint64_t seq_of(const std::string& bytes) {
  uint64_t seq = 0;
  for (int i = 7; i >= 0; --i)
    seq = (seq << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return seq;
}

bool engine_ready(const lv::pyjson::Value& st) {
  const lv::pyjson::Value* fps = st.at("engine").find("camera_fps");
  return st.at("engine_running").as_bool() && fps && fps->is_number() && fps->as_double() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const int frame_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  const fs::path dir = fs::temp_directory_path() / ("app_core_rates_" + std::to_string(::getpid()));
  const lv::engine_test::Workspace w(dir, 150);
  std::ofstream(dir / "cameras.json")
      << R"({"cameras": [{"name": "Desk Camera", "video": ")" << w.clip.string() << R"("}]})";
  ::setenv("LUMIVARN_CAMERA_FILE", (dir / "cameras.json").c_str(), 1);
  ::setenv("LUMIVARN_ROOT", LV_ENGINE_ROOT, 1);
  ::setenv("LIVE_MODELS", w.models.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::unsetenv("LUMIVARN_TEST_VIDEO");

  LinkedBridge bridge;
  Core::Options opt;
  opt.settings_folder = (dir / "settings").string();
  opt.port = lv::engine_test::free_port();
  opt.reveal = [](const std::string&) { return true; };
  Core core(bridge, opt);
  Dispatcher dispatcher(core);
  dispatcher.call("start_engine");
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = engine_ready(dispatcher.call("state").value);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    std::fprintf(stderr, "the engine did not come up\n");
    return 1;
  }

  std::vector<double> bare, state;
  for (int i = 0; i < calls; ++i) {
    auto a = Clock::now();
    const bool answered = engine_get(core.link()->peer(), "/status", 0.4).has_value();
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    a = Clock::now();
    const Reply r = dispatcher.call("state");
    state.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (!answered || r.value.at("engine").as_object().empty()) {
      std::fprintf(stderr, "the engine stopped answering\n");
      return 1;
    }
  }
  std::printf("state via dispatcher: p50 %.3f ms  p95 %.3f ms\n", lv::bench::percentile(state, 50),
              lv::bench::percentile(state, 95));
  std::printf("bare /status:         p50 %.3f ms  p95 %.3f ms\n", lv::bench::percentile(bare, 50),
              lv::bench::percentile(bare, 95));
  std::printf("p95 ratio state / bare: %.3f (goal <= 1.3)\n",
              lv::bench::percentile(state, 95) / lv::bench::percentile(bare, 95));

  // The page's preview loop: ask again as soon as the previous call resolved.
  // The engine numbers every preview it makes, so a gap in the numbers is a
  // picture the relay missed.
  uint64_t after = 0, first = 0, relayed = 0;
  const auto f0 = Clock::now();
  while (Clock::now() - f0 < std::chrono::seconds(frame_seconds)) {
    const Reply r = dispatcher.call("frame", "{\"after\": " + std::to_string(after) + "}");
    if (r.bytes.size() <= 8) continue;
    const uint64_t seq = seq_of(r.bytes);
    if (first == 0) {
      first = seq;
    } else if (seq > after) {
      ++relayed;
    }
    after = seq;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - f0).count();
  const double made = static_cast<double>(after - first) / secs;
  const double got = static_cast<double>(relayed) / secs;
  std::printf("frame: %.2f pictures/s relayed, engine made %.2f/s; ratio %.3f (goal >= 0.98)\n",
              got, made, made > 0 ? got / made : 0.0);

  core.stop_engine_and_capture();
  fs::remove_all(dir);
  return 0;
}
