// engine_headless [SECONDS=20]: runs the engine headless on a 1920 x 1080
// synthetic person clip (stand-in models), pinned to two or four of the
// process's processors: at 30 fps without the wall sticker, with it placed
// and on, and with it on choosing its own spot, and at 60 fps on four
// without it. The settings take turns, three runs each; per setting it
// prints shown / camera rate and latency p95 in frame intervals as the median
// and spread over the runs, the stage medians and the wall's follow rate of
// the last run, and the load after each run. Goals: 30 fps on two cores
// shown >= 0.98, p95 <= 3 intervals; with the sticker placed, shown >= 0.85
// on two cores and >= 0.95, p95 <= 3 on four, and never less on four than on
// two; while the sticker finds its own spot (two cores), shown >= 0.9 of the
// rate without it; 60 fps on four cores shown >= 0.95, p95 <= 4.
// For information, no goal: 30 fps on two and on four cores, without and with
// the sticker placed, with the heavy stand-in models (about the real models'
// multiply-adds): shown / camera and the analysis time p50, median and spread.
//
// The wall sticker is turned on as the page turns it on: through the
// engine's web server on a free loopback port, at a given centre so that it
// draws from the first frame with a person, or without one ("automatic").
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
// soon as it listens (the measured seconds start with the server), placed at
// a centre unless `automatic`. `note` says how soon the engine answered
// "wall on", or why the run does not count. (A headless run does not renew
// the status record, so the replies are the evidence; "wall error" in the
// output fails the run.)
lv::process::RunResult run_with_wall(std::vector<std::string> cmd,
                                     std::map<std::string, std::string> env, bool automatic,
                                     std::string& note) {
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
  const std::string at = !listening  ? ""
                         : automatic ? "wall placed"
                                     : get(port, token, "/wall_at?x=0.72&y=0.25");
  const std::string on = at.starts_with("wall placed") ? get(port, token, "/wall_on") : "";
  // Without a sticker yet, "wall on" makes one and answers "wall placed".
  const bool placed = on == "wall on" || (automatic && on == "wall placed");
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
  // 20 s a run: the engine counts from its start, so the first frame's wait
  // (models and caches warming) weighs less than in a short run.
  const std::string seconds = argc > 1 ? argv[1] : "20";
  const fs::path dir =
      fs::temp_directory_path() / ("lv_engine_bench_" + std::to_string(::getpid()));
  const std::map<std::string, std::string> env = lv::bench::standin_env(dir);
  std::map<std::string, std::string> heavy_env = env;
  lv::bench::link_standins(dir / "heavy_models", true);
  heavy_env["LIVE_MODELS"] = (dir / "heavy_models").string();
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
      "render p50 ([\\d.]+) ms \\| analysed ([\\d.]+)/s( \\| tween p50 ([\\d.]+) ms)?"
      "( \\| wall follow p50 ([\\d.]+) ms \\| followed ([\\d.]+)/s)?"
      "( \\| wall search ([\\d.]+) s at ([\\d.]+) fps)?");
  const std::vector<int> cpus = lv::bench::allowed_cpus();
  std::printf("engine 1920 x 1080 (%s), %s s a run, 3 runs a setting; %s\n", feedhost.c_str(),
              seconds.c_str(), lv::bench::machine().c_str());
  enum class Wall { off, placed, automatic };
  struct Setting {
    int fps;
    size_t cores;
    Wall wall;
    const char* goal;
    std::vector<double> shown, p95, search;  // search: shown / camera while finding a spot
    std::string last;
    bool heavy = false;                // the heavy stand-in models
    std::vector<double> analyse = {};  // analysis p50 of each run, ms
  };
  std::vector<Setting> settings = {
      {30, 2, Wall::off, "shown >= 0.98, p95 <= 3", {}, {}, {}, {}},
      {30, 2, Wall::placed, "shown >= 0.85", {}, {}, {}, {}},
      {30, 4, Wall::placed, "shown >= 0.95, p95 <= 3, and not below 2 cores", {}, {}, {}, {}},
      {30,
       2,
       Wall::automatic,
       "shown while searching >= 0.9 of 2 cores without it",
       {},
       {},
       {},
       {}},
      {60, 4, Wall::off, "shown >= 0.95, p95 <= 4", {}, {}, {}, {}}};
  for (const size_t cores : {2, 4})
    for (const Wall wall : {Wall::off, Wall::placed})
      settings.push_back({30, cores, wall, "none, for information", {}, {}, {}, {}, true, {}});
  const char* wall_words[] = {"", " with the wall sticker",
                              " with the wall sticker finding its spot"};
  const auto label = [&](const Setting& st) {
    return std::to_string(st.fps) + " fps on " + std::to_string(st.cores) + " cores" +
           wall_words[static_cast<int>(st.wall)] + (st.heavy ? ", heavy stand-in models" : "");
  };
  for (const int fps : {30, 60})
    lv::fixtures::write_clip(scene, (dir / ("person_" + std::to_string(fps) + ".mp4")).string(),
                             300, fps, true);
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
      const auto& run_env = st.heavy ? heavy_env : env;
      if (st.wall != Wall::off) {
        r = run_with_wall(cmd, run_env, st.wall == Wall::automatic, note);
      } else {
        cmd.insert(cmd.end(), {"--web", "0"});
        r = lv::process::run(cmd, "", run_env);
      }
      std::smatch m;
      if (r.status != 0 || !std::regex_search(r.out, m, summary)) {
        std::printf("%s failed (%d, %s): %s%s\n", label(st).c_str(), r.status, note.c_str(),
                    r.out.c_str(), r.err.c_str());
        continue;
      }
      const double frame_ms = 1000.0 / st.fps;
      st.shown.push_back(std::stod(m[1]) / st.fps);
      if (m[3] != "n/a") st.p95.push_back(std::stod(m[3]) / frame_ms);
      st.analyse.push_back(std::stod(m[4]));
      if (m[13].matched) st.search.push_back(std::stod(m[14]) / st.fps);
      st.last = "analyse " + m[4].str() + " ms, render " + m[5].str() + " ms, tween " +
                (m[8].matched ? m[8].str() : std::string("-")) + " ms, analysed " + m[6].str() +
                "/s";
      if (m[9].matched)
        st.last += ", wall follow " + m[10].str() + " ms, followed " + m[11].str() + "/s";
      if (m[12].matched) st.last += ", searched " + m[13].str() + " s";
      char searched[64] = "";
      if (m[12].matched)
        std::snprintf(searched, sizeof searched, ", while searching %.3f",
                      std::stod(m[14]) / st.fps);
      std::printf("  run %d, %s: shown %.3f%s, analyse p50 %s ms; %s%sload %s\n", run + 1,
                  label(st).c_str(), std::stod(m[1]) / st.fps, searched, m[4].str().c_str(),
                  note.c_str(), note.empty() ? "" : "; ", lv::bench::load().c_str());
    }
  }
  for (const Setting& st : settings) {
    std::printf("%s: shown/camera %s, latency p95 %s intervals", label(st).c_str(),
                lv::bench::spread(st.shown, "%.3f").c_str(), lv::bench::spread(st.p95).c_str());
    if (st.heavy) std::printf(", analyse p50 %s ms", lv::bench::spread(st.analyse).c_str());
    if (st.wall == Wall::automatic)
      std::printf(", shown/camera while searching %s",
                  lv::bench::spread(st.search, "%.3f").c_str());
    std::printf(" (goal %s); last run %s\n", st.goal, st.last.c_str());
  }
  // The two comparisons the goals name, median against median.
  const auto median = [](std::vector<double> v) { return v.empty() ? 0.0 : lv::bench::median(v); };
  if (!settings[1].shown.empty() && !settings[2].shown.empty())
    std::printf("wall sticker placed, 4 cores / 2 cores shown: %.3f (goal >= 1)\n",
                median(settings[2].shown) / median(settings[1].shown));
  if (!settings[0].shown.empty() && !settings[3].search.empty())
    std::printf(
        "2 cores, shown while the sticker searches / without the sticker: %.3f (goal >= 0.9)\n",
        median(settings[3].search) / median(settings[0].shown));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
