// One 1920 × 1080 frame through each frame file against a plain memcpy of
// the same 8,294,400 BGRA bytes:
//   camera.bin: the capture publishes a BGRA frame, the engine reads it as BGR;
//   frames.bin: the engine puts a BGR frame, the application reads it as BGRA.
// Prints the ratios to memcpy after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include "bench/ratio_reporter.hpp"

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "bridge/framefile/framefile.hpp"

namespace fs = std::filesystem;
using namespace lv::framefile;

namespace {

fs::path bench_dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("lv_framefile_bench_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

std::vector<unsigned char> test_picture() {
  std::vector<unsigned char> px(kCameraSlotBytes);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
  return px;
}

void BM_Memcpy(benchmark::State& st) {
  auto src = test_picture();
  std::vector<unsigned char> dst(kCameraSlotBytes);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kCameraSlotBytes));
}

// The same copy with a working set like the frame path's (a fresh picture
// into one of two 8 MB slots, another buffer read back): out of the cache.
void BM_MemcpyOutOfCache(benchmark::State& st) {
  std::vector<std::vector<unsigned char>> src(2, test_picture());
  std::vector<std::vector<unsigned char>> dst(2, std::vector<unsigned char>(kCameraSlotBytes));
  size_t i = 0;
  for (auto _ : st) {
    std::memcpy(dst[i % 2].data(), src[(i / 2) % 2].data(), kCameraSlotBytes);
    benchmark::DoNotOptimize(dst[i % 2].data());
    benchmark::ClobberMemory();
    ++i;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kCameraSlotBytes));
}

void BM_CameraPublishThenEngineReadBGR(benchmark::State& st) {
  auto src = test_picture();
  std::string path = (bench_dir() / "camera.bin").string();
  CameraFile cam(path);
  FrameFileReader reader(path, 1.0);
  for (auto _ : st) {
    copy_to_slot(cam.target(), src.data(), src.size());  // as the capture does
    cam.publish(1);
    auto [ok, frame] = reader.read();
    if (!ok) st.SkipWithError("no frame");
    benchmark::DoNotOptimize(frame.data);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kCameraSlotBytes));
}

void BM_EnginePutThenAppReadBGRA(benchmark::State& st) {
  std::string path = (bench_dir() / "frames.bin").string();
  FrameFileWriter writer(path, 1920, 1080);
  FrameReader reader(path);
  cv::Mat bgr(1080, 1920, CV_8UC3);
  cv::randu(bgr, 0, 255);
  cv::Mat picture;
  for (auto _ : st) {
    writer.put(bgr, 1.0);
    if (!reader.read(picture)) st.SkipWithError("no frame");
    benchmark::DoNotOptimize(picture.data);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kCameraSlotBytes));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOutOfCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CameraPublishThenEngineReadBGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnginePutThenAppReadBGRA)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* base_name : {"BM_Memcpy/real_time", "BM_MemcpyOutOfCache/real_time"}) {
    auto base = reporter.times.find(base_name);
    if (base == reporter.times.end() || base->second <= 0) continue;
    for (const char* name :
         {"BM_CameraPublishThenEngineReadBGR/real_time", "BM_EnginePutThenAppReadBGRA/real_time"}) {
      auto it = reporter.times.find(name);
      if (it != reporter.times.end())
        std::printf("ratio %s / %s: %.2f\n", name, base_name, it->second / base->second);
    }
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
