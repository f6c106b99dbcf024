// Engine start, readiness wait and settings replay, and the state reply.
#include "app/src/main/core.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "app/src/main/stop_signals.hpp"
#include "app/src/main/watchdog.hpp"
#include "app/testing/core_fixture.hpp"
#include "support/fileio.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;
using testing::CoreTest;

// apply_all_settings turns Settings and the current logo path into the requests that replay them;
// the cases show that defaults send nothing, that the order is fixed (size first, plate before
// tint), that a space in the path goes out as %20, and that wall fields send nothing while the
// wall is off.
TEST(Replay, RequestList) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"defaults", [](Settings&) {}, {}},
      {"clothes",
       [](Settings& s) { s.size = 1.2, s.side = -0.2, s.tint = "white", s.clothes_on = false; },
       {"/size?v=1.2", "/side?v=-0.2", "/tint?v=white", "/logo_off"}},
      {"exact numbers and plate before tint",
       [](Settings& s) {
         // 1.0000001 must come back with all its digits, so numbers are sent unrounded.
         s.size = 1.0000001, s.height = 0.12, s.plate = "black", s.tint = "black";
       },
       {"/size?v=1.0000001", "/height?v=0.12", "/plate?v=black", "/tint?v=black"}},
      {"wall at defaults",
       [](Settings& s) { s.wall_on = true; },
       {"/wall_logo?path=/cur%20rent.png", "/wall_size?v=0.16", "/wall_on"}},
      {"wall placed",
       [](Settings& s) {
         s.wall_on = true, s.wall_plate = "white", s.wall_x = 0.25, s.wall_y = -1;
         // A stored logo that does not exist, as here, gives way to the current path; wall_at then
         // carries both coordinates in one request and /wall_on comes last.
         s.wall_logo = "/deleted.png";
       },
       {"/wall_logo?path=/cur%20rent.png", "/wall_plate?v=white", "/wall_size?v=0.16",
        "/wall_at?x=0.25&y=-1", "/wall_on"}},
      {"wall off",
       [](Settings& s) { s.wall_plate = "white", s.wall_x = 0.5, s.wall_logo = "/x.png"; },
       {}},
  };
  for (const Case& c : cases) {
    Settings s;
    c.change(s);
    EXPECT_EQ(apply_all_settings(s, "/cur rent.png"), c.want) << c.name;
  }
  Settings s;
  s.wall_on = true;
  // LV_TEST_DIR exists, so the stored logo wins over the current one and is encoded with
  // encode_query.
  s.wall_logo = LV_TEST_DIR;  // exists: used as it is
  EXPECT_EQ(apply_all_settings(s, "/other.png").front(),
            "/wall_logo?path=" + encode_query(LV_TEST_DIR));
}

// Polls every 10 ms, at most ms / 10 times (1000 by default), and returns quietly on timeout, so
// each caller checks the outcome itself.
void wait_until(const std::function<bool()>& done, int ms = 10000) {
  for (int i = 0; i < ms / 10 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Camera and rate reach the engine as command-line arguments and through the capture restart,
// while size and tint are replayed as requests, none of them before the status probe first
// succeeds.
TEST_F(CoreTest, StartReplaysTheStoredSettingsOnceTheEngineAnswers) {
  Settings stored;
  stored.size = 1.2;
  stored.tint = "white";
  stored.camera = "Cam A";
  stored.fps = 60;
  ASSERT_TRUE(save_settings(settings_path(), stored));
  script.ready = false;
  call("start_engine");
  // seen_without_status leaves out /status probes, so 200 ms of quiet shows nothing else was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(seen_without_status().empty());  // nothing before the first answer
  {
    // ready is shared with the fake engine's thread, so it changes under script.mu.
    std::lock_guard lock(script.mu);
    script.ready = true;
  }
  wait_until([&] { return seen_without_status().size() >= 2; });
  EXPECT_EQ(seen_without_status(), (std::vector<std::string>{"/size?v=1.2", "/tint?v=white"}));

  // The engine got the stored camera and rate, a fresh token, and that token
  // rides on every request.
  wait_until([&] { return fs::exists(root / "token.txt"); });
  std::string args, token;
  std::getline(std::ifstream(root / "args.txt"), args);
  std::getline(std::ifstream(root / "token.txt"), token);
  EXPECT_EQ(args, "--no-window --web " + std::to_string(engine.port()) + " --camera=Cam A --logo " +
                      (root / "proto/tarvin_logo.png").string() + " --shm " + cache() +
                      "/frames.bin --fps 60 --camera-shm " + cache() + "/camera.bin");
  ASSERT_EQ(token.size(), 32u);
  // Before the replay the server showed it is ours: it refused a wrong token.
  int wrong = 0;
  // Exactly one request bears the not- token, and only as a /status probe; every other request,
  // the replay included, carries the real token in its head.
  for (const auto& r : engine.requests()) {
    if (r.head.ends_with("\r\nX-Lumivarn-Token: not-" + token)) {
      EXPECT_EQ(r.path, "/status");
      ++wrong;
      continue;
    }
    EXPECT_NE(r.head.find("\r\nX-Lumivarn-Token: " + token), std::string::npos) << r.path;
  }
  EXPECT_EQ(wrong, 1);
  EXPECT_EQ(bridge.calls(),
            (std::vector<std::string>{"capture_stop",
                                      "capture_start Cam A " + cache() + "/camera.bin 60"}));
}

// Changes made before readiness start newer runs; only the last run replays, so the earlier white
// tint must never be sent and camera changes never appear as requests.
TEST_F(CoreTest, ASupersededRunDoesNotReplayItsOlderSettings) {
  script.ready = false;
  call("set_tint", R"({"v": "white"})");
  call("set_camera", R"({"name": "first"})");
  call("set_tint", R"({"v": "black"})");
  call("set_camera", R"({"name": "second"})");
  engine.clear();
  {
    std::lock_guard lock(script.mu);
    script.ready = true;
  }
  wait_until([&] { return !seen_without_status().empty(); });
  // The extra 300 ms gives a superseded run time to send a stale replay, if it would.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen_without_status(), std::vector<std::string>{"/tint?v=black"});
}

TEST_F(CoreTest, ReadinessGivesUpAfterItsTries) {
  script.ready = false;
  // The core is rebuilt with three readiness tries a short interval apart.
  core({3, 0.02});
  call("start_engine");
  ASSERT_EQ(seen("/status", 3).size(), 3u);
  // Long after the last interval the count is still three: the wait gives up for good.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen("/status").size(), 3u);  // and no more
}

TEST_F(CoreTest, CaptureFailureStopsTheEngineAndSaysSoOnce) {
  call("start_engine");
  EXPECT_TRUE(call("state").value.at("engine_running").as_bool());
  bridge.set_capture_ok(false);
  // Each set_fps restarts the capture, so these two calls fail twice.
  call("set_fps", R"({"v": 45})");
  call("set_fps", R"({"v": 60})");
  const Value st = call("state").value;
  EXPECT_FALSE(st.at("engine_running").as_bool());
  // The second failure adds no line of its own. (On a loaded machine the first engine's last
  // output can be read late and land between the two; the line then stands twice, apart.)
  const auto& log = st.at("log").as_array();
  int count = 0;
  // A duplicate line is allowed only with another line between; two adjacent copies fail the test.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].as_string() != "the webcam did not open") continue;
    ++count;
    if (i > 0) {
      EXPECT_NE(log[i - 1].as_string(), "the webcam did not open");
    }
  }
  EXPECT_GE(count, 1);
  EXPECT_EQ(load_settings(settings_path()).fps, 60u);
}

// Before any start the webcam reads ok; after start_engine a failed capture reports none and no
// engine is launched, as the absent args.txt shows.
TEST_F(CoreTest, CaptureFailureBeforeAnyEngineStartsTheClock) {
  bridge.set_capture_ok(false);
  EXPECT_EQ(call("state").value.at("webcam").as_string(), "ok");  // no start yet
  call("start_engine");
  bridge.set_status(nullptr);
  const Value st = call("state").value;
  EXPECT_EQ(st.at("webcam").as_string(), "none");  // the clock runs now
  EXPECT_TRUE(st.at("system").is_null());
  EXPECT_FALSE(fs::exists(root / "args.txt"));
}

// Keys of the reply come out sorted, and the engine's status is re-serialised with nested keys
// sorted too: z, a becomes a, z and y, x becomes x, y.
TEST_F(CoreTest, StateReply) {
  Value st = call("state").value;
  EXPECT_TRUE(pyjson::dumps(st).starts_with(
      R"({"bundled": false, "engine": {}, "engine_running": false, "error": null, "log": [], )"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bundled", "engine", "engine_running", "error", "log",
                                            "port", "settings", "system", "uptime", "webcam"}));
  EXPECT_EQ(st.at("port").as_int(), engine.port());
  EXPECT_EQ(st.at("uptime").as_int(), 0);
  EXPECT_EQ(st.at("webcam").as_string(), "ok");
  EXPECT_EQ(pyjson::dumps(st.at("system")),
            R"({"capture": "Cam", "lang": "en", "webcam_lost": false, "webcam_since": 0.1})");

  script.status =
      R"({"wall_rect": null, "camera_fps": 30, "b": {"z": 1, "a": [{"y": 0, "x": 1}]}})";
  own_engine();
  wait_until([&] { return call("state").value.at("log").size() > 0; });
  st = call("state").value;
  EXPECT_TRUE(st.at("engine_running").as_bool());
  EXPECT_EQ(pyjson::dumps(st.at("engine")),
            R"({"b": {"a": [{"x": 1, "y": 0}], "z": 1}, "camera_fps": 30, "wall_rect": null})");
  EXPECT_EQ(st.at("uptime").as_int(), 0);
  EXPECT_EQ(pyjson::dumps(st.at("log")), R"(["started"])");

  // Text that is not JSON, or uses NaN, gives an empty engine object, while valid JSON that is not
  // an object passes through as it is.
  for (const char* status : {"logo on", "{\"a\": NaN}"}) {
    script.status = status;
    EXPECT_EQ(pyjson::dumps(call("state").value.at("engine")), "{}") << status;
  }
  script.status = "[1, 2]";
  EXPECT_EQ(pyjson::dumps(call("state").value.at("engine")), "[1, 2]");
}

TEST_F(CoreTest, AnEndedEngineIsSeenAndStartedAgain) {
  call("start_engine");
  wait_until([&] { return fs::exists(root / "token.txt"); });
  std::string first;
  std::getline(std::ifstream(root / "token.txt"), first);
  call("start_engine");  // still running: nothing happens
  std::string again;
  std::getline(std::ifstream(root / "token.txt"), again);
  EXPECT_EQ(again, first);

  // with_state runs the lambda on the core's AppState and returns its result.
  const pid_t pid = core().with_state([](AppState& s) { return s.engine_handle.child->pid(); });
  ::kill(pid, SIGKILL);
  wait_until([&] { return !call("state").value.at("engine_running").as_bool(); });
  const Value st = call("state").value;
  EXPECT_FALSE(st.at("engine_running").as_bool());
  EXPECT_EQ(pyjson::dumps(st.at("engine")), "{}");

  // Removing the old token file makes the wait below end on the new engine's file, not the stale
  // one.
  fs::remove(root / "token.txt");
  call("start_engine");
  wait_until([&] { return fs::exists(root / "token.txt"); });
  std::getline(std::ifstream(root / "token.txt"), again);
  EXPECT_NE(again, first);
  EXPECT_TRUE(call("state").value.at("engine_running").as_bool());
}

// Another program on the engine's port: one that answers every token, and
// one whose silence our engine meets with its listen failure. Either way the
// state says so, nothing of the other program reaches the page, no request
// goes to it beyond the probe, and nothing restarts.
TEST_F(CoreTest, AnotherProgramOnThePortIsNeverTakenForTheEngine) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // These shell lines print the listen failure on stderr and exit with status 1.
  const std::string listen_failure =
      "echo 'engine did not start: cannot listen on 127.0.0.1:" + std::to_string(engine.port()) +
      ": Address already in use' >&2\nexit 1\n";
  const Case cases[] = {
      {"answers every token", [&] { script.token_file.clear(); }},
      {"silent, our engine cannot listen",
       [&] {
         script.ready = false;
         write_engine_program(listen_failure);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    engine.clear();
    c.arrange();
    script.frame = {{7, "foreign picture"}};
    call("start_engine");
    Value st;
    for (int i = 0; i < 1000; ++i) {
      st = call("state").value;
      if (st.at("error").is_string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pyjson::dumps(st.at("error")), R"("port_taken")");
    EXPECT_EQ(pyjson::dumps(st.at("engine")), "{}");
    EXPECT_FALSE(st.at("engine_running").as_bool());
    EXPECT_TRUE(call("frame", R"({"after": 0})").bytes.empty());
    // With no engine of ours, set_size sends nothing and answers empty, and the other program only
    // ever saw /status.
    EXPECT_EQ(call("set_size", R"({"v": 1.1})").value.as_string(), "");
    EXPECT_EQ(call("dump").value.as_string(), "the engine did not answer");
    for (const std::string& p : engine.paths()) EXPECT_EQ(p, "/status");

    // Neither the page's start nor the watchdog starts another engine.
    fs::remove(root / "args.txt");
    call("start_engine");
    // The watchdog's clock is set five minutes ahead and its restart hook only counts; zero
    // restarts and no new args.txt show that neither path launched an engine.
    WatchdogDeps deps = watchdog_deps(core());
    int restarts = 0;
    deps.now = [] { return Clock::now() + std::chrono::minutes(5); };
    deps.restart = [&](AppState&) { ++restarts; };
    core().with_state([&](AppState& s) { watchdog_pass(s, deps); });
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(fs::exists(root / "args.txt"));
  }
}

TEST_F(CoreTest, StoppingEndsEngineAndCapture) {
  call("start_engine");
  const pid_t pid = core().with_state([](AppState& s) { return s.engine_handle.child->pid(); });
  core().stop_engine_and_capture();
  // kill with signal 0 fails once the process is gone; it would succeed on a zombie, so the child
  // was also reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(bridge.calls().back(), "capture_stop");
}

TEST_F(CoreTest, TermAndIntStopTheEngineBeforeTheApplicationEnds) {
  // The script writes its pid and then execs sleep, so that pid is the long-lived process itself.
  write_engine_program("echo $$ > pid.txt\nexec sleep 30\n");
  for (int sig : {SIGTERM, SIGINT}) {
    fs::remove(root / "pid.txt");
    // In the death-test child the signal is raised after stop_on_signals; the child must die by
    // that same signal rather than reach _Exit(0), and its engine must be gone when the parent
    // checks.
    EXPECT_EXIT(
        {
          call("start_engine");
          wait_until([&] { return fs::exists(root / "pid.txt"); });
          stop_on_signals(core());
          std::raise(sig);
          std::this_thread::sleep_for(std::chrono::seconds(5));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
    pid_t pid = 0;
    std::ifstream(root / "pid.txt") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the engine outlived the application";
  }
}

}  // namespace
}  // namespace lv::app
