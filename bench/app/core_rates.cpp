// What the core adds on the page's two busy paths, against a stand-in engine
// server (the engine's main program is not built yet):
//  - `state` through the dispatcher vs a bare "/status" request: latency
//    percentiles and the p95 ratio (goal <= 1.3);
//  - `frame` pictures per second vs the engine's preview rate (goal >= 0.98).
// The stand-in answers "/status" with a full EngineStatus and makes a preview
// picture (a 960-pixel-wide JPEG) 30 times a second, long-polled as the engine does.
//
//   app_core_rates [state-calls=2000] [frame-seconds=5]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "app/src/main/dispatcher.hpp"
#include "app/testing/fake_engine.hpp"
#include "engine/proto/feedhost/test_context.hpp"

using namespace lv::app;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The real bridge's status texts; a capture that always starts.
class BenchBridge final : public BridgePort {
 public:
  bool capture_start(const std::string&, const std::string&, int32_t) override { return true; }
  void capture_stop() override {}
  lv::pyjson::Value status() override { return real_.status(); }
  lv::pyjson::Value cameras() override { return real_.cameras(); }
  lv::pyjson::Value update_status() override { return real_.update_status(); }
  void camera_request() override {}
  void install_camera() override {}
  void open_camera_settings() override {}
  void update_install() override {}

 private:
  LinkedBridge real_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const int frame_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  const std::string status = lv::pyjson::dumps(lv::feedhost::TestEngineContext::sample_status());
  cv::Mat picture(540, 960, CV_8UC3);
  cv::randu(picture, 0, 255);
  cv::GaussianBlur(picture, picture, cv::Size(0, 0), 2);
  std::vector<uchar> jpeg_buf;
  cv::imencode(".jpg", picture, jpeg_buf, {cv::IMWRITE_JPEG_QUALITY, 85});
  const std::string jpeg(jpeg_buf.begin(), jpeg_buf.end());
  const auto t0 = Clock::now();
  const auto period = std::chrono::microseconds(33333);
  auto seq_now = [&] { return static_cast<uint64_t>((Clock::now() - t0) / period) + 1; };

  testing::FakeEngine engine([&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.path == "/status") return testing::FakeEngine::ok(status);
    if (r.path.starts_with("/frame_small?after=")) {
      const uint64_t after = std::stoull(r.path.substr(19));
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      while (seq_now() <= after && Clock::now() < deadline)
        std::this_thread::sleep_until(t0 + period * static_cast<int64_t>(after));
      return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
             std::to_string(jpeg.size()) + "\r\nX-Seq: " + std::to_string(seq_now()) + "\r\n\r\n" +
             jpeg;
    }
    return testing::FakeEngine::ok("ok");
  });

  const fs::path dir = fs::temp_directory_path() / ("app_core_rates_" + std::to_string(::getpid()));
  fs::create_directories(dir / "root/proto");
  {
    std::ofstream exe(dir / "root/proto/feedhost");
    exe << "#!/bin/sh\nexec sleep 600\n";
  }
  fs::permissions(dir / "root/proto/feedhost", fs::perms::owner_all);
  ::setenv("LUMIVARN_ROOT", (dir / "root").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  BenchBridge bridge;
  Core::Options opt;
  opt.settings_folder = (dir / "settings").string();
  opt.port = engine.port();
  Core core(bridge, opt);
  Dispatcher dispatcher(core);
  dispatcher.call("start_engine");

  std::vector<double> bare, state;
  for (int i = 0; i < calls; ++i) {
    auto a = Clock::now();
    engine_get(core.link()->peer(), "/status", 0.4);
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    a = Clock::now();
    const Reply r = dispatcher.call("state");
    state.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (i == 0 && !r.value.at("engine_running").as_bool()) std::fprintf(stderr, "no engine\n");
  }
  std::printf("state via dispatcher: p50 %.3f ms  p95 %.3f ms\n", percentile(state, 0.5),
              percentile(state, 0.95));
  std::printf("bare /status:         p50 %.3f ms  p95 %.3f ms\n", percentile(bare, 0.5),
              percentile(bare, 0.95));
  std::printf("p95 ratio state / bare: %.3f (goal <= 1.3)\n",
              percentile(state, 0.95) / percentile(bare, 0.95));

  // The page's preview loop: ask again as soon as the previous call resolved.
  uint64_t after = 0, frames = 0;
  const auto f0 = Clock::now();
  const uint64_t seq0 = seq_now();
  while (Clock::now() - f0 < std::chrono::seconds(frame_seconds)) {
    const Reply r = dispatcher.call("frame", "{\"after\": " + std::to_string(after) + "}");
    if (r.bytes.size() <= 8) continue;
    uint64_t seq = 0;
    for (int i = 7; i >= 0; --i)
      seq = (seq << 8) | static_cast<unsigned char>(r.bytes[static_cast<size_t>(i)]);
    if (seq > after) ++frames;
    after = seq;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - f0).count();
  const double made = static_cast<double>(seq_now() - seq0) / secs;
  const double got = static_cast<double>(frames) / secs;
  std::printf("frame: %.2f pictures/s relayed, engine made %.2f/s; ratio %.3f (goal >= 0.98)\n",
              got, made, got / made);

  core.stop_engine_and_capture();
  fs::remove_all(dir);
  return 0;
}
