#include "app/src/shell/live_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/testing/core_fixture.hpp"
#include "bridge/appinfo/appinfo.hpp"
#include "support/fileio.hpp"

namespace lv::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The setup's background threads, run on threads the test joins. The
// watchdog's clock runs ahead of the real one only while the test lets it;
// the self-test and update waits pass at once up to 100 s, longer ones last
// until the test ends.
class Background {
 public:
  // Thrown out of a wait after stop. start catches it, so a body that never returns still ends
  // quietly.
  struct Stopped {};

  void start(std::function<void()> body) {
    threads_.emplace_back([body = std::move(body)] {
      try {
        body();
      } catch (const Stopped&) {
      }
    });
  }
  Clock::time_point now() {
    std::lock_guard lock(mu_);
    return Clock::now() + ahead_;
  }
  // Blocks while the clock is paused. Each pass then adds the whole wait to the offset instead of
  // sleeping it, so a 20 s wait costs about 1 ms of real time. The short real sleep keeps the
  // watchdog from spinning.
  void watchdog_sleep(Clock::duration t) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || running_; });
    if (stopping_) throw Stopped{};
    ahead_ += t;
    lock.unlock();
    std::this_thread::sleep_for(1ms);
  }
  // A longer wait never returns normally: it throws Stopped after stop, and that is how its thread
  // gets joined.
  void other_sleep(Clock::duration t) {
    if (t <= 100s) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    throw Stopped{};
  }
  void run_clock(bool on) {
    std::lock_guard lock(mu_);
    running_ = on;
    cv_.notify_all();
  }
  // The flag is set under the lock so no waiter misses the notification. Joining happens outside
  // the lock because waiters need it to wake.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  // Stops and joins, then is ready for another setup.
  void reset() {
    // The threads are cleared only after they are joined. The offset returns to zero so the next
    // setup's watchdog starts on real time.
    stop();
    threads_.clear();
    std::lock_guard lock(mu_);
    stopping_ = running_ = false;
    ahead_ = {};
  }
  // Counts every thread started since the last reset, finished or not.
  size_t started() const { return threads_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration ahead_{};
  bool running_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class LiveAppTest : public testing::CoreTest {
 protected:
  // The setup's own calls, logged beside the stand-in bridge's.
  SetupCalls calls(int32_t auth) {
    SetupCalls c;
    c.bridge_start = [this](const std::string& p) { record("bridge_start " + p); };
    c.check_camera = [this] { record("check_camera"); };
    // auth is what camera_auth reports; setup starts the capture and the engine only for 3.
    c.camera_auth = [this, auth] {
      record("camera_auth");
      return auth;
    };
    c.update_check = [this] { record("update_check"); };
    c.selftest.start = [this](const std::string& p) { record("selftest_start " + p); };
    c.selftest.result = [] { return std::string("selftest: ok"); };
    c.panic_hook = [this](const std::string& cache, const std::string& version) {
      record("panic_hook " + cache + " " + version);
    };
    c.crash_scan = [this](const std::string& cache, const std::string& version) {
      record("crash_scan " + cache + " " + version);
    };
    c.sleep = [this](Clock::duration t) { background.other_sleep(t); };
    // Gives the watchdog the test's clock, which advances only while run_clock(true) is in effect.
    c.watchdog_deps = [this](WatchdogDeps& d) {
      d.now = [this] { return background.now(); };
      d.sleep = [this](Clock::duration t) { background.watchdog_sleep(t); };
    };
    c.start_thread = [this](std::function<void()> body) { background.start(std::move(body)); };
    return c;
  }
  LiveApp& make(int32_t auth) {
    Core::Options opt;
    opt.settings_folder = (dir / "settings").string();
    opt.port = engine.port();
    opt.resource_folder = (dir / "resources").string();
    // Recorded instead of ending the test process.
    opt.exit_process = [this](int status) { record("exit " + std::to_string(status)); };
    app = std::make_unique<LiveApp>(bridge, calls(auth), opt);
    return *app;
  }
  // Called from setup and from background threads alike, hence the lock.
  void record(const std::string& what) {
    std::lock_guard lock(log_mu);
    log.push_back(what);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log;
  }
  // Polls for up to 5 s (500 checks, 10 ms apart), because background entries appear at no fixed
  // time.
  bool logged_eventually(const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      auto l = logged();
      if (std::find(l.begin(), l.end(), what) != l.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // 0 both when there is no child and once the child has ended.
  pid_t engine_pid() {
    return app->core()->with_state([](AppState& s) {
      return s.engine_handle.child && s.engine_handle.child->running()
                 ? s.engine_handle.child->pid()
                 : pid_t{0};
    });
  }
  // The threads are joined first because the watchdog uses the core that app.reset destroys.
  void TearDown() override {
    background.stop();
    app.reset();
    CoreTest::TearDown();
  }

  Background background;
  std::unique_ptr<LiveApp> app;
  std::mutex log_mu;
  std::vector<std::string> log;
};

TEST_F(LiveAppTest, SetupStartsBridgeThenCaptureAndEngineWhenAllowed) {
  make(3);
  EXPECT_EQ(app->dispatcher(), nullptr);
  app->setup({"lumivarn-live"});
  const auto setup_log = logged();
  ASSERT_GE(setup_log.size(), 4u);
  const std::vector<std::string> first = {
      "bridge_start " + (fs::path(cache()) / "frames.bin").string(), "check_camera",
      "panic_hook " + cache() + " 0.5.2"};
  // Only the first three entries are fixed. crash_scan comes from a thread and may land anywhere
  // after them.
  EXPECT_EQ(std::vector<std::string>(setup_log.begin(), setup_log.begin() + 3), first);
  EXPECT_EQ(appinfo::get().version, "0.5.2");
  const auto bridge_calls = bridge.calls();
  ASSERT_FALSE(bridge_calls.empty());
  // With auth 3 the capture starts during setup, and it is the bridge's latest call.
  EXPECT_TRUE(bridge_calls.back().starts_with("capture_start "));
  ASSERT_NE(app->core(), nullptr);
  EXPECT_TRUE(app->core()->with_state([](AppState& s) {
    return s.engine_handle.child && s.engine_handle.child->running() && s.version_text == "0.5.2";
  }));
  // Crash scan, watchdog and update timer; no self-test without its argument.
  EXPECT_EQ(background.started(), 3u);
  EXPECT_TRUE(logged_eventually("crash_scan " + cache() + " 0.5.2"));
  EXPECT_TRUE(logged_eventually("update_check"));
  // Page calls reach the core; nothing was written at start.
  ASSERT_NE(app->dispatcher(), nullptr);
  EXPECT_EQ(app->dispatcher()->call("state").kind, Reply::Kind::Json);
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(fs::path(cache()) / "selftest.txt"));

  // Closing the window: the engine is gone before the capture stops.
  const pid_t pid = engine_pid();
  app->on_window_destroyed();
  EXPECT_EQ(bridge.calls().back(), "capture_stop");
  EXPECT_EQ(engine_pid(), 0);
  // Signal 0 only probes; the call fails because the old engine process no longer exists.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(LiveAppTest, WithoutCameraAccessNothingStartsButTheThreads) {
  for (int32_t auth : {0, 1, 2}) {
    SCOPED_TRACE(auth);
    make(auth);
    app->setup({});
    for (const std::string& c : bridge.calls()) EXPECT_FALSE(c.starts_with("capture_start"));
    EXPECT_NE(app->dispatcher(), nullptr);
    EXPECT_FALSE(
        app->core()->with_state([](AppState& s) { return s.engine_handle.child.has_value(); }));
    EXPECT_EQ(background.started(), 3u);
    // The threads are joined and the app destroyed before the next pass, in TearDown's order.
    background.reset();
    app.reset();
  }
}

TEST_F(LiveAppTest, SelftestRunsOnlyForTheExactArgument) {
  const std::string picture = (fs::path(cache()) / "camera_selftest.png").string();
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"lumivarn-live", "--camera-selftest=1"}, false},
      {{"lumivarn-live", "--camera-selftest "}, false},
      {{"lumivarn-live", "--other", "--camera-selftest"}, true},
      {{"--camera-selftest"}, true},  // the program's own path counts too
  };
  for (const auto& [args, runs] : cases) {
    SCOPED_TRACE(args.back());
    fs::remove(fs::path(cache()) / "selftest.txt");
    make(0);
    app->setup(args);
    // The self-test adds a fourth thread to the crash scan, watchdog and update timer.
    EXPECT_EQ(background.started(), runs ? 4u : 3u);
    background.stop();  // the self-test's waits pass at once; it has ended
    EXPECT_EQ(fs::exists(fs::path(cache()) / "selftest.txt"), runs);
    if (runs) {
      EXPECT_EQ(fileio::read_file((fs::path(cache()) / "selftest.txt").string()),
                "selftest: selftest: ok\n");
      EXPECT_TRUE(logged_eventually("selftest_start " + picture));
    }
    background.reset();
    app.reset();
  }
}

TEST_F(LiveAppTest, AKilledEngineIsRestartedByTheWatchdogWithLogLineAndReport) {
  make(3);
  app->setup({"lumivarn-live"});
  const pid_t first = engine_pid();
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Ended before the clock runs (not reaped: the watchdog's wait finds it), so
  // the report's uptime is that of the first pass after 20 s.
  siginfo_t info{};
  // Blocks until the kill has taken effect. WNOWAIT leaves the exit status for the watchdog.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);

  background.run_clock(true);
  pid_t second = 0;
  // Polls for up to 10 s until a new running pid replaces the first.
  for (int i = 0; i < 1000 && (second == 0 || second == first); ++i) {
    std::this_thread::sleep_for(10ms);
    second = engine_pid();
  }
  background.run_clock(false);
  ASSERT_NE(second, 0);
  ASSERT_NE(second, first);

  const auto [restarts, lines] = app->core()->with_state(
      [](AppState& s) { return std::pair(s.restarts, s.engine_handle.log_ring->newest(80)); });
  EXPECT_EQ(restarts, 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "watchdog: the engine stopped, restarting"),
            lines.end());

  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(fs::path(cache()) / "reports"))
    if (e.path().filename().string()[0] != '.') reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].filename().string().find("-engine_stopped-"), std::string::npos);
  const pyjson::Value report = pyjson::load_file(reports[0].string());
  EXPECT_EQ(report.at("kind").as_string(), "engine_stopped");
  EXPECT_EQ(report.at("version").as_string(), "0.5.2");
  const std::string text = report.at("text").as_string();
  // The uptime in the report's first line must lie between 20 and 29 s, because the engine ended
  // before any clock pass.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(^watchdog: the engine stopped \(restart 1, 2[0-9] s after the start\)\n\n)")))
      << text;
  EXPECT_TRUE(text.ends_with("\nwatchdog: the engine stopped, restarting")) << text;
  // The new engine runs with a fresh start: the page sees it running.
  EXPECT_TRUE(app->dispatcher()->call("state").value.at("engine_running").as_bool());
}

TEST_F(LiveAppTest, WindowGoneBeforeSetupOnlyStopsTheCapture) {
  make(3);
  app->on_window_destroyed();
  EXPECT_EQ(bridge.calls(), std::vector<std::string>{"capture_stop"});
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace lv::app
