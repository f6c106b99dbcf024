// Landmark tracking on a synthetic 1280 x 720 run of 300 frames: `track` of
// 12 landmarks against a NumPy / OpenCV-Python re-computation of the same
// tracker (track_reference.py: files decoded once, windows smoothed), and the
// frame cache with windowed smoothing (FAST on) against whole-frame reads
// (FAST off) on the same run. OpenCV's own threads off on both sides; `track`
// runs its two directions and its ways back on parallel threads, so wall and
// processor time are both shown.
// Usage: landmarks_bench [frames]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/landmarks.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace fs = std::filesystem;
using namespace lv::landmarks;

static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of the whole process (all threads).
static double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(40, std::atoi(argv[1])) : 300;
  cv::setNumThreads(1);
  const fs::path run =
      fs::temp_directory_path() / ("landmarks_bench_" + std::to_string(::getpid()));
  fs::create_directories(run / lv::names::frames_dir);
  fs::create_directories(run / lv::names::masks_dir);
  cv::Mat graf =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png", cv::IMREAD_GRAYSCALE);
  if (graf.empty()) {
    std::fprintf(stderr, "graf1.png of opencv-doc is missing\n");
    return 1;
  }
  cv::resize(graf, graf, {}, 2.0, 2.0, cv::INTER_CUBIC);
  const cv::Mat mask(720, 1280, CV_8U, cv::Scalar(255));
  for (int f = 0; f < n; ++f) {
    // A slow pan with a slight zoom: every landmark stays in the picture.
    const double s = 1 + 0.0003 * f;
    const cv::Matx23d m(s, 0, -100 + 0.35 * f, 0, s, -150 + 0.2 * f);
    cv::Mat frame;
    cv::warpAffine(graf, frame, cv::Mat(m), {1280, 720}, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::imwrite((run / lv::names::frames_dir / lv::names::frame(f)).string(), frame);
    cv::imwrite((run / lv::names::masks_dir / lv::names::frame(f, "png")).string(), mask);
  }
  std::vector<cv::Point2d> pts;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i) pts.emplace_back(300 + 220 * i, 220 + 140 * j);
  const int64_t ref = n / 2;
  const std::string r = run.string();

  struct Timed {
    double wall, cpu;
    size_t frames;
  };
  auto time_tracks = [&](size_t count) {
    release();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    size_t frames = 0;
    for (size_t i = 0; i < count; ++i) frames += track(r, ref, pts[i], n).size();
    return Timed{seconds_since(t0), cpu_seconds() - c0, frames};
  };
  set_fast(true);
  const Timed fast = time_tracks(pts.size());
  // Whole-frame reads are slow: two landmarks, compared per landmark.
  set_fast(false);
  const Timed slow = time_tracks(2);
  set_fast(true);

  lv::pyjson::Value arr = lv::pyjson::Value::array();
  for (const auto& p : pts) arr.push_back(lv::pyjson::Value::array({p.x, p.y}));
  const auto py = lv::process::run(
      {LV_PYTHON, std::string(LV_SOURCE_DIR) + "/bench/landmarks/track_reference.py", r,
       std::to_string(n), std::to_string(ref), lv::pyjson::dumps(arr), std::to_string(SEARCH()),
       std::to_string(REFRESH())});
  double ref_wall = 0, ref_cpu = 0;
  std::istringstream(py.out) >> ref_wall >> ref_cpu;
  fs::remove_all(run);

  std::printf("landmark track, %d frames of 1280 x 720, reference frame %lld\n", n,
              static_cast<long long>(ref));
  std::printf("  track x 12 (FAST on)      wall %8.3f s  cpu %8.3f s  (%zu tracked frames)\n",
              fast.wall, fast.cpu, fast.frames);
  if (py.status == 0)
    std::printf(
        "  OpenCV-Python reference   wall %8.3f s  cpu %8.3f s  reference / C++: wall %.2f, cpu "
        "%.2f (goal >= 2)\n",
        ref_wall, ref_cpu, ref_wall / fast.wall, ref_cpu / fast.cpu);
  else
    std::printf("  OpenCV-Python reference   failed: %s\n", py.err.c_str());
  const double on = fast.wall / pts.size(), off = slow.wall / 2;
  std::printf(
      "  per landmark: FAST on %.3f s, FAST off %.3f s (wall); off / on = %.1f (goal >= 10)\n", on,
      off, off / on);
  return 0;
}
