// engine_headless [SECONDS]: runs the engine headless on a 1920 x 1080
// synthetic person clip (stand-in models): at 30 fps pinned to two of the
// process's processors, and at 60 fps pinned to four. The settings take turns,
// three runs each; per setting it prints shown / camera rate and latency p95
// in frame intervals as the median and spread over the runs, the stage
// medians of the last run, and the load after each run. Goals: two cores at
// 30 fps shown >= 0.98, p95 <= 3 intervals; four cores at 60 fps shown >= 0.9,
// p95 <= 4 intervals.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>

#include "bench/spread.hpp"
#include "support/process.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace fs = std::filesystem;

extern char** environ;

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "15";
  const fs::path dir =
      fs::temp_directory_path() / ("lv_engine_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "models");
  fs::create_symlink(fs::path(LV_STANDIN_DIR) / "standin_seg.onnx",
                     dir / "models/selfie_multiclass_256x256.onnx");
  fs::create_symlink(fs::path(LV_STANDIN_DIR) / "standin_pose.onnx",
                     dir / "models/rtmpose-s_256x192.onnx");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["LIVE_MODELS"] = (dir / "models").string();
  env["LIVE_DATA"] = (dir / "data").string();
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
    std::vector<double> shown, p95;
    std::string last;
  };
  std::vector<Setting> settings = {{30, 2, "shown >= 0.98, p95 <= 3", {}, {}, {}},
                                   {60, 4, "shown >= 0.9, p95 <= 4", {}, {}, {}}};
  for (Setting& st : settings)
    lv::fixtures::write_clip(scene, (dir / ("person_" + std::to_string(st.fps) + ".mp4")).string(),
                             300, st.fps, true);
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
            std::to_string(st.fps), std::string("--headless"), seconds, std::string("--web"),
            std::string("0")})
        cmd.push_back(a);
      const auto r = lv::process::run(cmd, "", env);
      std::smatch m;
      if (r.status != 0 || !std::regex_search(r.out, m, summary)) {
        std::printf("fps %d failed (%d): %s%s\n", st.fps, r.status, r.out.c_str(), r.err.c_str());
        continue;
      }
      const double frame_ms = 1000.0 / st.fps;
      st.shown.push_back(std::stod(m[1]) / st.fps);
      if (m[3] != "n/a") st.p95.push_back(std::stod(m[3]) / frame_ms);
      st.last = "analyse " + m[4].str() + " ms, render " + m[5].str() + " ms, tween " +
                (m[8].matched ? m[8].str() : std::string("-")) + " ms, analysed " + m[6].str() +
                "/s";
      std::printf("  run %d, %d fps on %zu cores: shown %.3f; load %s\n", run + 1, st.fps, st.cores,
                  std::stod(m[1]) / st.fps, lv::bench::load().c_str());
    }
  }
  for (const Setting& st : settings)
    std::printf(
        "%d fps on %zu cores: shown/camera %s, latency p95 %s intervals (goal %s); last "
        "run %s\n",
        st.fps, st.cores, lv::bench::spread(st.shown, "%.3f").c_str(),
        lv::bench::spread(st.p95).c_str(), st.goal, st.last.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
