// The full-size frame reader against ffmpeg's own raw decode of the same
// stretch: 60 frames of a 1920 x 1080 H.264 clip (the sample clip scaled up),
// decoded to BGR. The reader adds the pipe and a copy into each frame; the
// ratio line gives frames per second of the reader over ffmpeg's (goal >= 0.9).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include "bench/ratio_reporter.hpp"

#include <cstdio>
#include <filesystem>
#include <map>

#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

// Both benchmarks handle this many frames per iteration, so their fps counters compare like for
// like; it also sets the length of the generated clip.
constexpr int kFrames = 60;

const fs::path& clip() {
  // The clip is built once, on first use, in a temporary directory named after the process id; if
  // ffmpeg fails, only a message is printed and the path is still returned, so the benchmarks then
  // read a file that may not exist.
  static const fs::path p = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("lv_finepass_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path out = dir / "clip1080.mp4";
    auto r = lv::process::run(
        {"ffmpeg", "-v", "error", "-y", "-i", "/usr/share/doc/opencv-doc/examples/data/vtest.avi",
         "-frames:v", std::to_string(kFrames), "-vf", "scale=1920:1080", "-c:v", "libx264",
         "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", out.string()});
    if (r.status != 0) std::fprintf(stderr, "cannot make the clip: %s\n", r.err.c_str());
    return out;
  }();
  return p;
}

void BM_FfmpegRawDecode(benchmark::State& st) {
  // Decodes only the first video stream to raw bgr24 and discards it; -vsync 0 keeps ffmpeg from
  // duplicating or dropping frames, so exactly kFrames are produced.
  const std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-i",
                                         clip().string(),
                                         "-map",
                                         "0:v:0",
                                         "-vsync",
                                         "0",
                                         "-frames:v",
                                         std::to_string(kFrames),
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "bgr24",
                                         "-y",
                                         "/dev/null"};
  for (auto _ : st) {
    lv::process::Options opt;
    opt.argv = argv;
    // A fresh ffmpeg process is spawned each iteration, so its start-up time is part of every
    // timed iteration.
    if (lv::process::spawn(opt).wait() != 0) st.SkipWithError("ffmpeg failed");
  }
  // kIsRate divides the frames decoded over all iterations by the elapsed time, giving frames per
  // second.
  st.counters["fps"] =
      benchmark::Counter(double(kFrames) * st.iterations(), benchmark::Counter::kIsRate);
}

void BM_FullFrameReader(benchmark::State& st) {
  lv::finepass::FullFrameReader r(clip().string(), 0, kFrames, cv::Size(960, 540));
  for (auto _ : st) {
    // DoNotOptimize keeps each decoded frame's data pointer in use, so the reads cannot be
    // optimised away.
    for (int f = 0; f < kFrames; ++f) benchmark::DoNotOptimize(r.read(f).data);
    // Closed after every pass, so each timed iteration starts from a closed reader.
    r.close();
  }
  st.counters["fps"] =
      benchmark::Counter(double(kFrames) * st.iterations(), benchmark::Counter::kIsRate);
}

// Real time is needed because the decoding runs in child processes, whose CPU time the benchmark
// thread does not count.
BENCHMARK(BM_FfmpegRawDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FullFrameReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These keys are the names the library builds from the MinTime and UseRealTime options, so
  // changing either option changes the keys.
  const double ff = reporter.times["BM_FfmpegRawDecode/min_time:3.000/real_time"];
  const double rd = reporter.times["BM_FullFrameReader/min_time:3.000/real_time"];
  // Printed only when both benchmarks reported a positive figure.
  if (ff > 0 && rd > 0)
    std::printf("ratio reader fps / ffmpeg raw decode fps: %.2f (goal >= 0.9)\n", ff / rd);
  std::error_code ec;
  fs::remove_all(clip().parent_path(), ec);
  benchmark::Shutdown();
  return 0;
}
