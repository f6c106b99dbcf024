// The clipforge command on a cloth clip against ffmpeg's own encode of the
// same frames: 240 synthetic 1920 x 1080 frames (the cloth test fixture's
// generator, JPEG frames and PNG masks), on the same cores for every side,
// three rounds, the sides interleaved within each round.
//
//   plain cloth render, --workers 1        vs  ffmpeg reading the JPEGs and
//                                              encoding with ENCODE_ARGS_FAST
//                                              (goal: >= 0.5 of its speed)
//   --defocus --texture --ink, --workers 4  vs  the same with --workers 1
//                                              (4 cores; goal: >= 2.5 x)
//
//   bench_clipforge_render [CORES]   (default 4, at most the process's own;
//                                     BENCH_KEEP=1 keeps the clip)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/stats.hpp"
#include "engine/lumivarn_engine/render/clipforge/testing/clip_scene.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

// The process environment, copied below into the map each child is started with.
extern char** environ;

namespace {

constexpr int kFrames = 240;
// Each round runs all four sides once, so entry i of every side's `seconds` comes from the same
// round; the per-round ratios below depend on that.
constexpr int kRounds = 3;

// Returns the first three fields of /proc/loadavg, which are the 1, 5 and 15 minute load averages.
// A failed read leaves the strings empty.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The first `want` processors this process may run on; every child inherits them.
int pin_to(int want) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // If the allowed set can't be read, it returns 0 and leaves the affinity unchanged.
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  cpu_set_t use;
  CPU_ZERO(&use);
  int n = 0;
  // Walks CPU indices in ascending order and keeps the first `want` allowed ones. For example,
  // allowed {2, 3, 5, 7} with want 3 gives {2, 3, 5} and returns 3. A `want` of 0 or less selects
  // none.
  for (int c = 0; c < CPU_SETSIZE && n < want; ++c)
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &use);
      ++n;
    }
  sched_setaffinity(0, sizeof use, &use);
  return n;
}

// Counts the CPUs this process may run on, and falls back to 1 if the set can't be read.
int own_cores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  return sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1;
}

// One command under test. `seconds` gets one wall time per round, in round order.
struct Side {
  std::string name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::vector<double> seconds;
};

// The time covers spawning, running and waiting for the child. A non-zero status ends the whole
// bench with exit code 1, so a failed run never reaches the statistics.
double timed(const Side& s) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = lv::process::run(s.argv, {}, s.env);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", s.name.c_str(), r.status, r.err.c_str());
    std::exit(1);
  }
  return t;
}

// fps is kFrames / seconds, so the slowest run (hi) gives the low end of the range. For example,
// 8, 10 and 12 s give a median of 24.0 fps and a range of 20.0 .. 30.0.
void print(const Side& s) {
  const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
  std::printf("  %-44s %6.1f fps (median of %zu; %.1f .. %.1f)\n", s.name.c_str(),
              kFrames / lv::bench::median(s.seconds), s.seconds.size(), kFrames / *hi,
              kFrames / *lo);
}

}  // namespace

int main(int argc, char** argv) {
  // The requested count (default 4) is capped at the process's own CPUs. For example, an argument
  // of 8 under a 6-CPU affinity gives 6. A non-numeric argument gives atoi 0.
  const int cores = pin_to(std::min(argc > 1 ? std::atoi(argv[1]) : 4, own_cores()));
  // The pid in the name keeps concurrent runs out of each other's directories.
  const fs::path dir =
      fs::temp_directory_path() / ("clipforge_bench_" + std::to_string(::getpid()));
  std::printf("making the %d-frame 1920x1080 cloth clip...\n", kFrames);
  // Flushed so the message shows before the slow clip generation.
  std::fflush(stdout);
  const auto run =
      lv::clipforge::testing::make_cloth_run(dir, kFrames, {1920, 1080}, std::nullopt, 400, 1.0);

  std::map<std::string, std::string> env;
  // Each entry is split at its first '=': the name comes before it and the value after it.
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Dropped from the copied environment so the caller's shell settings don't reach the children.
  // The lambda below sets LUMIVARN_RENDER_THREADS for each side.
  env.erase("PRINT_FRAMES");
  env.erase("LUMIVARN_RENDER_WORKERS");
  auto clipforge = [&](const std::string& name, const std::string& out,
                       std::vector<std::string> extra, const std::string& threads) {
    Side s{name, {CLIPFORGE_EXE}, env, {}};
    s.argv.insert(s.argv.end(), run.args.begin(), run.args.end());
    // Every argument equal to the fixture's output path, except the executable, is pointed at
    // dir/out. This gives each side its own output file.
    for (auto& a : s.argv)
      if (&a != &s.argv.front() && a == run.out) a = (dir / out).string();
    s.argv.insert(s.argv.end(), {"--fps", "25"});
    s.argv.insert(s.argv.end(), extra.begin(), extra.end());
    // The two look sides differ only as 1 worker with threads = cores versus cores workers with
    // threads = "1".
    s.env["LUMIVARN_RENDER_THREADS"] = threads;
    return s;
  };
  const std::string all = std::to_string(cores);
  // ffmpeg decodes the fixture JPEGs at 25 fps through the same colour-matrix scale filter, then
  // encodes with ENCODE_ARGS_FAST.
  Side reference{
      "ffmpeg, the JPEGs encoded (ENCODE_ARGS_FAST)",
      {"ffmpeg", "-v", "error", "-y", "-framerate", "25", "-i", run.clip.frames + "/%05d.jpg",
       "-vf", "scale=out_color_matrix=bt709:out_range=tv"},
      env,
      {}};
  reference.argv.insert(reference.argv.end(), lv::finepass::ENCODE_ARGS_FAST.begin(),
                        lv::finepass::ENCODE_ARGS_FAST.end());
  reference.argv.push_back(lv::process::ffmpeg_path((dir / "plain.mp4").string()));
  // The order is fixed: indices 0..3 are read by the ratio loop below.
  std::vector<Side> sides = {
      reference, clipforge("clipforge --workers 1", "one", {"--workers", "1"}, all),
      clipforge("clipforge --defocus --texture --ink --workers 1", "look_one",
                {"--defocus", "--texture", "--ink", "--workers", "1"}, all),
      clipforge("clipforge --defocus --texture --ink --workers " + all, "look_many",
                {"--defocus", "--texture", "--ink", "--workers", all}, "1")};

  std::printf("%d cores (this process's affinity), load before: %s\n", cores,
              load_average().c_str());
  // The sides are interleaved inside each round, so a change in machine load during the run is
  // spread over all sides.
  for (int round = 0; round < kRounds; ++round)
    for (Side& s : sides) s.seconds.push_back(timed(s));
  std::printf("load after: %s\n", load_average().c_str());
  for (const Side& s : sides) print(s);

  std::vector<double> plain_ratio, split_gain;
  for (int i = 0; i < kRounds; ++i) {
    // ffmpeg time / clipforge time equals clipforge fps / ffmpeg fps. For example, 10 s against 16
    // s gives 0.62.
    plain_ratio.push_back(sides[0].seconds[size_t(i)] / sides[1].seconds[size_t(i)]);
    // One-worker time / many-worker time. For example, 30 s against 10 s gives a gain of 3.0.
    split_gain.push_back(sides[2].seconds[size_t(i)] / sides[3].seconds[size_t(i)]);
  }
  auto report = [](const char* what, const std::vector<double>& v, const char* goal) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%s: %.2f (%.2f .. %.2f; goal %s)\n", what, lv::bench::median(v), *lo, *hi, goal);
  };
  report("clipforge --workers 1 / ffmpeg's encode", plain_ratio, ">= 0.5");
  report("with --defocus --texture --ink, --workers N / --workers 1", split_gain, ">= 2.5");
  // Any value of BENCH_KEEP, even an empty one, keeps the directory.
  if (std::getenv("BENCH_KEEP"))
    std::printf("clip kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return 0;
}
