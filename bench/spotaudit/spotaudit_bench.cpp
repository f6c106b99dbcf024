// spotaudit on a 300-frame 1080p synthetic run (rendered clip: x264 crf 18, yuv420p).
//   BM_Audit:  the whole audit as the command runs it (measure, judge, JSON line);
//              items = clip frames, so 1 / items_per_second is the wall time per clip frame.
//   BM_Decode: reading the rendered clip's sampled frames alone (what the audit decodes).
//   BM_AuditWithoutClip: the same audit on the same run without its rendered clip.
// Decoding share of the audit = 1 - BM_AuditWithoutClip / BM_Audit: the source frames are
// measured while the clip decodes, so this is the time the decoding adds.
// The run is generated once into $TMPDIR/lv_spotaudit_bench_run (reused when present).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/testing/synthetic_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = lv::spotaudit;

constexpr int kFrames = 300;

const fs::path& bench_run() {
  static const fs::path run = [] {
    const fs::path root = fs::temp_directory_path() / "lv_spotaudit_bench_run";
    const fs::path r = root / "run";
    if (!fs::exists(root / "complete")) {
      fs::remove_all(root);
      sa::testing::RunSetup s;
      s.W = 1920;
      s.H = 1080;
      s.frames = kFrames;
      s.object = {400, 240, 1120, 640};
      s.logo_w = 480;
      s.logo_h = 144;
      s.x0 = 560;
      s.y = 480;
      s.dx = 1.0;
      s.lossless = false;
      s.case_json = R"({"surface": "flat_edged", "seed_frame": 150})";
      s.meta_json = R"({"mode": "rigid", "seed_local": 150})";
      sa::testing::make_run(r, s);
      sa::testing::write_text(root / "complete", "");
    }
    return r;
  }();
  return run;
}

// The bench run seen through symbolic links, without its rendered clip.
const fs::path& run_without_clip() {
  static const fs::path run = [] {
    const fs::path root = fs::temp_directory_path() / "lv_spotaudit_bench_noclip";
    fs::remove_all(root);
    fs::create_directories(root / "run");
    const fs::path& full = bench_run();
    fs::create_symlink(full.parent_path() / lv::names::LOGO_FILE, root / lv::names::LOGO_FILE);
    for (const auto& e : fs::directory_iterator(full)) {
      if (e.path().filename() != lv::names::RENDER_FILE) {
        fs::create_symlink(e.path(), root / "run" / e.path().filename());
      }
    }
    return root / "run";
  }();
  return run;
}

void BM_Audit(benchmark::State& state) {
  const fs::path& run = bench_run();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sa::verdict_line(sa::judge(sa::measure(run))));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Audit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AuditWithoutClip(benchmark::State& state) {
  const fs::path& run = run_without_clip();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sa::verdict_line(sa::judge(sa::measure(run))));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AuditWithoutClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Decode(benchmark::State& state) {
  const fs::path& run = bench_run();
  // The frames the audit samples: 10 evenly spread, the seed frame (150) added.
  const std::vector<int64_t> wanted = {0, 33, 66, 99, 132, 150, 166, 199, 232, 265, 299};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sa::read_video_frames(run / lv::names::RENDER_FILE, wanted));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_JudgeOnly(benchmark::State& state) {
  const sa::PlacementRecord rec = sa::measure(bench_run());
  for (auto _ : state) benchmark::DoNotOptimize(sa::judge(rec));
}
BENCHMARK(BM_JudgeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
