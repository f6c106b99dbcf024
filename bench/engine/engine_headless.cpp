// engine_headless [SECONDS]: runs the engine headless on a 1920 x 1080
// synthetic person clip (stand-in models): at 30 fps pinned to two of the
// process's processors, the same with the wall sticker on, and at 60 fps
// pinned to four. The settings take turns, three runs each; per setting it
// prints shown / camera rate and latency p95 in frame intervals as the median
// and spread over the runs, the stage medians of the last run, and the load
// after each run. Goals: two cores at 30 fps shown >= 0.98, p95 <= 3
// intervals; with the wall sticker shown >= 0.9; four cores at 60 fps shown
// >= 0.9, p95 <= 4 intervals.
//
// The wall sticker is turned on as the page turns it on: through the
// engine's web server on a free loopback port, at a given centre so that it
// draws from the first frame with a person.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "bench/engine/engine_bench.hpp"
#include "bench/spread.hpp"
#include "support/process.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace fs = std::filesystem;
using lv::bench::get;

namespace {

// One engine run with the wall sticker turned on through the web server as
// soon as it listens (the measured seconds start with the server). `note`
// says how soon the engine answered "wall on", or why the run does not count.
// (A headless run does not renew the status record, so the replies are the
// evidence; "wall error" in the output fails the run.)
lv::process::RunResult run_with_wall(std::vector<std::string> cmd,
                                     std::map<std::string, std::string> env, std::string& note) {
  const int port = lv::bench::free_port();
  const std::string token = "bench-" + std::to_string(::getpid());
  env["LIVE_TOKEN"] = token;
  cmd.push_back("--web");
  cmd.push_back(std::to_string(port));
  lv::process::Options o;
  o.argv = cmd;
  o.env = env;
  o.out = lv::process::Stdio::Pipe;
  o.err_to_out = true;
  o.in = lv::process::Stdio::Null;
  lv::process::Child child = lv::process::spawn(o);
  lv::process::RunResult r;
  bool listening = false;
  while (const auto line = child.read_line()) {
    r.out += *line + "\n";
    if (line->starts_with("live result: ")) {
      listening = true;
      break;
    }
  }
  // The rest of the output is read while the commands go in.
  std::thread reader([&] { r.out += child.read_all_out(); });
  const auto t0 = std::chrono::steady_clock::now();
  // A sticker with a centre is placed on its first frame; "wall on" means
  // every printed frame with a person goes through it from now on.
  const std::string at = listening ? get(port, token, "/wall_at?x=0.72&y=0.25") : "";
  const std::string on = at.starts_with("wall placed") ? get(port, token, "/wall_on") : "";
  const bool placed = on == "wall on";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %.2f s after the web server",
                placed ? "wall on" : "wall refused",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  note = buf;
  if (!placed) note += ": " + at + " / " + on;
  reader.join();  // to the end of the output: the engine has ended
  r.status = child.wait();
  if (!placed) r.status = r.status == 0 ? 1 : r.status;
  if (r.out.find("wall error") != std::string::npos) {
    r.status = r.status == 0 ? 1 : r.status;
    note = "wall error";
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "15";
  const fs::path dir =
      fs::temp_directory_path() / ("lv_engine_bench_" + std::to_string(::getpid()));
  std::map<std::string, std::string> env = lv::bench::standin_env(dir);
  // LV_FEEDHOST runs another build of the engine (to compare two builds in turns).
  const char* other = std::getenv("LV_FEEDHOST");
  const std::string feedhost = other && *other ? other : LV_FEEDHOST_EXE;
  const bool pin = lv::process::run({"sh", "-c", "command -v taskset"}).status == 0;

  lv::fixtures::SceneOptions o;
  o.pose_marks = 7;
  o.motion = lv::fixtures::translation({24, 6}, 150);
  const lv::fixtures::PersonScene scene(o);
  const std::regex summary(
      "shown ([\\d.]+) fps \\| latency p50 (\\S+) ms p95 (\\S+) ms \\| analyse p50 ([\\d.]+) ms "
      "\\| "
      "render p50 ([\\d.]+) ms \\| analysed ([\\d.]+)/s( \\| tween p50 ([\\d.]+) ms)?");
  const std::vector<int> cpus = lv::bench::allowed_cpus();
  std::printf("engine 1920 x 1080 (%s), %s s a run, 3 runs a setting; %s\n", feedhost.c_str(),
              seconds.c_str(), lv::bench::machine().c_str());
  struct Setting {
    int fps;
    size_t cores;
    const char* goal;
    bool wall = false;
    std::vector<double> shown, p95;
    std::string last;
  };
  std::vector<Setting> settings = {{30, 2, "shown >= 0.98, p95 <= 3", false, {}, {}, {}},
                                   {30, 2, "shown >= 0.9", true, {}, {}, {}},
                                   {60, 4, "shown >= 0.9, p95 <= 4", false, {}, {}, {}}};
  for (Setting& st : settings)
    if (!st.wall)
      lv::fixtures::write_clip(
          scene, (dir / ("person_" + std::to_string(st.fps) + ".mp4")).string(), 300, st.fps, true);
  for (int run = 0; run < 3; ++run) {
    for (Setting& st : settings) {
      std::vector<std::string> cmd;
      if (pin && cpus.size() >= st.cores) {
        std::string list;
        for (size_t i = 0; i < st.cores; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
        cmd = {"taskset", "-c", list};
      }
      const fs::path clip = dir / ("person_" + std::to_string(st.fps) + ".mp4");
      for (const std::string& a :
           {feedhost, std::string("--video"), clip.string(), std::string("--fps"),
            std::to_string(st.fps), std::string("--headless"), seconds})
        cmd.push_back(a);
      std::string note;
      lv::process::RunResult r;
      if (st.wall) {
        r = run_with_wall(cmd, env, note);
      } else {
        cmd.insert(cmd.end(), {"--web", "0"});
        r = lv::process::run(cmd, "", env);
      }
      std::smatch m;
      if (r.status != 0 || !std::regex_search(r.out, m, summary)) {
        std::printf("fps %d%s failed (%d, %s): %s%s\n", st.fps, st.wall ? " with the wall" : "",
                    r.status, note.c_str(), r.out.c_str(), r.err.c_str());
        continue;
      }
      const double frame_ms = 1000.0 / st.fps;
      st.shown.push_back(std::stod(m[1]) / st.fps);
      if (m[3] != "n/a") st.p95.push_back(std::stod(m[3]) / frame_ms);
      st.last = "analyse " + m[4].str() + " ms, render " + m[5].str() + " ms, tween " +
                (m[8].matched ? m[8].str() : std::string("-")) + " ms, analysed " + m[6].str() +
                "/s";
      std::printf("  run %d, %d fps on %zu cores%s: shown %.3f; %s%sload %s\n", run + 1, st.fps,
                  st.cores, st.wall ? " with the wall sticker" : "", std::stod(m[1]) / st.fps,
                  note.c_str(), note.empty() ? "" : "; ", lv::bench::load().c_str());
    }
  }
  for (const Setting& st : settings)
    std::printf(
        "%d fps on %zu cores%s: shown/camera %s, latency p95 %s intervals (goal %s); last "
        "run %s\n",
        st.fps, st.cores, st.wall ? " with the wall sticker on" : "",
        lv::bench::spread(st.shown, "%.3f").c_str(), lv::bench::spread(st.p95).c_str(), st.goal,
        st.last.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
