// The online stand-in tracker per frame against a plain forward + backward
// calcOpticalFlowPyrLK pair on the same points and the same 1280 x 720 frames
// (a textured plane moving under known homographies). The baseline gets grey
// frames ready made; the tracker converts its BGR frames itself, builds one
// pyramid per frame for both directions and places dropped points. The ratio
// line gives tracker time over pair time per frame (goal <= 1.3).
#include <benchmark/benchmark.h>
#include "bench/ratio_reporter.hpp"

#include <cstdio>
#include <map>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/lumivarn_engine/cloth/trackers/testing.hpp"
#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"

using namespace lv::trackers;

namespace {

constexpr int kFrames = 24;

const testing::PlaneClip& clip() {
  static const testing::PlaneClip c =
      testing::make_plane_clip(kFrames, cv::Size(1280, 720), 6.0, 2.0);
  return c;
}

Points query() {
  Points g;
  for (int y = 40; y < 700; y += 44)
    for (int x = 40; x < 1260; x += 64) g.emplace_back(float(x), float(y));
  return g;  // 300 points, some of which leave the frame
}

void BM_PlainLkPair(benchmark::State& st) {
  std::vector<cv::Mat> gray(kFrames);
  for (int t = 0; t < kFrames; ++t) cv::cvtColor(clip().frames[t], gray[t], cv::COLOR_BGR2GRAY);
  const cv::Size win(LkTracker::WIN, LkTracker::WIN);
  const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
  for (auto _ : st) {
    Points pts = query(), fwd, back;
    std::vector<uint8_t> s1, s2;
    std::vector<float> err;
    for (int t = 1; t < kFrames; ++t) {
      cv::calcOpticalFlowPyrLK(gray[t - 1], gray[t], pts, fwd, s1, err, win, LkTracker::LEVELS,
                               crit);
      cv::calcOpticalFlowPyrLK(gray[t], gray[t - 1], fwd, back, s2, err, win, LkTracker::LEVELS,
                               crit);
      pts = fwd;
    }
    benchmark::DoNotOptimize(pts.data());
  }
  st.counters["frames"] =
      benchmark::Counter(kFrames - 1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LkStandIn(benchmark::State& st) {
  LkTracker tracker;
  const Points g = query();
  for (auto _ : st) {
    auto step = tracker.track_frame(clip().frames[0], &g, nullptr);
    for (int t = 1; t < kFrames; ++t)
      step = tracker.track_frame(clip().frames[t], nullptr, step.state);
    benchmark::DoNotOptimize(step.points.data());
  }
  st.counters["frames"] =
      benchmark::Counter(kFrames - 1.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PlainLkPair)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LkStandIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  clip();
  lv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.times["BM_PlainLkPair/min_time:2.000/real_time"];
  const double ours = reporter.times["BM_LkStandIn/min_time:2.000/real_time"];
  if (plain > 0 && ours > 0)
    std::printf("ratio LK stand-in / plain forward+backward pair per frame: %.2f (goal <= 1.3)\n",
                ours / plain);
  benchmark::Shutdown();
  return 0;
}
