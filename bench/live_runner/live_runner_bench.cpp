// The offline runner's two own pieces at 1920 x 1080:
//  - frames per second through FfmpegWriter against ffmpeg encoding the same
//    raw frames from a file with the same options (goal: ratio >= 0.95);
//  - LogoCompositor per call against its NumPy/OpenCV-Python re-computation
//    (logo_oracle.py) on the same frame, logo, mesh and cloth map.
// Both sides run one after the other, three rounds; medians are reported.
// Usage: live_runner_bench [frames]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/stats.hpp"
#include "engine/proto/live/runner/ffmpeg_writer.hpp"
#include "engine/proto/live/runner/logo_compositor.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using lv::live::FfmpegWriter;

// Seconds on the steady clock since its own epoch; only the difference between two calls carries
// meaning.
static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Real footage when it is installed (scaled to 1080p), else a moving pattern.
static std::vector<cv::Mat> frames_1080p(int n) {
  // The first loop stops at n frames, at the end of the video, or at once if the video failed to
  // open. The second loop tops up with blurred noise from a fixed seed, so the result always holds
  // exactly n frames.
  std::vector<cv::Mat> out;
  cv::VideoCapture cap("/usr/share/doc/opencv-doc/examples/data/Megamind.avi", cv::CAP_FFMPEG);
  cv::Mat f;
  while (int(out.size()) < n && cap.isOpened() && cap.read(f)) {
    cv::Mat big;
    cv::resize(f, big, {1920, 1080}, 0, 0, cv::INTER_LINEAR);
    out.push_back(big);
  }
  cv::RNG rng(5);
  while (int(out.size()) < n) {
    cv::Mat m(1080, 1920, CV_8UC3);
    rng.fill(m, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(m, m, {0, 0}, 3);
    out.push_back(m);
  }
  return out;
}

int main(int argc, char** argv) {
  // At least 10 frames, 60 by default: an argument of 5 becomes 10.
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const fs::path dir =
      fs::temp_directory_path() / ("live_runner_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<cv::Mat> frames = frames_1080p(n);
  const double fps = 25.0;

  // The same raw frames as one file for ffmpeg alone.
  const fs::path raw = dir / "frames.bgr";
  {
    // The frames are written back to back with no header, 1920 × 1080 × 3 = 6,220,800 bytes each,
    // so 60 frames make 373,248,000 bytes.
    std::ofstream o(raw, std::ios::binary);
    for (const cv::Mat& f : frames)
      o.write(reinterpret_cast<const char*>(f.data), std::streamsize(f.total() * f.elemSize()));
  }
  // The direct command is the writer's own command for b.mp4, with its "-" input (ffmpeg's
  // standard input) replaced by the raw file. Both sides therefore encode the same bytes with the
  // same options.
  std::vector<std::string> direct =
      FfmpegWriter::command((dir / "b.mp4").string(), 1920, 1080, fps);
  *std::find(direct.begin(), direct.end(), "-") = lv::process::ffmpeg_path(raw.string());

  std::vector<double> w_fps, d_fps;
  for (int round = 0; round < 3; ++round) {
    double t = now_s();
    {
      // The writer lives in its own scope, so it is destroyed inside the timed span; the time
      // covers start-up, every write and close.
      FfmpegWriter w((dir / "a.mp4").string(), 1920, 1080, fps);
      for (const cv::Mat& f : frames) w.write(f);
      if (w.close() != 0) std::printf("writer: ffmpeg failed\n");
    }
    // Frames per second over the whole span: 60 frames in 4 s give 15.
    w_fps.push_back(n / (now_s() - t));
    t = now_s();
    const auto r = lv::process::run(direct);
    if (r.status != 0) std::printf("ffmpeg alone failed: %s\n", r.err.c_str());
    d_fps.push_back(n / (now_s() - t));
  }
  const double wf = lv::bench::median(w_fps), df = lv::bench::median(d_fps);
  std::printf("FfmpegWriter, %d frames 1920x1080 (libx264 medium crf 18), median of 3\n", n);
  std::printf("  through the writer   %6.2f frames/s\n", wf);
  std::printf("  ffmpeg from a file   %6.2f frames/s\n", df);
  std::printf("  ratio writer / file  %6.3f (goal >= 0.95)\n", wf / df);

  // Compositor: a 480 x 300 print on a 1080p frame, one thread on both sides.
  cv::setNumThreads(1);
  // Since n is at least 10, this is always frame 5.
  const cv::Mat& frame = frames[std::min(5, n - 1)];
  cv::Mat logo(240, 400, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(logo, {120, 120}, 100, cv::Scalar(30, 60, 230, 255), -1, cv::LINE_AA);
  cv::rectangle(logo, cv::Rect(240, 30, 130, 180), cv::Scalar(250, 250, 250, 255), -1);
  lv::live::PrintMesh mesh;
  // A 5 × 5 mesh stored row by row at r * 5 + c. Dividing by z = 1 + 0.1u narrows the right side,
  // and 8u² bends it down: corner r = 0, c = 4 lands at (1156.4, 608), and r = 4, c = 0 at (720,
  // 900).
  for (int r = 0; r <= 4; ++r)
    for (int c = 0; c <= 4; ++c) {
      const double u = c / 4.0, v = r / 4.0, z = 1 + 0.1 * u;
      mesh[size_t(r * 5 + c)] = {float(720 + 480 * u / z), float(600 + 300 * v / z + 8 * u * u)};
    }
  cv::Mat cloth(1080, 1920, CV_32F, cv::Scalar(0.9));
  // A low-value disk of radius 60 centred at (960, 750) lies inside the mesh, so the compositor
  // meets two different cloth values.
  cv::circle(cloth, {960, 750}, 60, cv::Scalar(0.2), -1);
  const lv::live::LogoCompositor comp(logo);
  const int calls = 100;
  std::vector<double> c_ms;
  for (int round = 0; round < 3; ++round) {
    const double t = now_s();
    for (int i = 0; i < calls; ++i) (void)comp(frame, mesh, cloth);
    c_ms.push_back((now_s() - t) / calls * 1e3);
  }
  std::vector<float> m;
  for (const auto& p : mesh) m.insert(m.end(), {p.x, p.y});
  // Wraps a matrix's bytes as a uint8 array of rows × cols × channels, read straight from its
  // data, so the matrix must be continuous.
  auto u1 = [](const cv::Mat& a) {
    return lv::npz::Array::u1({size_t(a.rows), size_t(a.cols), size_t(a.channels())},
                              std::span<const uint8_t>(a.data, a.total() * a.channels()));
  };
  lv::npz::save_npz(
      (dir / "in.npz").string(),
      {{"frame", u1(frame)},
       {"logo", u1(logo)},
       {"mesh", lv::npz::Array::f4({1, 25, 2}, m)},
       {"cloth", lv::npz::Array::f4({1080, 1920},
                                    std::span<const float>(cloth.ptr<float>(), cloth.total()))}},
      false);
  std::vector<double> py_ms;
  for (int round = 0; round < 3; ++round) {
    // The -c wrapper sets OpenCV-Python to one thread, then drops its own argv entry so the oracle
    // runs as __main__ with its own path as argv[0]. Its output is read as seconds per call, and
    // the value stays 0 when it does not parse.
    const auto r = lv::process::run(
        {LV_PYTHON, "-c",
         "import cv2, runpy, sys; cv2.setNumThreads(1); sys.argv = sys.argv[1:]; "
         "runpy.run_path(sys.argv[0], run_name='__main__')",
         std::string(LV_SOURCE_DIR) + "/engine/proto/live/runner/logo_oracle.py",
         (dir / "in.npz").string(), (dir / "out.npy").string(), std::to_string(calls)});
    double s = 0;
    std::istringstream(r.out) >> s;
    if (r.status != 0) std::printf("reference failed: %s\n", r.err.c_str());
    py_ms.push_back(s * 1e3);
  }
  // The folder is removed before the summary, which needs only the medians.
  fs::remove_all(dir);
  const double cm = lv::bench::median(c_ms), pm = lv::bench::median(py_ms);
  std::printf("LogoCompositor, 480x300 print on 1920x1080, one thread, %d calls x 3\n", calls);
  std::printf("  C++                 %7.3f ms per call\n", cm);
  std::printf("  NumPy/OpenCV-Python %7.3f ms per call\n", pm);
  std::printf("  speed-up            %7.2fx (goal >= 4x)\n", pm / cm);
  return 0;
}
