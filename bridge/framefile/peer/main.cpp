// Test peer: the other process of a frame file.
//
//   lv_framefile_peer write-camera PATH FPS SECONDS      capture's writer of camera.bin
//   lv_framefile_peer write-frames PATH W H FPS SECONDS RUN   engine's writer of frames.bin
//   lv_framefile_peer read-camera PATH SECONDS           engine's reader; one line per frame
//
// Frame n of run r is uniform: blue n & 255, green (n >> 8) & 255, red r, so a
// reader can tell a torn picture (two values) and a repeated one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge/framefile/framefile.hpp"

using namespace lv::framefile;
using Clock = std::chrono::steady_clock;

namespace {

uint32_t bgra_of(uint32_t n, uint32_t run) {
  return (n & 0xFF) | ((n >> 8 & 0xFF) << 8) | ((run & 0xFF) << 16) | 0xFF000000u;
}

// Paces a loop at fps frames a second for `seconds`.
template <class F>
void paced(double fps, double seconds, F&& each) {
  auto start = Clock::now();
  auto period = std::chrono::duration<double>(1.0 / fps);
  for (uint32_t n = 1;; ++n) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(period * (n - 1));
    if (due - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    each(n);
  }
}

int write_camera(const std::string& path, double fps, double seconds) {
  CameraFile cam(path);
  paced(fps, seconds, [&](uint32_t n) {
    auto* px = reinterpret_cast<uint32_t*>(cam.target());
    std::fill(px, px + kCameraSlotBytes / 4, bgra_of(n, 1));
    cam.publish(n);
  });
  std::printf("wrote %llu\n", static_cast<unsigned long long>(cam.seq()));
  return 0;
}

int write_frames(const std::string& path, int w, int h, double fps, double seconds, int run) {
  FrameFileWriter out(path, w, h);
  paced(fps, seconds, [&](uint32_t n) {
    cv::Mat frame(h, w, CV_8UC3, cv::Scalar(n & 0xFF, n >> 8 & 0xFF, run));
    out.put(frame, n / fps);
  });
  std::printf("wrote %llu\n", static_cast<unsigned long long>(out.seq()));
  return 0;
}

int read_camera(const std::string& path, double seconds) {
  FrameFileReader in(path, seconds);
  for (;;) {
    auto [ok, frame] = in.read();
    if (!ok) break;
    cv::Vec3b p0 = frame.at<cv::Vec3b>(0, 0);
    cv::Mat diff;
    cv::compare(frame, cv::Mat(frame.size(), frame.type(), cv::Scalar(p0[0], p0[1], p0[2])), diff,
                cv::CMP_NE);
    bool uniform = cv::countNonZero(diff.reshape(1)) == 0;
    std::printf("%llu %dx%d %s %d %d %d\n", static_cast<unsigned long long>(in.seq()), frame.cols,
                frame.rows, uniform ? "uniform" : "mixed", p0[0], p0[1], p0[2]);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "write-camera" && argc == 5)
      return write_camera(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    if (mode == "write-frames" && argc == 8)
      return write_frames(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                          std::atof(argv[6]), std::atoi(argv[7]));
    if (mode == "read-camera" && argc == 4) return read_camera(argv[2], std::atof(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: lv_framefile_peer write-camera|write-frames|read-camera ...\n");
  return 2;
}
