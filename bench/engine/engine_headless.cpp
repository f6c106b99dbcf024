// engine_headless [SECONDS]: runs the engine headless on a 1920 x 1080
// synthetic person clip (stand-in models) at --fps 30 and 60, each with and
// without LIVE_TEST_SLOW_MS=40, pinned to two cores when taskset exists, and
// prints per run: shown / camera rate, latency p50 and p95 in frame
// intervals, and the stage medians. Goal: shown >= 98 % of the camera rate,
// latency p95 <= 3 frame intervals.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>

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
  const bool pin = lv::process::run({"sh", "-c", "command -v taskset"}).status == 0;

  lv::fixtures::SceneOptions o;
  o.pose_marks = 7;
  o.motion = lv::fixtures::translation({24, 6}, 150);
  const lv::fixtures::PersonScene scene(o);
  const std::regex summary(
      "shown ([\\d.]+) fps \\| latency p50 (\\S+) ms p95 (\\S+) ms \\| analyse p50 ([\\d.]+) ms "
      "\\| "
      "render p50 ([\\d.]+) ms \\| analysed ([\\d.]+)/s( \\| tween p50 ([\\d.]+) ms)?");
  std::printf("%-18s %10s %12s %12s %10s %10s %10s %10s\n", "run", "shown/cam", "lat p50 (fr)",
              "lat p95 (fr)", "analyse", "render", "tween", "analysed/s");
  for (int fps : {30, 60}) {
    const fs::path clip = dir / ("person_" + std::to_string(fps) + ".mp4");
    lv::fixtures::write_clip(scene, clip.string(), 300, fps, true);
    for (const char* slow : {"0", "40"}) {
      env["LIVE_TEST_SLOW_MS"] = slow;
      std::vector<std::string> cmd;
      if (pin) cmd = {"taskset", "-c", "0,1"};
      for (const std::string& a :
           {std::string(LV_FEEDHOST_EXE), std::string("--video"), clip.string(),
            std::string("--fps"), std::to_string(fps), std::string("--headless"), seconds,
            std::string("--web"), std::string("0")})
        cmd.push_back(a);
      const auto r = lv::process::run(cmd, "", env);
      std::smatch m;
      const std::string name = "fps " + std::to_string(fps) + " slow " + slow + " ms";
      if (r.status != 0 || !std::regex_search(r.out, m, summary)) {
        std::printf("%-18s failed (%d): %s%s\n", name.c_str(), r.status, r.out.c_str(),
                    r.err.c_str());
        continue;
      }
      const double frame_ms = 1000.0 / fps;
      auto intervals = [&](const std::string& ms) {
        return ms == "n/a" ? std::string("n/a")
                           : std::to_string(std::stod(ms) / frame_ms).substr(0, 4);
      };
      std::printf("%-18s %9.1f%% %12s %12s %8s ms %7s ms %7s ms %10s\n", name.c_str(),
                  100.0 * std::stod(m[1]) / fps, intervals(m[2]).c_str(), intervals(m[3]).c_str(),
                  m[4].str().c_str(), m[5].str().c_str(), m[8].matched ? m[8].str().c_str() : "-",
                  m[6].str().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
