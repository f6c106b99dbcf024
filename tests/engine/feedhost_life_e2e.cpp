// The engine's life from outside: exit statuses, the parent watch, tween
// switched on by a slow analysis, and an automatic recording that ends the run.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/engine/engine_harness.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::engine_test {
namespace {

Workspace& ws() {
  static Workspace w(lv::testing::fresh_test_dir("feedhost_life"), 120);
  return w;
}

// Whether a process other than a zombie has `marker` in its command line.
bool process_with(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary), stat(e.path() / "stat");
    std::stringstream c;
    c << cmd.rdbuf();
    std::string s;
    std::getline(stat, s);
    const size_t close = s.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
    if (!zombie && c.str().find(marker) != std::string::npos) return true;
  }
  return false;
}

// Whether the process runs (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return false;
  const size_t close = s.rfind(')');
  return !(close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z');
}

TEST(FeedhostLife, ExitStatuses) {
  Workspace& w = ws();
  const std::string marker = "/dev/video_lvtest_" + std::to_string(::getpid());
  // The no-frame cases wait 5 s each: run them side by side.
  auto no_video = std::async(std::launch::async, [&] {
    return run_engine(w,
                      {"--video", (w.dir / "missing.mp4").string(), "--web", "0", "--no-window"});
  });
  auto no_camera = std::async(std::launch::async, [&] {
    return run_engine(w, {"--camera", marker, "--web", "0", "--no-window"});
  });
  const std::string unknown = (w.dir / "no_such_camera").string();
  auto no_such = std::async(std::launch::async, [&] {
    return run_engine(w, {"--camera", unknown, "--web", "0", "--no-window"});
  });
  const auto video_r = no_video.get(), camera_r = no_camera.get(), unknown_r = no_such.get();
  EXPECT_EQ(unknown_r.status, 1) << unknown_r.err;
  EXPECT_EQ(unknown_r.out, "camera did not give a frame (" + unknown +
                               " is neither a /dev/video device nor a video file: --list shows "
                               "the cameras)\n");
  EXPECT_EQ(video_r.status, 1) << video_r.out << video_r.err;
  EXPECT_EQ(video_r.out, "camera did not give a frame (the video " +
                             (w.dir / "missing.mp4").string() + " cannot be read)\n");
  EXPECT_EQ(camera_r.status, 1) << camera_r.out << camera_r.err;
  EXPECT_EQ(camera_r.out, "camera did not give a frame (" + marker +
                              " busy in another program? no permission on " + marker +
                              "? the user not in the video group?)\n");
  EXPECT_FALSE(process_with(marker)) << "the camera's ffmpeg was left behind";

  // No camera: said at once, not as a camera that gave no frame.
  auto r = run_engine(w, {"--camera", "", "--web", "0", "--no-window"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("no camera found (")) << r.out;
  EXPECT_EQ(r.out.find("did not give a frame"), std::string::npos) << r.out;

  r = run_engine(w, {"--fps", "25"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: feedhost"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("argument --fps: invalid choice: 25 (choose from 30, 60)"),
            std::string::npos)
      << r.err;
  r = run_engine(w, {"--prompts", "dance"});
  EXPECT_EQ(r.status, 2);
  for (const char* slow : {"-5", "abc"}) {
    r = run_engine(w, {"--video", w.clip.string(), "--web", "0"}, {{"LIVE_TEST_SLOW_MS", slow}});
    EXPECT_EQ(r.status, 1) << slow;
    EXPECT_NE(r.err.find("LIVE_TEST_SLOW_MS"), std::string::npos) << r.err;
  }
  r = run_engine(w, {"--video", w.clip.string(), "--web", "0"}, {{"LIVE_CV_THREADS", "two"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("LIVE_CV_THREADS"), std::string::npos) << r.err;
  {
    // A port another program listens on: one line, exit 1, the engine torn
    // down before any stage thread runs.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    r = run_engine(w,
                   {"--video", w.clip.string(), "--web", port, "--no-window", "--headless", "5"});
    ::close(taken);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("engine did not start: cannot listen on 127.0.0.1:" + port),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("live result"), std::string::npos) << r.out;
  }
  r = run_engine(w, {"--list", "--fps", "60"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_engine(w, {"--help"});
  EXPECT_EQ(r.status, 0);
  // The platform's words: Linux devices and the application, no other platform's names.
  const std::string help = std::regex_replace(r.out, std::regex("\\s+"), " ");
  for (const char* text : {"camera device (see --list) or video file, e.g. /dev/video2",
                           "memory-mapped file (the application's camera)",
                           "memory-mapped file (the application captures them)"})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << r.out;
  for (const char* text : {"Mac", "iPhone", "macOS"})
    EXPECT_EQ(help.find(text), std::string::npos) << text << "\n" << r.out;
}

// Without a display the window cannot open: one line, exit 1, before the
// camera is opened; --no-window and --headless need none.
TEST(FeedhostLife, NoDisplayForTheWindow) {
  Workspace w0 = ws();
  for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) w0.env.erase(k);
  const std::string line =
      "no display to show the window on: --no-window runs without the window\n";
  const std::string marker = "/dev/video_lvtest_nodisplay_" + std::to_string(::getpid());
  for (const std::map<std::string, std::string>& extra :
       std::vector<std::map<std::string, std::string>>{{}, {{"DISPLAY", ":97"}}}) {
    const auto r = run_engine(w0, {"--camera", marker, "--web", "0"}, extra);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, "");
  }
  const auto r = run_engine(w0, {"--video", w0.clip.string(), "--headless", "1", "--web", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The start-up line names where the frames come from: the video file.
  EXPECT_TRUE(r.out.starts_with("video " + w0.clip.string() + ": 960x540\n")) << r.out;
}

// A fault of the running engine (a stage that ends on an error, the main loop,
// a recording that cannot be written) ends it with one line and status 1, so
// that the application's watchdog starts it again; never "did not start".
TEST(FeedhostLife, AFaultOfTheRunningEngineEndsIt) {
  Workspace& w = ws();
  const fs::path broken = w.dir / "broken_save";
  fs::create_directories(broken / "source.mp4");  // its encoder cannot write there
  struct Case {
    const char* fail;  // LIVE_TEST_FAIL
    std::vector<std::string> more;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"analyse", {"--headless", "120"}, "stage analyse ended: made to fail (test)\n"},
      {"render", {"--headless", "120"}, "stage render ended: made to fail (test)\n"},
      {"capture_loop", {}, "stage capture_loop ended: made to fail (test)\n"},
      {"main", {"--headless", "120"}, "engine stopped: made to fail (test)\n"},
      {"",
       {"--headless", "2", "--save", broken.string()},
       "recording failed: " + (broken / "source.mp4").string() +
           ": the encoder ended with status "},
  };
  std::vector<std::future<process::RunResult>> runs;
  const auto t0 = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--video", w.clip.string(), "--web", "0", "--no-window"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    runs.push_back(std::async(std::launch::async, [&w, args, &c] {
      return run_engine(w, args, {{"LIVE_TEST_FAIL", c.fail}});
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = runs[i].get();
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Our one line (an encoder's own error may come before it).
    std::istringstream err(r.err);
    int ours = 0;
    for (std::string l; std::getline(err, l);)
      for (const char* head : {"stage ", "engine ", "recording "}) ours += l.starts_with(head);
    EXPECT_EQ(ours, 1) << r.err;
    EXPECT_NE(r.err.find(cases[i].line), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.starts_with("video " + w.clip.string() + ": 960x540\n")) << r.out;
  }
  // Well before the 120 s the healthy runs would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(FeedhostLife, EndsWhenItsParentGoes) {
  Workspace& w = ws();
  // The parent shell leaves after 5 s (the engine has started its watch by
  // then, even on a loaded machine); the engine would run 40 s on its own.
  const auto t0 = std::chrono::steady_clock::now();
  auto env = w.env;
  env["LIVE_WATCH_PARENT"] = "1";
  const auto r =
      process::run({"/bin/sh", "-c", "\"$0\" \"$@\" >/dev/null 2>&1 & echo $!; sleep 5",
                    LV_FEEDHOST_EXE, "--video", w.clip.string(), "--headless", "40", "--web", "0"},
                   "", env);
  const pid_t engine = std::atoi(r.out.c_str());
  ASSERT_GT(engine, 0) << r.out;
  ASSERT_TRUE(wait_for([&] { return !alive(engine); }, 15));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
}

// A closed terminal (SIGHUP) ends a recording run as SIGTERM does: both
// videos closed and readable.
TEST(FeedhostLife, AClosedTerminalEndsTheRunAsSigtermDoes) {
  Workspace& w = ws();
  const fs::path out = w.dir / "hangup";
  fs::remove_all(out);
  process::Options o;
  o.argv = engine_argv({"--video", w.clip.string(), "--no-window", "--web", "0", "--headless", "60",
                        "--save", out.string()});
  o.env = w.env;
  o.out = o.err = process::Stdio::Null;
  process::Child engine = process::spawn(o);
  ASSERT_TRUE(wait_for([&] { return fs::exists(out / "result.mp4"); }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  engine.kill(SIGHUP);
  EXPECT_EQ(engine.wait(), 0);
  for (const char* f : {"source.mp4", "result.mp4"}) {
    const auto probe = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                     "-count_frames", "-show_entries", "stream=nb_read_frames",
                                     "-of", "csv=p=0", (out / f).string()});
    EXPECT_EQ(probe.status, 0) << f << ": " << probe.err;
    EXPECT_GT(std::atoi(probe.out.c_str()), 10) << f << ": " << probe.out;
  }
}

TEST(FeedhostLife, SlowAnalysisTurnsTweenOn) {
  Workspace& w = ws();
  const auto r =
      run_engine(w, {"--video", w.clip.string(), "--fps", "30", "--headless", "10", "--web", "0"},
                 {{"LIVE_TEST_SLOW_MS", "40"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(^|\n)tween on: analysis (\\d+) ms\n")))
      << r.out;
  EXPECT_GE(std::stoi(m[2]), 40);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("/s \\| tween p50 \\d+\\.\\d ms\n$"))) << r.out;
}

TEST(FeedhostLife, AutoRecordRecordsThenQuits) {
  Workspace& w = ws();
  const auto r = run_engine(w, {"--video", w.clip.string(), "--no-window", "--web", "0",
                                "--auto-record", "2", "--prompts", "turn"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Status lines may come between these; the last line ends the loop.
  std::smatch a, m;
  ASSERT_TRUE(std::regex_search(r.out, a, std::regex("auto recording to (\\S+/rec_\\d{6})\n")))
      << r.out;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("recorded (\\S+) \\((\\d+) s, (\\d+) frames, dropped (\\d+)\\)\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nanalyse p50 \\d+\\.\\d ms, render p50 \\d+\\.\\d ms\n$")))
      << r.out;
  EXPECT_LT(a.position(0), m.position(0));
  EXPECT_EQ(a[1], m[1]);
  EXPECT_EQ(fs::path(m[1].str()).parent_path(), w.data);
  EXPECT_GE(std::stoi(m[2]), 2);
  EXPECT_GT(std::stoi(m[3]), 2);
  for (const char* f : {"source.mp4", "result.mp4"})
    EXPECT_GT(fs::file_size(fs::path(m[1].str()) / f), 1000u) << f;
}

}  // namespace
}  // namespace lv::engine_test
