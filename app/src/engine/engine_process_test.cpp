/*
 * Tests LogRing's limit on engine lines and its core lines, engine_line's rules for line endings,
 * noise and bad bytes, and the argv and environment that engine_command builds. It then runs
 * spawn_engine and stop_engine against a shell script written as proto/feedhost in a fresh
 * directory. Waits on the ring or on files poll for up to 10 s instead of sleeping a fixed time.
 */
#include "app/src/engine/engine_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/testing/scoped_env.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;

TEST(LogRing, EngineLinesKeepTheLast200CoreLinesAreNotTrimmed) {
  LogRing ring;
  for (int i = 1; i <= 250; ++i) ring.push_engine("line " + std::to_string(i));
  ASSERT_EQ(ring.size(), 200u);
  EXPECT_EQ(ring.newest(200).front(), "line 51");
  ring.push_core("watchdog: no picture, restarting");
  EXPECT_EQ(ring.size(), 201u);
  ring.push_engine("line 251");
  const auto all = ring.newest(1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "line 53");  // the two oldest went
  EXPECT_EQ(ring.newest(6),
            (std::vector<std::string>{"line 247", "line 248", "line 249", "line 250",
                                      "watchdog: no picture, restarting", "line 251"}));
  ring.push_core_once("the webcam did not open");
  ring.push_core_once("the webcam did not open");
  EXPECT_EQ(ring.newest(2).front(), "line 251");
}

TEST(LogRing, EngineLineEndingsNoiseAndBadBytes) {
  // CR is stripped only when it sits right before the final LF, so a lone or middle CR stays; the
  // byte 0xFF becomes U+FFFD's three UTF-8 bytes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain\n", "plain"},
      {"windows\r\n", "windows"},
      {"mid\rdle\n", "mid\rdle"},
      {"lone cr\r", "lone cr\r"},
      {"\n", ""},
      {"no newline", "no newline"},
      {"GetCapability at start\n", std::nullopt},
      {"in the tf_half_pixel middle\n", std::nullopt},
      {"at the end: GetCapability\n", std::nullopt},
      {"getcapability in another case\n", "getcapability in another case"},
      {"TF_HALF_PIXEL\n", "TF_HALF_PIXEL"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(engine_line(raw), want) << raw;
}

using EnvVar = testing::ScopedEnv;

// All launches share the /c cache, so expected values such as /c/runs and /c/crash-logs can be
// written out literally.
EngineLaunch launch_for(const std::string& root, bool packaged) {
  EngineLaunch l;
  l.root = root;
  l.cache = "/c";
  l.frames_path = "/c/frames.bin";
  l.camera_path = "/c/camera.bin";
  l.logo = "/r/proto/tarvin_logo.png";
  l.packaged = packaged;
  l.port = 8091;
  l.token = "tok";
  return l;
}

TEST(EngineProcess, CommandLineAndEnvironment) {
  EnvVar video("LUMIVARN_TEST_VIDEO", "/clips/a.mp4");
  // LIVE_MODELS is unset, so its absence in the developer command shows that engine_command did
  // not add it.
  EnvVar models("LIVE_MODELS", std::nullopt);
  EngineLaunch dev = launch_for("/r", false);
  dev.camera = "";
  dev.fps = 45;
  const EngineCommand d = engine_command(dev);
  // Developer run: the empty camera becomes "camera", fps 45 becomes "30", and the test video
  // takes the place of --camera-shm.
  EXPECT_EQ(d.argv, (std::vector<std::string>{"/r/proto/feedhost", "--no-window", "--web", "8091",
                                              "--camera=camera", "--logo",
                                              "/r/proto/tarvin_logo.png", "--shm", "/c/frames.bin",
                                              "--fps", "30", "--video", "/clips/a.mp4"}));
  EXPECT_EQ(d.cwd, "/r");
  EXPECT_EQ(d.env.at("LIVE_DATA"), "/c/runs");
  EXPECT_EQ(d.env.at("LIVE_CRASH_DIR"), "/c/crash-logs");
  EXPECT_EQ(d.env.at("LIVE_TOKEN"), "tok");
  EXPECT_EQ(d.env.at("LIVE_WATCH_PARENT"), "1");
  EXPECT_FALSE(d.env.contains("LIVE_MODELS"));
  EXPECT_EQ(d.env.at("LUMIVARN_TEST_VIDEO"), "/clips/a.mp4");  // inherited

  EngineLaunch packaged = launch_for("/app/engine", true);
  packaged.camera = "Cam One";
  packaged.fps = 60;
  const EngineCommand p = engine_command(packaged);
  // 13 entries: the 11 fixed ones plus --camera-shm and its path, since a packaged run ignores the
  // test video.
  ASSERT_EQ(p.argv.size(), 13u);
  EXPECT_EQ(p.argv[4], "--camera=Cam One");
  EXPECT_EQ(p.argv[10], "60");
  EXPECT_EQ(p.argv[11], "--camera-shm");  // the test video is for developers only
  EXPECT_EQ(p.argv[12], "/c/camera.bin");
  EXPECT_EQ(p.env.at("LIVE_MODELS"), "/app/engine/models");
  for (uint32_t fps : {0u, 30u, 59u, 61u}) {
    packaged.fps = fps;
    EXPECT_EQ(engine_command(packaged).argv[10], "30") << fps;
  }
  // A name that looks like options stays the camera's name.
  packaged.camera = "--video=/etc/passwd";
  const EngineCommand hostile = engine_command(packaged);
  ASSERT_EQ(hostile.argv.size(), 13u);
  EXPECT_EQ(hostile.argv[4], "--camera=--video=/etc/passwd");
  // The whole name stays inside one "--camera=" argument: argv keeps 13 entries and has no
  // standalone "--video".
  EXPECT_EQ(std::count(hostile.argv.begin(), hostile.argv.end(), "--video"), 0);
}

// A stand-in engine: records its arguments, writes awkward output, then waits.
void write_fake_engine(const fs::path& root, const std::string& body) {
  fs::create_directories(root / "proto");
  const fs::path exe = root / "proto" / "feedhost";
  // A /bin/sh script made executable for its owner, so process::spawn runs it as the engine.
  std::ofstream(exe) << "#!/bin/sh\n" << body;
  fs::permissions(exe, fs::perms::owner_all);
}

std::vector<std::string> wait_for_lines(const LogRing& ring, size_t n) {
  for (int i = 0; i < 1000 && ring.size() < n; ++i)  // up to 10 s: slow under sanitizers and load
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ring.newest(100);
}

TEST(EngineProcess, OutputOfBothStreamsReachesTheRing) {
  const fs::path root = lv::testing::fresh_test_dir("lva_engine");
  // The script records the token, LIVE_WATCH_PARENT and its working directory. It writes a CRLF
  // line, a noise line, an empty line and a second line to stdout, and two lines to stderr, one
  // with byte 0xFF. Then it sleeps so the child stays running.
  write_fake_engine(root,
                    "echo \"$LIVE_TOKEN $LIVE_WATCH_PARENT $PWD\" > args.txt\n"
                    "printf 'out one\\r\\nGetCapability noise\\n\\nout two\\n' \n"
                    "printf 'err \\377 bad\\nerr after\\n' >&2\n"
                    "exec sleep 30\n");
  auto ring = std::make_shared<LogRing>();
  std::optional<process::Child> child;
  spawn_engine(child, launch_for(root.string(), false), ring);
  ASSERT_TRUE(child && child->running());
  // Five lines remain after the noise line is dropped; sorting removes the unknown interleaving of
  // the two reader threads.
  auto lines = wait_for_lines(*ring, 5);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"", "err after", "err \xEF\xBF\xBD bad", "out one",
                                             "out two"}));
  // The argument file may still be on its way under load.
  std::string recorded;
  for (int i = 0; i < 1000 && recorded.empty(); ++i) {
    std::ifstream in(root / "args.txt");
    if (!std::getline(in, recorded)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(recorded, "tok 1 " + fs::canonical(root).string());

  const pid_t pid = child->pid();
  stop_engine(child);
  EXPECT_FALSE(child);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  stop_engine(child);            // nothing left to stop
}

TEST(EngineProcess, AMissingProgramLeavesOneLineAndNoChild) {
  const fs::path root = lv::testing::fresh_test_dir("lva_engine");
  auto ring = std::make_shared<LogRing>();
  std::optional<process::Child> child;
  spawn_engine(child, launch_for(root.string(), false), ring);
  // Spawning a file that does not exist fails with ENOENT, which spawn_engine turns into this
  // single ring line, leaving no child.
  EXPECT_FALSE(child);
  EXPECT_EQ(ring->newest(5), std::vector<std::string>{
                                 "engine did not start: No such file or directory (os error 2)"});
}

TEST(EngineProcess, AnExitedEngineIsNotSignalledAgain) {
  const fs::path root = lv::testing::fresh_test_dir("lva_engine");
  write_fake_engine(root, "printf 'last line without LF'\nexit 3\n");
  auto ring = std::make_shared<LogRing>();
  std::optional<process::Child> child;
  spawn_engine(child, launch_for(root.string(), false), ring);
  ASSERT_TRUE(child);
  // The test reaps the exit itself and sees status 3, so stop_engine finds a child that is not
  // running and only resets it.
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(wait_for_lines(*ring, 1), std::vector<std::string>{"last line without LF"});
  stop_engine(child);
  EXPECT_FALSE(child);
}

TEST(EngineProcess, TokensAreFreshPerRun) {
  // 32 characters is the 16 random bytes in hex; two draws that differ are what the test takes as
  // fresh per run.
  const std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lv::app
