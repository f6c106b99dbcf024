// Shirt tracker timing on the synthetic person scene at 960 x 540, one core:
// `step` while tracking (p50, p95, worst) for both fabric variants, and the
// placement search (the worst counted call in the sequence, and the searches
// that try every candidate). Times are the thread's CPU time.
//
//   tracker_bench [frames]   (default 300)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/live/shirt_tracker.hpp"
#include "support/numeric.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace {

// Thread CPU time: the machine may be shared, and the tracker runs on one thread.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
  }
};
double ms_since(double t0) {
  return Clock::now() - t0;
}

void report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::printf("%-34s n=%4zu  p50 %7.3f ms  p95 %7.3f ms  max %7.3f ms\n", what, v.size(),
              lv::numeric::percentile(v, 50), lv::numeric::percentile(v, 95),
              *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  lv::fixtures::SceneOptions o;
  o.seed = 3;
  o.motion = lv::fixtures::combine(
      {lv::fixtures::scaling(1.08, 75), lv::fixtures::translation({14, -6}, 60)});
  o.turn = true;
  o.turn_from = 60;
  o.turn_to = 120;
  o.occluder = true;
  o.occluder_from = 180;
  o.occluder_to = 230;
  const lv::fixtures::PersonScene scene(o);
  std::vector<lv::fixtures::SceneFrame> frames;
  for (int i = 0; i < n; ++i) frames.push_back(scene.frame(i));
  std::printf("shirt tracker, %d frames of 960 x 540, one thread\n", n);

  for (const std::string step : {"affine", "persist"}) {
    lv::live::Settings knobs;
    knobs.step = step;
    std::vector<double> tracking, placing;
    for (int rep = 0; rep < 2; ++rep) {  // the first round warms the caches up
      lv::live::ShirtTracker t(0.6, knobs);
      tracking.clear();
      placing.clear();
      for (const auto& f : frames) {
        const bool placed = t.state().mesh.has_value();
        const auto tries = t.state().place_tries.value_or(0);
        const auto t0 = Clock::now();
        t.step(f.gray, f.cloth, nullptr, f.axes(), f.ear(), f.neckline);
        const double ms = ms_since(t0);
        if (placed)
          tracking.push_back(ms);
        else if (t.state().place_tries.value_or(0) != tries && (tries % 3) == 0)
          placing.push_back(ms);  // a counted call that searched
      }
    }
    report(("step while tracking, " + step).c_str(), tracking);
    report(("step with a placement search, " + step).c_str(), placing);
  }

  // Searches that try every candidate: the neckline passes on a frame with no
  // room (171 + 57 candidates), and the grid (600) before a neckline is known.
  const auto& f = frames[0];
  const cv::Mat none(f.cloth.size(), CV_32F, cv::Scalar(0));
  std::vector<double> neck, grid;
  for (int rep = 0; rep < 20; ++rep) {
    lv::live::ShirtTracker t(0.6, lv::live::Settings{});
    t.state_for_tests().notch = cv::Point2f(0, 0.1f);
    t.state_for_tests().place_tries = 90;
    auto t0 = Clock::now();
    t.place_print(none, *f.axes());
    neck.push_back(ms_since(t0));
    lv::live::ShirtTracker g(0.6, lv::live::Settings{});
    t0 = Clock::now();
    g.place_print(none, *f.axes());
    grid.push_back(ms_since(t0));
  }
  report("place_print, neckline, no room", neck);
  report("place_print, grid, no room", grid);
  return 0;
}
