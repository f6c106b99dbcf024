// The clipforge command on a cloth clip, one run (not a Google Benchmark
// loop): 240 synthetic 1920 x 1080 frames rendered with --defocus --texture
// --ink in worker processes (one per core, at most one per 24 frames), against
// ffmpeg's own libx264 encode of the same JPEG frames with the same filter and
// encoder arguments (frames per second, goal >= 0.5).
//
//   bench_clipforge_render [WORKERS]   (default: the number of cores; BENCH_KEEP=1
//                                       keeps the clip for a closer look)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/lumivarn_engine/render/clipforge/parallel.hpp"
#include "engine/lumivarn_engine/render/clipforge/testing/clip_scene.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = 240;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const std::string workers = argc > 1 ? argv[1] : std::to_string(cores);
  const int64_t used = lv::clipforge::worker_count(workers, n);
  const fs::path dir =
      fs::temp_directory_path() / ("clipforge_bench_" + std::to_string(::getpid()));
  std::printf("making the %d-frame 1920x1080 cloth clip...\n", n);
  std::fflush(stdout);
  const auto run =
      lv::clipforge::testing::make_cloth_run(dir, n, {1920, 1080}, std::nullopt, 400, 1.0);

  // Each worker gets one OpenCV thread: the processes share the cores.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["LUMIVARN_RENDER_THREADS"] = used > 1 ? "1" : "4";
  env.erase("PRINT_FRAMES");
  std::vector<std::string> args = {CLIPFORGE_EXE};
  args.insert(args.end(), run.args.begin(), run.args.end());
  args.insert(args.end(), {"--fps", "25", "--defocus", "--texture", "--ink", "--workers", workers});
  auto t0 = std::chrono::steady_clock::now();
  const auto ours = lv::process::run(args, {}, env);
  const double t_ours = seconds_since(t0);
  if (ours.status != 0) {
    std::fprintf(stderr, "clipforge failed (%d): %s\n", ours.status, ours.err.c_str());
    return 1;
  }

  std::vector<std::string> plain = {"ffmpeg",     "-v",
                                    "error",      "-y",
                                    "-framerate", "25",
                                    "-i",         run.clip.frames + "/%05d.jpg",
                                    "-vf",        "scale=out_color_matrix=bt709:out_range=tv"};
  plain.insert(plain.end(), lv::finepass::ENCODE_ARGS_FAST.begin(),
               lv::finepass::ENCODE_ARGS_FAST.end());
  plain.push_back(lv::process::ffmpeg_path((dir / "plain.mp4").string()));
  t0 = std::chrono::steady_clock::now();
  const auto enc = lv::process::run(plain);
  const double t_plain = seconds_since(t0);
  if (std::getenv("BENCH_KEEP"))
    std::printf("clip kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  if (enc.status != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", enc.err.c_str());
    return 1;
  }
  std::printf(
      "clipforge --defocus --texture --ink, %d frames 1920x1080, --workers %s (%lld processes, "
      "%d cores): %.1f fps; ffmpeg's own libx264 encode of the same JPEGs: %.1f fps; ratio %.2f "
      "(goal >= 0.5)\n",
      n, workers.c_str(), static_cast<long long>(used), cores, n / t_ours, n / t_plain,
      t_plain / t_ours);
  return 0;
}
