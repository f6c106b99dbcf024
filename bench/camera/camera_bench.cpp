// The virtual camera's speed. Not a test: figures depend on the machine.
//
// 1. Conversion of one 1920 × 1080 BGRA picture on one core into each format
//    the camera offers (libyuv, as the service does) against one memcpy of
//    the BGRA picture and against swscale doing the same conversion (one
//    thread, default flags); interleaved, three runs, median and spread.
//    Goal: at most 1.5 ms per picture for each format.
// 2. End to end on a private PipeWire, the whole set-up (PipeWire, service,
//    feed, writer, client) pinned to two of the process's processors: the
//    bridge feeds 300 numbered pictures at 30 fps and a pipewiresrc client
//    asking for exactly one format reads them. Each format runs idle and with
//    one thread spinning on the same two processors, interleaved, three runs;
//    per format and setting the distinct pictures received (by the number
//    drawn into their pixels) against those written (goal with the spinning
//    thread: at least 0.98), publish-to-arrival latency and the service's CPU
//    time per picture.
#include <sched.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "bench/stats.hpp"
#include "bridge/feed.hpp"
#include "bridge/framefile/framefile.hpp"
#include "camera-extension/device.hpp"
#include "camera-extension/protocol.hpp"
#include "camera-extension/service/convert.hpp"
#include "camera-extension/service/testing/pictures.hpp"
#include "support/process.hpp"
#include "tests/testing/pipewire_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace camera = lv::camera;
namespace host = lv::camera::host;
using host::PixelFormat;

namespace {

constexpr int kRuns = 3;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string load_line() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  unsigned long utime = 0, stime = 0;
  std::sscanf(all.c_str() + all.rfind(')') + 2,
              "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// ---- 1. conversion on one core ----

AVPixelFormat av_format(PixelFormat f) {
  switch (f) {
    case PixelFormat::kI420:
      return AV_PIX_FMT_YUV420P;
    case PixelFormat::kNV12:
      return AV_PIX_FMT_NV12;
    case PixelFormat::kYUY2:
      return AV_PIX_FMT_YUYV422;
    default:
      return AV_PIX_FMT_BGRA;
  }
}

struct Method {
  std::string name;
  std::function<void()> run;
  std::vector<double> run_ms;  // mean per picture, one per run
};

void conversion_bench() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const int cores = CPU_COUNT(&set);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  sched_setaffinity(0, sizeof one, &one);
  std::printf("conversion of one 1920x1080 BGRA picture, pinned to cpu %d of %d allowed; load %s\n",
              first, cores, load_line().c_str());

  const camera::Image pic = host::testing::block_picture(5, 8);
  std::vector<uint8_t> out(pic.bytes.size());
  std::vector<Method> methods;
  methods.push_back(
      {"memcpy BGRA", [&] { std::memcpy(out.data(), pic.bytes.data(), out.size()); }, {}});
  std::vector<SwsContext*> contexts;
  for (PixelFormat f : {PixelFormat::kI420, PixelFormat::kNV12, PixelFormat::kYUY2}) {
    methods.push_back({std::string("libyuv ") + host::format_name(f),
                       [&, f] { host::convert_picture(pic.view(), f, out.data(), out.size()); },
                       {}});
    // Default flags as ffmpeg's scale filter has them (bicubic); one thread.
    SwsContext* sws =
        sws_getContext(camera::kWidth, camera::kHeight, AV_PIX_FMT_BGRA, camera::kWidth,
                       camera::kHeight, av_format(f), SWS_BICUBIC, nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU601), 1,
                             sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
    contexts.push_back(sws);
    methods.push_back({std::string("swscale ") + host::format_name(f),
                       [&, f, sws] {
                         const host::FrameLayout l =
                             host::frame_layout(f, camera::kWidth, camera::kHeight);
                         const size_t luma = size_t(camera::kWidth) * camera::kHeight;
                         uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
                         int strides[4] = {int(l.stride), 0, 0, 0};
                         if (f == PixelFormat::kI420) {
                           planes[1] = out.data() + luma, planes[2] = planes[1] + luma / 4;
                           strides[1] = strides[2] = camera::kWidth / 2;
                         } else if (f == PixelFormat::kNV12) {
                           planes[1] = out.data() + luma;
                           strides[1] = camera::kWidth;
                         }
                         const uint8_t* src[4] = {pic.bytes.data(), nullptr, nullptr, nullptr};
                         const int src_stride[4] = {int(pic.stride), 0, 0, 0};
                         sws_scale(sws, src, src_stride, 0, camera::kHeight, planes, strides);
                       },
                       {}});
  }
  constexpr int kPerRun = 60;
  for (auto& m : methods) m.run();  // warm caches and tables
  for (int r = 0; r < kRuns; ++r) {
    std::vector<int64_t> total(methods.size(), 0);
    for (int i = 0; i < kPerRun; ++i)
      for (size_t k = 0; k < methods.size(); ++k) {
        const int64_t t0 = now_ns();
        methods[k].run();
        total[k] += now_ns() - t0;
      }
    for (size_t k = 0; k < methods.size(); ++k)
      methods[k].run_ms.push_back(double(total[k]) / kPerRun / 1e6);
  }
  const double copy = lv::bench::median(methods[0].run_ms);
  for (const auto& m : methods) {
    const auto [lo, hi] = std::minmax_element(m.run_ms.begin(), m.run_ms.end());
    std::printf("  %-14s %6.3f ms per picture (runs %.3f..%.3f), %5.2f x memcpy%s\n",
                m.name.c_str(), lv::bench::median(m.run_ms), *lo, *hi,
                lv::bench::median(m.run_ms) / copy,
                m.name.rfind("libyuv", 0) == 0
                    ? (lv::bench::median(m.run_ms) <= 1.5 ? "  goal <= 1.5 ms: met"
                                                          : "  goal <= 1.5 ms: MISSED")
                    : "");
  }
  for (SwsContext* c : contexts) sws_freeContext(c);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- 2. delivered rate end to end ----

// Picture n carries n in ten black or white 64 × 64 squares along its top.
constexpr int kBits = 10, kSquare = 64;
void draw_number(cv::Mat& m, int n) {
  m.setTo(cv::Scalar(90, 120, 150));
  for (int b = 0; b < kBits; ++b)
    m(cv::Rect(b * kSquare, 0, kSquare, kSquare)).setTo(cv::Scalar::all((n >> b) & 1 ? 255 : 0));
}
// The brightness at (x, y): G of BGRA, else Y.
int brightness(PixelFormat f, const uint8_t* d, int x, int y) {
  switch (f) {
    case PixelFormat::kBGRA:
      return d[size_t(y) * camera::kStride + size_t(x) * 4 + 1];
    case PixelFormat::kYUY2:
      return d[size_t(y) * camera::kWidth * 2 + size_t(x) * 2];
    default:
      return d[size_t(y) * camera::kWidth + size_t(x)];
  }
}
// -1 for a picture that is not numbered (the placeholder).
int read_number(PixelFormat f, const uint8_t* d) {
  if (brightness(f, d, camera::kWidth / 2, camera::kHeight / 2) < 60) return -1;
  int n = 0;
  for (int b = 0; b < kBits; ++b)
    if (brightness(f, d, b * kSquare + kSquare / 2, kSquare / 2) > 128) n |= 1 << b;
  return n;
}

struct Delivery {
  double ratio = 0;  // delivered / fed
  double p50 = 0, p95 = 0;
  double cpu_ms = 0;    // service CPU per delivered picture
  int64_t taken = 0;    // pictures the service's sink took from the feed
  std::string missing;  // the numbers not received, as ranges
};

Delivery deliver(PixelFormat f, pid_t service, const fs::path& dir, int fps, int frames) {
  const char* name = f == PixelFormat::kYUY2 ? "YUY2" : host::format_name(f);
  lv::process::Options gst;
  gst.argv = {"gst-launch-1.0",
              "-q",
              "pipewiresrc",
              "target-object=lumivarn-camera",
              "!",
              std::string("video/x-raw,format=") + name +
                  ",width=1920,height=1080,framerate=" + std::to_string(fps) + "/1",
              "!",
              "fdsink",
              "fd=1",
              "sync=false"};
  gst.out = lv::process::Stdio::Pipe;
  gst.err = lv::process::Stdio::Null;
  auto client = lv::process::spawn(gst);
  std::mutex mu;
  std::map<int, int64_t> arrived;
  const size_t bytes = host::frame_layout(f, camera::kWidth, camera::kHeight).bytes;
  std::thread reader([&] {
    std::vector<uint8_t> frame(bytes);
    for (;;) {
      size_t got = 0;
      while (got < frame.size()) {
        size_t n = client.read_out(reinterpret_cast<char*>(frame.data()) + got, frame.size() - got);
        if (n == 0) return;
        got += n;
      }
      const int64_t t = now_ns();
      const int n = read_number(f, frame.data());
      std::lock_guard lk(mu);
      if (n > 0) arrived.emplace(n, t);
    }
  });
  std::this_thread::sleep_for(1500ms);  // the client has linked

  const std::string frames_path = (dir / "frames.bin").string();
  fs::remove(frames_path);
  lv::bridge::Bridge feed(frames_path, camera::wire::socket_path());
  feed.start();
  std::map<int, int64_t> published;
  double cpu0 = 0, cpu1 = 0;
  {
    lv::framefile::FrameFileWriter writer(frames_path, camera::kWidth, camera::kHeight);
    cv::Mat pic(camera::kHeight, camera::kWidth, CV_8UC3);
    draw_number(pic, 0);
    writer.put(pic, 0.0);
    std::this_thread::sleep_for(2500ms);  // the feed has connected
    cpu0 = cpu_seconds(service);
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; n <= frames; ++n) {
      draw_number(pic, n);
      writer.put(pic, 0.0);
      published[n] = now_ns();
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    cpu1 = cpu_seconds(service);
  }
  const int64_t taken = feed.stats().delivered;
  client.kill(SIGKILL);
  reader.join();
  client.wait();

  Delivery d;
  std::vector<double> lat;
  for (auto& [n, t] : arrived)
    if (published.count(n)) lat.push_back(double(t - published[n]) / (1e9 / fps));
  d.ratio = double(lat.size()) / frames;
  d.p50 = lv::bench::percentile(lat, 50);
  d.p95 = lv::bench::percentile(lat, 95);
  d.cpu_ms = lat.empty() ? 0 : (cpu1 - cpu0) * 1e3 / double(lat.size());
  d.taken = taken;
  for (int n = 1; n <= frames; ++n) {
    if (arrived.count(n)) continue;
    int end = n;
    while (end < frames && !arrived.count(end + 1)) ++end;
    d.missing += (d.missing.empty() ? "" : ",") + std::to_string(n) +
                 (end > n ? "-" + std::to_string(end) : "");
    n = end;
  }
  return d;
}

// A thread that keeps one processor busy until it goes.
class Spinner {
 public:
  Spinner()
      : thread_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~Spinner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int delivery_bench() {
  constexpr int kFps = 30, kFrames = 300;
  constexpr size_t kCores = 2;
  // Pinned before anything starts: PipeWire, the service, the client and
  // this process's threads all inherit the two processors.
  const std::vector<int> allowed = lv::bench::allowed_cpus();
  std::string pinned = "all " + std::to_string(allowed.size());
  if (allowed.size() >= kCores) {
    cpu_set_t two;
    CPU_ZERO(&two);
    pinned.clear();
    for (size_t i = 0; i < kCores; ++i) {
      CPU_SET(allowed[i], &two);
      pinned += (i ? "," : "") + std::to_string(allowed[i]);
    }
    sched_setaffinity(0, sizeof two, &two);
  }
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

  std::printf(
      "\ndelivery of %d numbered pictures fed at %d fps to one client per format, whole set-up "
      "pinned to cpus %s of %zu allowed (affinity), idle and with one spinning thread; %s\n",
      kFrames, kFps, pinned.c_str(), allowed.size(), lv::bench::machine().c_str());
  const char* settings[] = {"idle", "one spinning thread"};
  std::map<std::pair<PixelFormat, int>, std::vector<Delivery>> runs;
  for (int r = 0; r < kRuns; ++r) {
    for (PixelFormat f : host::kPixelFormats)
      for (int s = 0; s < 2; ++s) {
        std::optional<Spinner> spin;
        if (s == 1) spin.emplace();
        const Delivery d = deliver(f, service.pid(), dir, kFps, kFrames);
        spin.reset();
        runs[{f, s}].push_back(d);
        std::printf("  run %d %s, %s: received %.3f (sink took %lld, missing %s); load %s\n", r + 1,
                    host::format_name(f), settings[s], d.ratio, static_cast<long long>(d.taken),
                    d.missing.empty() ? "none" : d.missing.c_str(), lv::bench::load().c_str());
        std::fflush(stdout);
        // The node goes back to no format once its last consumer has left.
        std::this_thread::sleep_for(1s);
      }
  }
  for (PixelFormat f : host::kPixelFormats)
    for (int s = 0; s < 2; ++s) {
      std::vector<double> ratio, p50, p95, cpu;
      for (const Delivery& d : runs[{f, s}]) {
        ratio.push_back(d.ratio), p50.push_back(d.p50), p95.push_back(d.p95),
            cpu.push_back(d.cpu_ms);
      }
      const double mid = lv::bench::median(ratio);
      std::printf(
          "  %s, %s: received/written %s%s, latency p50 %.2f p95 %.2f frame intervals, service "
          "CPU %.2f ms per picture\n",
          host::format_name(f), settings[s], lv::bench::spread(ratio, "%.3f").c_str(),
          s == 1 ? (mid >= 0.98 ? " (goal >= 0.98: met)" : " (goal >= 0.98: MISSED)") : "",
          lv::bench::median(p50), lv::bench::median(p95), lv::bench::median(cpu));
    }
  std::printf("%s\n", lv::bench::machine().c_str());
  service.kill(SIGTERM);
  service.wait();
  session.stop();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  conversion_bench();
  return delivery_bench();
}
