// The wall sticker's per-frame call at 1920 x 1080 while it follows 150 wall
// points on a panning wall, one thread: p50 and p95 as shares of the 16.7 ms
// frame interval, the spot choice apart, and the NumPy/OpenCV-Python
// reference (wall_oracle.py) on the same scene beside it. The spot choice is
// the median of three runs.
// Usage: wall_bench [frames]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/stats.hpp"
#include "engine/proto/feedscreen/testscene.hpp"
#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"

using namespace lv::feedscreen;
namespace fs = std::filesystem;

// The thread's own processor time: on a shared machine wall time mostly
// measures the neighbours.
static double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  const int warm = 5;
  cv::setNumThreads(1);
  const cv::Size fsz(1920, 1080);
  const cv::Mat canvas = testscene::wall_canvas({fsz.width + frames * 2 + 8, fsz.height + 8}, 5);
  auto offset = [](int t) { return cv::Point(2 * t, (t / 4) % 3); };
  // A person standing left of the sticker (the map only: the keep-out does real work).
  cv::Mat person(256, 256, CV_32F, cv::Scalar(0));
  cv::ellipse(person, {70, 200}, {30, 110}, 0, 0, 360, cv::Scalar(1), -1);
  cv::Mat small, person_small;
  cv::resize(person, small, {160, 90}, 0, 0, cv::INTER_AREA);
  person_small = small > 0.5;
  person_small.convertTo(person_small, CV_32F, 1.0 / 255);

  const fs::path dir = fs::temp_directory_path() / ("wall_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string logo = testscene::write_logo((dir / "logo.png").string(), 200);
  const cv::Point2d at(0.55, 0.3);

  WallSticker ws(logo, std::nullopt, DEFAULT_WALL_WIDTH, at);
  std::vector<double> ms;
  double points = 0;
  for (int t = 0; t < frames; ++t) {
    const cv::Mat frame = canvas(cv::Rect(offset(t), fsz)).clone();
    const double t0 = cpu_ms();
    const cv::Mat out = ws(frame, person);
    const double d = cpu_ms() - t0;
    if (t == 0) {  // fill the followed set up to 150
      cv::Mat gray;
      cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
      ws.top_up_points(gray, person_small, ws.ref_points, ws.cur_points);
    }
    if (t >= warm) {
      ms.push_back(d);
      points += ws.cur_points.size();
    }
  }
  WallSticker automatic(logo);
  automatic.person_sum = person_small * 15;
  automatic.n = 15;
  const cv::Mat first = canvas(cv::Rect({0, 0}, fsz)).clone();
  std::vector<double> spot_runs;
  for (int i = 0; i < 3; ++i) {
    const double s0 = cpu_ms();
    (void)automatic.choose_spot(first, person_small);
    spot_runs.push_back(cpu_ms() - s0);
  }
  const double spot_ms = lv::bench::percentile(spot_runs, 50);

  // The same scene for the reference.
  std::vector<int64_t> offs;
  for (int t = 0; t < frames; ++t) offs.insert(offs.end(), {offset(t).x, offset(t).y});
  const cv::Mat lg = ws.logo.clone();
  auto u1 = [](const cv::Mat& m) {
    return lv::npz::Array::u1({size_t(m.rows), size_t(m.cols), size_t(m.channels())},
                              std::span<const uint8_t>(m.data, m.total() * m.channels()));
  };
  lv::npz::save_npz(
      (dir / "scene.npz").string(),
      {{"canvas", u1(canvas)},
       {"offsets", lv::npz::Array::i8({size_t(frames), 2}, offs)},
       {"size", lv::npz::Array::i8({2}, std::vector<int64_t>{fsz.width, fsz.height})},
       {"person", lv::npz::Array::f4({256, 256},
                                     std::span<const float>(person.ptr<float>(), person.total()))},
       {"logo", u1(lg)},
       {"width", lv::npz::Array::f8({}, std::vector<double>{DEFAULT_WALL_WIDTH})},
       {"at", lv::npz::Array::f8({2}, std::vector<double>{at.x, at.y})},
       {"warm", lv::npz::Array::i8({}, std::vector<int64_t>{warm})}},
      false);
  const auto r = lv::process::run(
      {LV_PYTHON, std::string(LV_SOURCE_DIR) + "/engine/proto/feedscreen/wall_oracle.py", "time",
       (dir / "scene.npz").string()});
  double o50 = 0, o95 = 0, ospot = 0;
  std::istringstream(r.out) >> o50 >> o95 >> ospot;
  fs::remove_all(dir);

  const double frame_ms = 1000.0 / 60;
  const double p50 = lv::bench::percentile(ms, 50), p95 = lv::bench::percentile(ms, 95);
  std::printf(
      "wall sticker at 1920x1080, one thread, %zu timed frames, %.1f points followed (mean)\n",
      ms.size(), points / ms.size());
  std::printf("  call        p50 %6.2f ms (%.3f of 16.7 ms)  p95 %6.2f ms (%.3f)\n", p50,
              p50 / frame_ms, p95, p95 / frame_ms);
  if (r.status == 0)
    std::printf(
        "  reference   p50 %6.2f ms (%.3f of 16.7 ms)  p95 %6.2f ms (%.3f)  "
        "(C++ / reference: p50 %.2f, p95 %.2f)\n",
        o50, o50 / frame_ms, o95, o95 / frame_ms, p50 / o50, p95 / o95);
  else
    std::printf("  reference   failed: %s\n", r.err.c_str());
  std::printf("  choose_spot %6.2f ms (reference %6.2f ms, ratio %.2f)\n", spot_ms, ospot,
              ospot > 0 ? spot_ms / ospot : 0.0);
  return 0;
}
