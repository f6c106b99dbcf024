// The wall sticker's per-frame call at 1920 x 1080 while it follows 150 wall
// points on a panning wall: per call the wall time (the goal: p95 <= 12 ms)
// and the processor time of all the process's threads (and of its two
// halves, following and drawing), with OpenCV's threads
// over the process's cores and with one thread, the two taking turns, three
// runs each (median and spread). The previous implementation has no build
// beside this one: its figure is stated as a fixed baseline. The
// NumPy/OpenCV-Python reference (wall_oracle.py) runs the same scene, and the
// spot choice is timed apart.
// Usage: wall_bench [frames]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/spread.hpp"
#include "bench/stats.hpp"
#include "engine/proto/feedscreen/testscene.hpp"
#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"

using namespace lv::feedscreen;
namespace fs = std::filesystem;

namespace {

// The previous implementation, one thread, thread processor time per call,
// measured by the previous version of this bench on a heavily loaded machine.
constexpr double kBaselineP50 = 25.8, kBaselineP95 = 27.5;

double ms_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

struct Scene {
  cv::Size fsz{1920, 1080};
  cv::Mat canvas, person, person_small;
  cv::Point offset(int t) const { return {2 * t, (t / 4) % 3}; }
};

struct Run {
  std::vector<double> wall, cpu;     // per timed call, ms
  std::vector<double> follow, draw;  // processor time of each half, ms
  double points = 0;                 // mean followed points
};

// One pass over the scene with a fresh sticker; the first `warm` calls are
// not timed.
Run run_once(const Scene& sc, const std::string& logo, cv::Point2d at, int frames, int warm) {
  WallSticker ws(logo, std::nullopt, DEFAULT_WALL_WIDTH, at);
  Run r;
  for (int t = 0; t < frames; ++t) {
    const cv::Mat frame = sc.canvas(cv::Rect(sc.offset(t), sc.fsz)).clone();
    const double c0 = ms_of(CLOCK_PROCESS_CPUTIME_ID);
    const auto w0 = std::chrono::steady_clock::now();
    ws.follow(frame, sc.person);
    const double c1 = ms_of(CLOCK_PROCESS_CPUTIME_ID);
    const cv::Mat out = ws.draw(frame, sc.person);
    const double w =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    const double c2 = ms_of(CLOCK_PROCESS_CPUTIME_ID), c = c2 - c0;
    if (t == 0) {  // fill the followed set up to 150
      cv::Mat gray;
      cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
      ws.top_up_points(gray, sc.person_small, ws.ref_points, ws.cur_points);
    }
    if (t >= warm) {
      r.wall.push_back(w);
      r.cpu.push_back(c);
      r.follow.push_back(c1 - c0);
      r.draw.push_back(c2 - c1);
      r.points += static_cast<double>(ws.cur_points.size());
    }
  }
  r.points /= static_cast<double>(std::max<size_t>(r.wall.size(), 1));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  const int warm = 5;
  const int threads = cv::getNumThreads();
  Scene sc;
  sc.canvas = testscene::wall_canvas({sc.fsz.width + frames * 2 + 8, sc.fsz.height + 8}, 5);
  // A person standing left of the sticker (the map only: the keep-out does real work).
  sc.person = cv::Mat(256, 256, CV_32F, cv::Scalar(0));
  cv::ellipse(sc.person, {70, 200}, {30, 110}, 0, 0, 360, cv::Scalar(1), -1);
  cv::Mat small;
  cv::resize(sc.person, small, {160, 90}, 0, 0, cv::INTER_AREA);
  sc.person_small = small > 0.5;
  sc.person_small.convertTo(sc.person_small, CV_32F, 1.0 / 255);

  const fs::path dir = fs::temp_directory_path() / ("wall_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string logo = testscene::write_logo((dir / "logo.png").string(), 200);
  const cv::Point2d at(0.55, 0.3);

  std::printf("wall sticker at 1920x1080, %d calls a run (%d timed), 3 runs a setting; %s\n",
              frames, frames - warm, lv::bench::machine().c_str());
  struct Setting {
    int threads;
    std::vector<double> p50, p95, cpu50, cpu95, follow50, draw50, draw95;
    double points = 0;
  };
  std::vector<Setting> settings = {{threads, {}, {}, {}, {}, {}, {}, {}},
                                   {1, {}, {}, {}, {}, {}, {}, {}}};
  for (int run = 0; run < 3; ++run)
    for (Setting& st : settings) {
      cv::setNumThreads(st.threads);
      const Run r = run_once(sc, logo, at, frames, warm);
      st.p50.push_back(lv::bench::percentile(r.wall, 50));
      st.p95.push_back(lv::bench::percentile(r.wall, 95));
      st.cpu50.push_back(lv::bench::percentile(r.cpu, 50));
      st.cpu95.push_back(lv::bench::percentile(r.cpu, 95));
      st.follow50.push_back(lv::bench::percentile(r.follow, 50));
      st.draw50.push_back(lv::bench::percentile(r.draw, 50));
      st.draw95.push_back(lv::bench::percentile(r.draw, 95));
      st.points = r.points;
      std::printf("  run %d, %d OpenCV thread(s): wall p50 %.2f p95 %.2f ms; load %s\n", run + 1,
                  st.threads, st.p50.back(), st.p95.back(), lv::bench::load().c_str());
    }
  cv::setNumThreads(threads);
  for (const Setting& st : settings) {
    std::printf("  %d OpenCV thread(s), %.1f points followed:\n", st.threads, st.points);
    std::printf("    wall p50 %s ms, p95 %s ms (goal p95 <= 12 ms)\n",
                lv::bench::spread(st.p50).c_str(), lv::bench::spread(st.p95).c_str());
    std::printf("    processor (all threads) p50 %s ms, p95 %s ms\n",
                lv::bench::spread(st.cpu50).c_str(), lv::bench::spread(st.cpu95).c_str());
    std::printf("    of which following p50 %s ms; drawing p50 %s ms, p95 %s ms\n",
                lv::bench::spread(st.follow50).c_str(), lv::bench::spread(st.draw50).c_str(),
                lv::bench::spread(st.draw95).c_str());
  }
  std::printf(
      "  previous implementation (fixed baseline, one thread, processor time; compare the "
      "one-thread processor line): p50 %.1f ms, p95 %.1f ms\n",
      kBaselineP50, kBaselineP95);

  WallSticker automatic(logo);
  automatic.person_sum = sc.person_small * 15;
  automatic.n = 15;
  const cv::Mat first = sc.canvas(cv::Rect({0, 0}, sc.fsz)).clone();
  std::vector<double> spot_runs;
  for (int i = 0; i < 3; ++i) {
    const double s0 = ms_of(CLOCK_PROCESS_CPUTIME_ID);
    (void)automatic.choose_spot(first, sc.person_small);
    spot_runs.push_back(ms_of(CLOCK_PROCESS_CPUTIME_ID) - s0);
  }
  const double spot_ms = lv::bench::percentile(spot_runs, 50);

  // The same scene for the reference.
  std::vector<int64_t> offs;
  for (int t = 0; t < frames; ++t) offs.insert(offs.end(), {sc.offset(t).x, sc.offset(t).y});
  const cv::Mat lg = load_sticker_rgba(logo);
  auto u1 = [](const cv::Mat& m) {
    return lv::npz::Array::u1({size_t(m.rows), size_t(m.cols), size_t(m.channels())},
                              std::span<const uint8_t>(m.data, m.total() * m.channels()));
  };
  lv::npz::save_npz(
      (dir / "scene.npz").string(),
      {{"canvas", u1(sc.canvas)},
       {"offsets", lv::npz::Array::i8({size_t(frames), 2}, offs)},
       {"size", lv::npz::Array::i8({2}, std::vector<int64_t>{sc.fsz.width, sc.fsz.height})},
       {"person", lv::npz::Array::f4({256, 256}, std::span<const float>(sc.person.ptr<float>(),
                                                                        sc.person.total()))},
       {"logo", u1(lg.clone())},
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
  if (r.status == 0)
    std::printf("  reference (Python, one run): p50 %.2f ms, p95 %.2f ms\n", o50, o95);
  else
    std::printf("  reference failed: %s\n", r.err.c_str());
  std::printf("  choose_spot %.2f ms processor time (reference %.2f ms); load %s\n", spot_ms, ospot,
              lv::bench::load().c_str());
  return 0;
}
