// The virtual camera's speed, end to end on a private PipeWire:
//  - latency from a frame's publication in frames.bin (1920 × 1080 at 60 fps)
//    to its arrival at a pipewiresrc client, p50 and p95 in frame intervals
//    (goal: p95 at most 1.0);
//  - the camera service's CPU time per forwarded frame against one memcpy of
//    a frame (goal: at most 3 ×).
// Not a test: figures depend on the machine.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "bench/stats.hpp"
#include "bridge/feed.hpp"
#include "bridge/framefile/framefile.hpp"
#include "camera-extension/device.hpp"
#include "camera-extension/protocol.hpp"
#include "support/process.hpp"
#include "tests/testing/pipewire_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace camera = lv::camera;

namespace {

constexpr int kFps = 60;
constexpr int kFrames = 360;  // six seconds

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  unsigned long utime = 0, stime = 0;
  std::sscanf(all.c_str() + all.rfind(')') + 2,
              "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double memcpy_seconds() {
  std::vector<uint8_t> a(camera::kFrameBytes, 1), b(camera::kFrameBytes, 2);
  std::memcpy(b.data(), a.data(), a.size());
  const int n = 50;
  const int64_t t0 = now_ns();
  for (int i = 0; i < n; ++i) {
    a[i] = uint8_t(i);
    std::memcpy(b.data(), a.data(), a.size());
  }
  const int64_t t1 = now_ns();
  volatile uint8_t keep = b[7];
  (void)keep;
  return double(t1 - t0) / n / 1e9;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("lv_camera_bench_" + std::to_string(getpid()));
  lv::testing::PipeWireSession session(dir / "pw");
  if (!session.ready()) {
    std::fprintf(stderr, "private PipeWire did not come up\n");
    return 1;
  }
  lv::process::Options svc_opt;
  svc_opt.argv = {LV_BINARY_DIR "/camera-extension/service/lumivarn-camera-service"};
  auto service = lv::process::spawn(svc_opt);
  for (int i = 0; i < 200 && !camera::wire::SinkLink::open(camera::wire::socket_path()); ++i)
    std::this_thread::sleep_for(20ms);

  // The client: pipewiresrc at 60 fps, frames read whole from its output.
  lv::process::Options gst;
  gst.argv = {"gst-launch-1.0",
              "-q",
              "pipewiresrc",
              "target-object=lumivarn-camera",
              "!",
              "video/x-raw,format=BGRA,width=1920,height=1080,framerate=60/1",
              "!",
              "fdsink",
              "fd=1",
              "sync=false"};
  gst.out = lv::process::Stdio::Pipe;
  auto client = lv::process::spawn(gst);
  std::mutex mu;
  std::map<int, int64_t> arrived;
  std::thread reader([&] {
    std::vector<uint8_t> frame(camera::kFrameBytes);
    for (;;) {
      size_t got = 0;
      while (got < frame.size()) {
        size_t n = client.read_out(reinterpret_cast<char*>(frame.data()) + got, frame.size() - got);
        if (n == 0) return;
        got += n;
      }
      const int64_t t = now_ns();
      // Frame n carries n in its first pixel (B, G) and 200 in R.
      if (frame[2] != 200) continue;
      std::lock_guard lk(mu);
      arrived.emplace(frame[0] | (frame[1] << 8), t);
    }
  });
  std::this_thread::sleep_for(1s);

  const std::string frames_path = (dir / "frames.bin").string();
  lv::bridge::Bridge feed(frames_path, camera::wire::socket_path());
  feed.start();
  std::map<int, int64_t> published;
  {
    lv::framefile::FrameFileWriter writer(frames_path, camera::kWidth, camera::kHeight);
    cv::Mat pic(camera::kHeight, camera::kWidth, CV_8UC3);
    std::this_thread::sleep_for(2500ms);  // the feed has connected
    const double cpu0 = cpu_seconds(service.pid());
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; n <= kFrames; ++n) {
      pic.setTo(cv::Scalar((n * 37) & 255, 0, 0));
      pic.at<cv::Vec3b>(0, 0) = cv::Vec3b(uint8_t(n & 255), uint8_t(n >> 8), 200);
      writer.put(pic, 0.0);
      published[n] = now_ns();
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    const double cpu1 = cpu_seconds(service.pid());

    std::vector<double> lat;
    {
      std::lock_guard lk(mu);
      for (auto& [n, t] : arrived)
        if (published.count(n)) lat.push_back(double(t - published[n]) / (1e9 / kFps));
    }
    const double interval_ms = 1000.0 / kFps;
    const double copy = memcpy_seconds();
    std::printf("camera: %zu of %d frames published at %d fps reached the client\n", lat.size(),
                kFrames, kFps);
    if (!lat.empty()) {
      std::printf(
          "publish to arrival: p50 %.2f, p95 %.2f frame intervals (%.1f / %.1f ms; goal p95 <= "
          "1.0)\n",
          lv::bench::percentile(lat, 50), lv::bench::percentile(lat, 95),
          lv::bench::percentile(lat, 50) * interval_ms,
          lv::bench::percentile(lat, 95) * interval_ms);
      const double per_frame = (cpu1 - cpu0) / double(lat.size());
      std::printf("service CPU per frame %.3f ms, one memcpy %.3f ms: %.2f x (goal <= 3)\n",
                  per_frame * 1e3, copy * 1e3, per_frame / copy);
    }
  }
  client.kill(SIGKILL);
  reader.join();
  service.kill(SIGTERM);
  service.wait();
  session.stop();
  fs::remove_all(dir);
  return 0;
}
