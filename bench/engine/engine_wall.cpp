// engine_wall [CORES]: what a large wall picture costs the running engine's
// commands. The engine runs on a 1920 x 1080 synthetic person clip at 30 fps
// with the stand-in models, pinned to CORES (2) of the process's processors,
// the wall sticker on. Once it shows frames, /wall_logo is sent with an
// 8192 x 8192 PNG with alpha and, while that runs, /size every 200 ms; then
// each wall command in turn. Per run: the /wall_logo time, the engine's CPU
// seconds meanwhile, the slowest /size reply meanwhile, and each wall
// command's reply time. Three runs, a fresh engine each; every figure is the
// median and spread over the runs. Goals: each wall command <= 0.3 s on a
// quiet machine, /size <= 1 s while the wall picture is read.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/engine/engine_bench.hpp"
#include "bench/spread.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User plus system CPU seconds of a process so far, -1 when unknown.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A logo-like picture with transparency, smooth enough to compress as logos do.
cv::Mat logo_picture(int side) {
  cv::Mat m(side, side, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(m, {side / 2, side / 2}, side * 2 / 5, {40, 120, 235, 255}, cv::FILLED, cv::LINE_AA);
  cv::putText(m, "WALL", {side / 6, side * 3 / 5}, cv::FONT_HERSHEY_SIMPLEX, side / 180.0,
              {250, 250, 250, 255}, std::max(1, side / 60), cv::LINE_AA);
  return m;
}

struct Command {
  std::string path, reply;  // the reply it should give
};
const std::vector<Command> kCommands = {
    {"/wall_size?v=0.2", "wall placed"},
    {"/wall_at?x=0.3&y=0.3", "wall placed"},
    {"/wall_plate?v=white", "wall placed"},
    {"/wall_plate?v=black", "wall placed"},
    {"/wall_plate?v=white", "wall placed"},
    {"/wall_plate?v=none", "wall placed"},
    {"/wall_size?v=0.16", "wall placed"},
    {"/wall_at", "wall placed"},
    {"/wall_off", "wall off"},
    {"/wall_on", "wall on"},
};

struct Result {
  bool ok = false;
  std::string note;  // the first unexpected reply
  double logo_s = 0, logo_cpu_s = 0, size_s = 0;
  std::vector<double> command_s;  // by kCommands
};

Result run_once(const std::vector<std::string>& pin, const std::string& feedhost,
                const fs::path& clip, const std::map<std::string, std::string>& env,
                const fs::path& picture) {
  Result res;
  const lv::bench::ServedEngine engine(pin, feedhost, clip, env);
  if (!engine.warm()) {
    res.note = "the engine did not listen";
    return res;
  }
  res.ok = true;
  auto expect = [&](const std::string& path, const std::string& reply, const std::string& want) {
    if (reply != want && res.ok) {
      res.ok = false;
      res.note = path + " -> " + (reply.empty() ? "(no reply)" : reply);
    }
  };
  expect("/wall_on", engine.get("/wall_on", 60), "wall placed");

  std::atomic<bool> done{false};
  double slowest_size = 0;
  std::thread sizes([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!done) {
      const auto s0 = Clock::now();
      engine.get("/size?v=1.0", 60);
      slowest_size = std::max(slowest_size, seconds_since(s0));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const double cpu0 = cpu_seconds(engine.pid());
  const auto l0 = Clock::now();
  const std::string path = "/wall_logo?path=" + picture.string();
  expect(path, engine.get(path, 600), "wall placed");
  res.logo_s = seconds_since(l0);
  res.logo_cpu_s = cpu_seconds(engine.pid()) - cpu0;
  done = true;
  sizes.join();
  res.size_s = slowest_size;

  for (const Command& c : kCommands) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto c0 = Clock::now();
    const std::string reply = engine.get(c.path, 60);
    res.command_s.push_back(seconds_since(c0));
    expect(c.path, reply, c.reply);
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t cores = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 2;
  const fs::path dir = fs::temp_directory_path() / ("lv_wall_bench_" + std::to_string(::getpid()));
  const std::map<std::string, std::string> env = lv::bench::standin_env(dir);
  const std::string feedhost = lv::bench::feedhost_under_test(LV_FEEDHOST_EXE);
  const fs::path clip = dir / "person.mp4";
  lv::bench::write_person_clip(clip);
  const fs::path picture = dir / "wall8192.png";
  cv::imwrite(picture.string(), logo_picture(8192));

  const std::vector<std::string> pin = lv::bench::pin_prefix(cores);
  std::printf(
      "engine 1920 x 1080 at 30 fps on %zu cores, %s; wall picture 8192 x 8192 PNG "
      "(%.1f MB); feedhost %s\n",
      pin.empty() ? lv::bench::allowed_cpus().size() : cores, lv::bench::machine().c_str(),
      static_cast<double>(fs::file_size(picture)) / 1e6, feedhost.c_str());
  std::vector<Result> runs;
  for (int run = 0; run < 3; ++run) {
    const Result r = run_once(pin, feedhost, clip, env, picture);
    double slowest = 0;
    for (const double t : r.command_s) slowest = std::max(slowest, t);
    std::printf(
        "  run %d: %s; /wall_logo %.2f s (engine CPU %.2f s), slowest /size meanwhile %.2f s, "
        "slowest wall command %.3f s; load %s\n",
        run + 1, r.ok ? "replies as expected" : r.note.c_str(), r.logo_s, r.logo_cpu_s, r.size_s,
        slowest, lv::bench::load().c_str());
    std::fflush(stdout);
    runs.push_back(r);
  }
  std::vector<double> logo, cpu, size;
  for (const Result& r : runs) {
    logo.push_back(r.logo_s);
    cpu.push_back(r.logo_cpu_s);
    size.push_back(r.size_s);
  }
  std::printf("/wall_logo %s s, engine CPU meanwhile %s s, slowest /size meanwhile %s s\n",
              lv::bench::spread(logo).c_str(), lv::bench::spread(cpu).c_str(),
              lv::bench::spread(size).c_str());
  for (size_t i = 0; i < kCommands.size(); ++i) {
    std::vector<double> t;
    for (const Result& r : runs)
      if (i < r.command_s.size()) t.push_back(r.command_s[i]);
    std::printf("  %-22s %s s\n", kCommands[i].path.c_str(), lv::bench::spread(t, "%.3f").c_str());
  }
  std::printf("goals: each wall command <= 0.3 s (quiet machine), /size <= 1 s; after: %s\n",
              lv::bench::load().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
