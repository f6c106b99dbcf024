// The motion judge on a warm 300-frame 1080p vehicle run without seams.
//   BM_Judge:  judge_run with the object-motion and features caches in place (a second
//              judgement of the run), seams given as an empty list as the command passes them.
//   BM_Imread: cv::imread of the run's 300 frames and 300 masks, the cost of merely looking
//              at the run once.
// Goal: BM_Judge <= 2 x BM_Imread. The run is generated once into
// $TMPDIR/lv_stillgate_bench_run (reused when complete); the first judgement, which fills the
// caches, runs before the timing and is reported on its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "bench/ratio_reporter.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"

namespace {

namespace fs = std::filesystem;
namespace sg = lv::stillgate;

constexpr int kFrames = 300;

lv::landmarks::testing::ObjectScene scene() {
  lv::landmarks::testing::ObjectScene s;
  s.frame = {1920, 1080};
  s.face = {1500, 860};
  s.decal = {450, 280, 600, 300};
  s.seam_u = -1;  // no seam: the run is judged without seams
  s.h = [](int f) {
    const double t = f;
    return cv::Matx33d(1, 0, 160 + 1.2 * t, 0, 1, 90 + 0.5 * t, 0, 0, 1) *
           cv::Matx33d(1 + 0.0004 * t, 0.0002 * t, 0, -0.0002 * t, 1, 0, 4e-7 * t, 0, 1);
  };
  return s;
}

const fs::path& bench_run() {
  static const fs::path run = [] {
    const fs::path root = fs::temp_directory_path() / "lv_stillgate_bench_run";
    const fs::path r = root / "run";
    if (!fs::exists(root / "complete")) {
      fs::remove_all(root);
      scene().write(r, kFrames);
      sg::testing::write_text(root / "complete", "");
    }
    return r;
  }();
  return run;
}

const lv::pyjson::Value& quads() {
  static const lv::pyjson::Value q = scene().quads(kFrames);
  return q;
}

lv::pyjson::Value judge() {
  return sg::judge_run(bench_run(), quads(), std::nullopt, std::vector<double>{});
}

void warm_up() {
  const auto t0 = std::chrono::steady_clock::now();
  const lv::pyjson::Value v = judge();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("first judgement (fills the caches): %.1f s\n%s\n", s, lv::pyjson::dumps(v).c_str());
}

void BM_Judge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(judge());
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Judge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Imread(benchmark::State& state) {
  const fs::path& run = bench_run();
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      benchmark::DoNotOptimize(
          cv::imread((run / lv::names::frames_dir / lv::names::frame(f)).string()));
      benchmark::DoNotOptimize(
          cv::imread((run / lv::names::masks_dir / lv::names::frame(f, "png")).string(),
                     cv::IMREAD_GRAYSCALE));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Imread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  warm_up();
  lv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  if (t.count("BM_Judge/iterations:5/real_time") && t.count("BM_Imread/iterations:3/real_time"))
    std::printf("warm judgement / imread of frames and masks: %.2f x (goal <= 2 x)\n",
                t.at("BM_Judge/iterations:5/real_time") / t.at("BM_Imread/iterations:3/real_time"));
  return 0;
}
