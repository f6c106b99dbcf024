// The clipforge program as a user runs it, with the real ffmpeg encoder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/testing/clip_scene.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/affinity.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/video_probe.hpp"

namespace fs = std::filesystem;
using lv::process::RunResult;

namespace {

// This process's environment without the command's own variables; the
// render's threads as given (none: the command's default).
std::map<std::string, std::string> command_env(std::optional<std::string> threads = "2") {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    const std::string k = kv.substr(0, eq);
    if (k != "LUMIVARN_RENDER_WORKERS" && k != "PRINT_FRAMES" && k != "LUMIVARN_RENDER_THREADS")
      env[k] = kv.substr(eq + 1);
  }
  if (threads) env["LUMIVARN_RENDER_THREADS"] = *threads;
  return env;
}

RunResult clipforge(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
  args.insert(args.begin(), LV_CLIPFORGE_EXE);
  args.insert(args.end(), extra.begin(), extra.end());
  return lv::process::run(args, {}, command_env());
}

// The bytes of a finished render's video and side files in `out`, by name.
std::map<std::string, std::string> result_files(const fs::path& out) {
  std::map<std::string, std::string> files;
  for (const char* f : {lv::names::RESULT_FILE, lv::names::QUADS_FILE, lv::names::FACING_FILE})
    files[f] = lv::fileio::read_file((out / f).string());
  return files;
}

void expect_unchanged(const fs::path& out, const std::map<std::string, std::string>& before,
                      const std::string& why) {
  for (const auto& [f, bytes] : before)
    EXPECT_EQ(lv::fileio::read_file((out / f).string()), bytes) << f << " after " << why;
}

// Processes whose command line names `text` (zombies have none).
std::vector<pid_t> pids_naming(const std::string& text) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd;
    try {
      cmd = lv::fileio::read_file((e.path() / "cmdline").string());
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    if (cmd.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

int processes_naming(const std::string& text) {
  return static_cast<int>(pids_naming(text).size());
}

std::vector<std::string> with_out(std::vector<std::string> args, const std::string& out) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--out") args[i + 1] = out;
  return args;
}

std::string last_line(const std::string& text) {
  const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end ? end - 1 : 0);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

// A joined parallel render against the one-process render of the same clip.
void expect_same_frames(const std::string& joined_path, const std::string& single_path, int n) {
  cv::VideoCapture joined(joined_path), single(single_path);
  int frames = 0;
  for (cv::Mat a, b; joined.read(a);) {
    ASSERT_TRUE(single.read(b)) << frames;
    // Parts start their own GOPs: a couple of levels of encoding noise.
    EXPECT_LT(cv::norm(a, b, cv::NORM_L1) / double(a.total() * 3), 3.0) << "frame " << frames;
    ++frames;
  }
  EXPECT_EQ(frames, n);
}

}  // namespace

TEST(ClipforgeProgram, RendersAHundredFrameClothClip) {
  lv::testing::TempDir dir("clipforge_e2e");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 100, {128, 96}, std::nullopt, 64, 0.3);
  std::string facing = "[";
  for (int i = 0; i < 100; ++i) facing += i ? ", 1.0" : "1.0";
  facing += "]";

  const RunResult r = clipforge(s.args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out), "done 100");
  const auto v = lv::testing::probe_video(s.out + "/" + lv::names::RESULT_FILE);
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.pix_fmt, "yuv420p");
  EXPECT_EQ(v.rate, "24/1");
  EXPECT_EQ(v.frames, 100);
  EXPECT_EQ(v.w, 128);
  EXPECT_EQ(v.h, 96);
  const std::string quads = lv::fileio::read_file(s.out + "/quads.json");
  EXPECT_EQ(quads, lv::fileio::read_file(s.quads));
  EXPECT_EQ(lv::fileio::read_file(s.out + "/facing.json"), facing);
  EXPECT_FALSE(fs::exists(s.out + "/" + lv::names::PREVIEW_FILE));

  // geometry only: the same side files, no picture read
  const std::string geo = (dir / "geo").string();
  const RunResult g = clipforge(with_out(s.args, geo), {"--geometry-only", "--defocus"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out, "done 100\n");
  EXPECT_EQ(lv::fileio::read_file(geo + "/quads.json"), quads);
  EXPECT_EQ(lv::fileio::read_file(geo + "/facing.json"), facing);

  // the upload at twice the analysis size: drawn at full size with a preview
  const std::string upload = (dir / "upload.mp4").string();
  const RunResult enc = lv::process::run(
      {"ffmpeg", "-v", "error", "-y", "-framerate", "24", "-i", s.clip.frames + "/%05d.jpg", "-vf",
       "scale=256:192", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", upload});
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string full = (dir / "full").string();
  const RunResult f = clipforge(with_out(s.args, full), {"--full-source", upload});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("full-size render: 256x192 from the analysis at 128x96 (x2.000)\n"),
            std::string::npos)
      << f.out;
  EXPECT_EQ(last_line(f.out), "done 100");
  const auto fv = lv::testing::probe_video(full + "/" + lv::names::RESULT_FILE);
  const auto pv = lv::testing::probe_video(full + "/" + lv::names::PREVIEW_FILE);
  EXPECT_EQ(fv.frames, 100);
  EXPECT_EQ(fv.w, 256);
  EXPECT_EQ(fv.h, 192);
  EXPECT_EQ(pv.frames, 100);
  EXPECT_EQ(pv.w, 128);
  EXPECT_EQ(pv.h, 96);
  EXPECT_EQ(lv::fileio::read_file(full + "/quads.json"), quads);

  // the print look goes to the cloth print pipeline
  const std::string look = (dir / "look").string();
  const RunResult p = clipforge(with_out(s.args, look), {"--print-look", "--deform", "off"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.rfind("print-look: ", 0), 0u) << "the pipeline's own lines: " << p.out;
  EXPECT_EQ(lv::testing::probe_video(look + "/" + lv::names::RESULT_FILE).frames, 100);
  EXPECT_TRUE(fs::exists(look + "/" + lv::names::QUADS_FILE));
}

// Real footage: a dozen frames of vtest.avi with a logo on a fixed patch.
TEST(ClipforgeProgram, SmokeRenderOnRealFootage) {
  lv::testing::TempDir dir("clipforge_vtest");
  const std::string video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  ASSERT_TRUE(fs::exists(video)) << "opencv-doc is not installed";
  cv::VideoCapture cap(video);
  const fs::path frames = dir / "frames", masks = dir / "masks";
  fs::create_directories(frames);
  fs::create_directories(masks);
  lv::pyjson::Value quads = lv::pyjson::Value::object();
  cv::Mat img;
  int n = 0;
  while (n < 12 && cap.read(img)) {
    cv::imwrite((frames / lv::names::frame(n)).string(), img);
    cv::Mat mask(img.size(), CV_8U, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(300, 200, 200, 160), cv::Scalar(255), cv::FILLED);
    cv::imwrite((masks / lv::names::frame(n, "png")).string(), mask);
    const double x = 320 + 2.0 * n;
    quads.set(std::to_string(n),
              lv::pyjson::Value::array({lv::pyjson::Value::array({x, 220.0}),
                                        lv::pyjson::Value::array({x + 150, 225.0}),
                                        lv::pyjson::Value::array({x + 145, 330.0}),
                                        lv::pyjson::Value::array({x - 5, 325.0})}));
    ++n;
  }
  ASSERT_EQ(n, 12);
  lv::fileio::write_atomic((dir / "quads.json").string(), lv::pyjson::dumps(quads));
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir / "logo_src", 1, {64, 48}, std::nullopt, 160);
  const std::string out = (dir / "out").string();
  const RunResult r =
      clipforge({"--quads", (dir / "quads.json").string(), "--frames", frames.string(), "--masks",
                 masks.string(), "--logo", s.logo, "--out", out, "--fps", "10", "--defocus"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out), "done 12");
  EXPECT_NE(r.out.find("scene blur at the object: sigma median "), std::string::npos) << r.out;
  const auto v = lv::testing::probe_video(out + "/" + lv::names::RESULT_FILE);
  EXPECT_EQ(v.frames, 12);
  EXPECT_EQ(v.w, img.cols);
  cv::VideoCapture res(out + "/" + lv::names::RESULT_FILE);
  cv::Mat first;
  ASSERT_TRUE(res.read(first));
  fs::create_directories(fs::path(LV_BINARY_DIR) / "tests/artifacts");
  cv::imwrite((fs::path(LV_BINARY_DIR) / "tests/artifacts/clipforge_vtest.png").string(), first);
}

// Four worker processes: parts, their list, the joined video, the geometry
// child's side files; with the print look the workers' side files merged.
TEST(ClipforgeProgram, RendersInWorkerProcesses) {
  lv::testing::TempDir dir("clipforge_workers");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 100, {128, 96}, std::nullopt, 64, 0.3);
  const std::string one = (dir / "one").string();
  ASSERT_EQ(clipforge(with_out(s.args, one)).status, 0);

  const RunResult r = clipforge(s.args, {"--workers", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("parallel render: 4 workers x ~25 frames\ndone 100\n"), std::string::npos)
      << r.out;
  const fs::path out = s.out, parts = out / "parts";
  std::string list;
  for (int i = 0; i < 4; ++i) {
    const fs::path part = parts / std::to_string(i);
    EXPECT_TRUE(fs::exists(part / lv::names::QUADS_FILE)) << i;
    EXPECT_FALSE(fs::exists(part / lv::names::RESULT_FILE)) << i;
    list += "file '" + (fs::canonical(part) / lv::names::RESULT_FILE).string() + "'\n";
  }
  EXPECT_EQ(lv::fileio::read_file((parts / "list.txt").string()), list);
  EXPECT_FALSE(fs::exists(out / lv::names::PRECOMP_FILE));
  // The side files are the whole clip's, as one process writes them.
  for (const char* f : {lv::names::QUADS_FILE, lv::names::FACING_FILE})
    EXPECT_EQ(lv::fileio::read_file((out / f).string()), lv::fileio::read_file(one + "/" + f)) << f;
  // The joined video is the one-process render, frame by frame.
  expect_same_frames((out / lv::names::RESULT_FILE).string(), one + "/" + lv::names::RESULT_FILE,
                     100);

  const std::string look = (dir / "look").string();
  const RunResult p =
      clipforge(with_out(s.args, look), {"--workers", "4", "--print-look", "--deform", "off"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(lv::testing::probe_video(look + "/" + lv::names::RESULT_FILE).frames, 100);
  EXPECT_FALSE(fs::exists(look + "/" + lv::names::PRECOMP_FILE));
  lv::pyjson::Value facing = lv::pyjson::Value::array();
  for (int i = 0; i < 4; ++i) {
    const auto part = lv::pyjson::loads(
        lv::fileio::read_file(look + "/parts/" + std::to_string(i) + "/" + lv::names::FACING_FILE));
    for (size_t k = 0; k < part.size(); ++k) facing.push_back(part.at(k));
  }
  EXPECT_EQ(facing.size(), 100u);
  EXPECT_EQ(lv::fileio::read_file(look + "/" + lv::names::FACING_FILE), lv::pyjson::dumps(facing));
  EXPECT_EQ(lv::fileio::read_file(look + "/" + lv::names::QUADS_FILE),
            lv::fileio::read_file(look + "/parts/0/" + lv::names::QUADS_FILE));
}

// With blur measurements the workers share one measurement of the clip: the
// same series (so the same lines and frames) as one process, and no
// measurement file left behind.
TEST(ClipforgeProgram, WorkersShareTheClipMeasurements) {
  lv::testing::TempDir dir("clipforge_measures");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 96, {128, 96}, std::nullopt, 64, 0.3);
  const std::string one = (dir / "one").string();
  const std::vector<std::string> look = {"--defocus", "--texture", "--ink"};
  const RunResult a = clipforge(with_out(s.args, one), look);
  ASSERT_EQ(a.status, 0) << a.err;
  std::vector<std::string> parallel = look;
  parallel.insert(parallel.end(), {"--workers", "4"});
  const RunResult b = clipforge(s.args, parallel);
  ASSERT_EQ(b.status, 0) << b.err;
  auto blur_lines = [](const std::string& text) {
    std::string lines;
    for (const char* key : {"motion blur measured", "scene blur at the object"}) {
      const size_t at = text.find(key);
      if (at != std::string::npos) lines += text.substr(at, text.find('\n', at) - at + 1);
    }
    return lines;
  };
  EXPECT_NE(blur_lines(a.out).find("scene blur at the object"), std::string::npos) << a.out;
  EXPECT_EQ(blur_lines(b.out), blur_lines(a.out)) << b.out;
  const fs::path out = s.out;
  EXPECT_FALSE(fs::exists(out / lv::names::CLIP_MEASURES_FILE));
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(fs::exists(out / "parts" / std::to_string(i) / lv::names::CLIP_MEASURES_FILE));
  for (const char* f : {lv::names::QUADS_FILE, lv::names::FACING_FILE})
    EXPECT_EQ(lv::fileio::read_file((out / f).string()), lv::fileio::read_file(one + "/" + f)) << f;
  expect_same_frames((out / lv::names::RESULT_FILE).string(), one + "/" + lv::names::RESULT_FILE,
                     96);
}

// A mask that can't be read stops the worker whose range holds it; the
// others finish, and the command reports every exit code.
TEST(ClipforgeProgram, AFailedWorkerFailsTheRender) {
  lv::testing::TempDir dir("clipforge_workers");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 100, {128, 96}, std::nullopt, 64, 0.3);
  lv::fileio::write_atomic(s.clip.masks + "/" + lv::names::frame(60, "png"), "not a picture");
  const RunResult r = clipforge(s.args, {"--workers", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parallel render: a worker failed (exit codes [0, 0, 0, 1, 0])\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(s.out + "/parts/list.txt"));                    // nothing joined
  EXPECT_TRUE(fs::exists(s.out + "/parts/3/" + lv::names::RESULT_FILE));  // left as it was
  // The failed worker (frames 50..74) kept no video under either name.
  EXPECT_FALSE(fs::exists(s.out + "/parts/2/" + lv::names::RESULT_FILE));
  EXPECT_FALSE(fs::exists(s.out + "/parts/2/result.tmp.mp4"));
}

// A re-run that fails on a corrupt frame, or is killed, leaves the finished
// result and its side files as they were; a killed run's temporary video is
// replaced by the next run and never taken as a result.
TEST(ClipforgeProgram, AFailedRerunKeepsTheEarlierResult) {
  lv::testing::TempDir dir("clipforge_rerun");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 12, {128, 96}, std::nullopt, 64, 0.3);
  ASSERT_EQ(clipforge(s.args).status, 0);
  const fs::path out = s.out;
  const auto before = result_files(out);
  const auto unchanged = [&](const std::string& why) { expect_unchanged(out, before, why); };
  const std::string stale = (out / "result.tmp.mp4").string();
  const std::string frame6 = s.clip.frames + "/" + lv::names::frame(6);
  const std::string good6 = lv::fileio::read_file(frame6);
  lv::fileio::write_atomic(frame6, "not a picture");
  lv::fileio::write_atomic(stale, "left by a killed run");
  const RunResult r = clipforge(s.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(frame6), std::string::npos) << r.err;
  unchanged("a corrupt frame");
  EXPECT_FALSE(fs::exists(stale));

  lv::fileio::write_atomic(frame6, good6);
  lv::fileio::write_atomic(stale, "left by a killed run");
  ASSERT_EQ(clipforge(s.args).status, 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(lv::testing::probe_video((out / lv::names::RESULT_FILE).string()).frames, 12);

  // An empty range is refused like one outside the clip, before anything is written.
  const RunResult empty = clipforge(s.args, {"--frame-range", "10", "2"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "--frame-range 10 2 holds no frame\n");
}

// A geometry-only run opens the encoder as every run does: its empty video
// replaces an earlier render's, so no other run's video sits beside the new
// side files.
TEST(ClipforgeProgram, AGeometryOnlyRunReplacesTheEarlierResult) {
  lv::testing::TempDir dir("clipforge_geometry");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 12, {128, 96}, std::nullopt, 64, 0.3);
  ASSERT_EQ(clipforge(s.args).status, 0);
  const fs::path result = fs::path(s.out) / lv::names::RESULT_FILE;
  ASSERT_EQ(lv::testing::probe_video(result.string()).frames, 12);
  fs::remove(fs::path(s.out) / lv::names::QUADS_FILE);
  const RunResult r = clipforge(s.args, {"--geometry-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.out), "done 12");
  const auto v = lv::testing::probe_video(result.string());
  EXPECT_EQ(v.codec, "");
  EXPECT_EQ(v.frames, 0);
  EXPECT_FALSE(fs::exists(fs::path(s.out) / "result.tmp.mp4"));
  EXPECT_TRUE(fs::exists(fs::path(s.out) / lv::names::QUADS_FILE));
}

// Ctrl-C at the terminal (SIGINT to the command's process group) or SIGTERM
// to the command, in one process or three: the workers and encoders stop,
// what the run made under temporary names goes, one line is printed, and the
// earlier result and its side files stay byte for byte.
TEST(ClipforgeProgram, AnInterruptedRenderLeavesOnlyTheEarlierResult) {
  lv::testing::TempDir dir("clipforge_interrupt");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 150, {160, 120}, std::nullopt, 64, 0.3);
  ASSERT_EQ(clipforge(s.args).status, 0);
  const fs::path out = s.out;
  const auto before = result_files(out);
  struct Case {
    const char* workers;
    int sig;
    bool whole_group;  // as the terminal sends a Ctrl-C
    const char* underway;
  };
  for (const Case& c : {Case{"1", SIGINT, true, "result.tmp.mp4"},
                        Case{"3", SIGINT, true, "parts/2/result.tmp.mp4"},
                        Case{"3", SIGTERM, false, "parts/0/result.tmp.mp4"},
                        Case{"1", SIGTERM, false, "result.tmp.mp4"}}) {
    const std::string name = std::string(c.workers) + " " + strsignal(c.sig);
    lv::process::Options o;
    o.argv = s.args;
    o.argv.insert(o.argv.begin(), LV_CLIPFORGE_EXE);
    o.argv.insert(o.argv.end(), {"--defocus", "--workers", c.workers});
    o.env = command_env();
    o.out = lv::process::Stdio::Pipe;
    o.err = lv::process::Stdio::Pipe;
    o.own_group = true;
    lv::process::Child child = lv::process::spawn(o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out / c.underway) && std::chrono::steady_clock::now() < deadline &&
           !child.try_wait())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(out / c.underway)) << name << ": the render never got under way";
    ASSERT_EQ(::kill(c.whole_group ? -child.pid() : child.pid(), c.sig), 0);
    child.read_all_out();
    const std::string err = child.read_all_err();
    EXPECT_EQ(child.wait(), 128 + c.sig) << name;
    EXPECT_EQ(err, "interrupted\n") << name;
    for (const char* temporary : {"result.tmp.mp4", "parts", lv::names::CLIP_MEASURES_FILE})
      EXPECT_FALSE(fs::exists(out / temporary)) << name << ": " << temporary;
    expect_unchanged(out, before, name);
    EXPECT_EQ(processes_naming(s.out), 0) << name << ": a worker or encoder still runs";
  }
}

// The command killed outright (SIGKILL) or its terminal closed (SIGHUP) in
// the middle of a render in three processes: no worker or encoder outlives
// it, a hang-up ends it as SIGTERM does, and a new run started at once in the
// same folder succeeds.
TEST(ClipforgeProgram, NoChildOutlivesTheCommandAndARerunSucceeds) {
  lv::testing::TempDir dir("clipforge_killed");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 96, {128, 96}, std::nullopt, 64, 0.3);
  const std::vector<std::string> three = {"--workers", "3"};
  const fs::path out = s.out;
  std::map<std::string, std::string> before;  // the result of the re-run after SIGKILL
  // Orphans come to this process, so that it sees how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unadopt {
    ~Unadopt() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unadopt;
  for (const int sig : {SIGKILL, SIGHUP}) {
    const std::string name = strsignal(sig);
    lv::process::Options o;
    o.argv = s.args;
    o.argv.insert(o.argv.begin(), LV_CLIPFORGE_EXE);
    o.argv.insert(o.argv.end(), three.begin(), three.end());
    o.env = command_env();
    o.out = lv::process::Stdio::Null;
    o.err = lv::process::Stdio::Pipe;
    o.own_group = true;
    lv::process::Child child = lv::process::spawn(o);
    // Every worker started, each with most of its part still to do.
    const auto underway = [&] {
      for (const char* part : {"0", "1", "2"})
        if (pids_naming((out / "parts" / part).string() + '\0').empty()) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!underway() && std::chrono::steady_clock::now() < deadline && !child.try_wait())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(underway()) << name << ": never under way";
    const std::vector<pid_t> run = pids_naming(s.out);
    ASSERT_GE(run.size(), 4u) << name << ": the command and its workers";
    // To the group, as the terminal sends it; the workers lead groups of their own.
    ASSERT_EQ(::kill(-child.pid(), sig), 0);
    const lv::process::ExitStatus status = child.wait();
    if (sig == SIGHUP) {
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(status, 129);
      EXPECT_EQ(child.read_all_err(), "interrupted\n");
      for (const char* temporary : {"result.tmp.mp4", "parts"})
        EXPECT_FALSE(fs::exists(out / temporary)) << name << ": " << temporary;
      expect_unchanged(out, before, name);
    }
    // The re-run starts at once, while the killed run's children may still be ending.
    lv::process::Child again = lv::process::spawn(o);
    if (sig == SIGKILL) {
      EXPECT_EQ(status, -SIGKILL);
      // Its children are this process's now: each was stopped by SIGTERM (and
      // removed its temporary files, 143, once it had started), none went on
      // to finish its part (0).
      int adopted = 0;
      for (const pid_t pid : run) {
        int st = 0;
        pid_t got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((got = ::waitpid(pid, &st, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (got != pid) continue;  // the command itself, or an encoder its worker reaped
        ++adopted;
        EXPECT_TRUE((WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) ||
                    (WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM))
            << "process " << pid << " ended with wait status " << st;
      }
      EXPECT_GE(adopted, 3) << "the workers";
      // Stopped because their parent ended, they had nobody to tell.
      EXPECT_EQ(child.read_all_err(), "");
    }
    const std::string again_err = again.read_all_err();
    EXPECT_EQ(again.wait(), 0) << name << ": " << again_err;
    EXPECT_EQ(lv::testing::probe_video((out / lv::names::RESULT_FILE).string()).frames, 96) << name;
    before = result_files(out);
    for (const pid_t pid : run) {
      std::string stat;
      try {
        stat = lv::fileio::read_file("/proc/" + std::to_string(pid) + "/stat");
      } catch (const std::exception&) {
        continue;  // gone and reaped
      }
      // A zombie (state Z after the command's name) has ended.
      const size_t paren = stat.rfind(')');
      EXPECT_TRUE(paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0)
          << name << ": process " << pid << " of the killed run still runs: " << stat;
    }
    EXPECT_EQ(processes_naming(s.out), 0) << name;
  }
}

// Pinned to one core with the default thread count, in one process or two,
// a render prints nothing on the error output: no library warns about
// threads it cannot have.
TEST(ClipforgeProgram, OneCoreRendersWithoutWarnings) {
  lv::testing::TempDir dir("clipforge_one_core");
  const auto s =
      lv::clipforge::testing::make_cloth_run(dir.path(), 60, {96, 72}, std::nullopt, 64, 0.3);
  const int core = lv::testing::first_core();
  for (const char* workers : {"1", "2"}) {
    std::vector<std::string> args = {"taskset", "-c", std::to_string(core), LV_CLIPFORGE_EXE};
    args.insert(args.end(), s.args.begin(), s.args.end());
    args.insert(args.end(), {"--workers", workers});
    const RunResult r = lv::process::run(args, {}, command_env(std::nullopt));
    EXPECT_EQ(r.status, 0) << workers;
    EXPECT_EQ(r.err, "") << workers;
    EXPECT_EQ(last_line(r.out), "done 60") << workers;
  }
}
