/*
 * Tests the watchdog's decisions on a driven clock, with no real waiting. Harness holds the fake
 * time, the status that is returned, and the restarts and reports it records. The state helper
 * builds an AppState whose times lie some seconds before the harness clock, with a real child
 * process that is running or already ended. One test checks single passes through a table of
 * cases. Another checks the report's text. The run helper repeats passes 2 s apart to show how
 * often restarts come.
 */
#include "app/src/main/watchdog.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace lv::app {
namespace {

using namespace std::chrono_literals;

struct Report {
  std::string kind, text;
};

// A driven clock, a scripted status and recorded restarts and reports.
struct Harness {
  // A start far from zero lets the state helper subtract ages from `now` without going below the
  // clock's start.
  Clock::time_point now = Clock::time_point(1000h);
  pyjson::Value status;
  bool restart_resets_uptime = true;
  std::vector<double> restarts_at;  // seconds since the start of the run
  std::vector<Report> reports;
  Clock::time_point start = now;

  WatchdogDeps deps() {
    WatchdogDeps d;
    d.now = [this] { return now; };
    // Sleeping only moves the fake clock, so a 130 s scenario runs at once.
    d.sleep = [this](Clock::duration t) { now += t; };
    d.wall_seconds = [] { return uint64_t{1700000000}; };
    d.status = [this] { return status; };
    d.restart = [this](AppState& s) {
      restarts_at.push_back(std::chrono::duration<double>(now - start).count());
      // Restarting resets uptime as a real engine start would; turned off, it models an engine
      // that never comes back.
      if (restart_resets_uptime) s.engine_started = now;
    };
    d.report = [this](const std::string& cache, const std::string& version, const std::string& kind,
                      const std::string& text, uint64_t when) {
      EXPECT_EQ(cache, "/cache");
      EXPECT_EQ(version, "1.0");
      EXPECT_EQ(when, 1700000000u);
      reports.push_back({kind, text});
    };
    return d;
  }
};

pyjson::Value webcam(const char* state, pyjson::Value since_frame) {
  auto s = pyjson::Value::object({{"capture", "Cam"}, {"since_frame", since_frame}});
  if (std::string(state) == "none") s.set("webcam_lost", true);
  if (std::string(state) == "silent") s.set("webcam_since", 6.0);
  return s;
}

// A running child is "sleep 60"; a stopped one runs "true" and is polled with WNOWAIT until it has
// exited, so the watchdog's own wait still finds it.
process::Child child(bool running) {
  process::Options o;
  o.argv = {running ? "sleep" : "true"};
  if (running) o.argv.push_back("60");
  process::Child c = process::spawn(o);
  if (!running) {
    // Ended, but not yet waited for: the watchdog's wait finds it.
    siginfo_t info{};
    while (::waitid(P_PID, c.pid(), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == 0)
      std::this_thread::sleep_for(5ms);
  }
  return c;
}

AppState state(Harness& h, std::optional<double> uptime_s, double since_restart_s, bool running,
               std::optional<double> report_ago_s = std::nullopt) {
  AppState s;
  s.engine_handle.cache_folder = "/cache";
  s.version_text = "1.0";
  auto ago = [&](double sec) {
    return h.now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sec));
  };
  // With no uptime given, engine_started stays unset, which stands for an engine never started.
  if (uptime_s) s.engine_started = ago(*uptime_s);
  s.last_restart = ago(since_restart_s);
  if (report_ago_s) s.last_report = ago(*report_ago_s);
  s.engine_handle.child = child(running);
  return s;
}

// Each row gives the restart calls, the counted restarts and the report kind it expects. Counted
// restarts must add exactly one log line each.
TEST(Watchdog, OnePassDecisions) {
  struct Case {
    const char* name;
    pyjson::Value status;
    bool running;
    std::optional<double> uptime;
    double since_restart;
    std::optional<double> report_ago;
    int restarts;             // calls of restart
    int counted;              // added to `restarts`
    const char* report_kind;  // nullptr: no report
  } cases[] = {
      {"since_frame 10.0 is no gap", webcam("ok", 10.0), true, 61, 30, {}, 0, 0, nullptr},
      {"since_frame 10.5 at 61 s", webcam("ok", 10.5), true, 61, 30, {}, 1, 1, "no_picture"},
      {"an integer gap counts", webcam("ok", 11), true, 61, 30, {}, 1, 1, "no_picture"},
      {"since_frame 10.5 at 59 s", webcam("ok", 10.5), true, 59, 30, {}, 0, 0, nullptr},
      {"silent webcam: pictures count as arriving",
       webcam("silent", 50.0),
       true,
       100,
       30,
       {},
       0,
       0,
       nullptr},
      {"a gap that is no number", webcam("ok", "12"), true, 100, 30, {}, 0, 0, nullptr},
      {"stopped engine at 21 s", webcam("ok", 1.0), false, 21, 30, {}, 1, 1, "engine_stopped"},
      {"stopped engine at 19 s", webcam("ok", 1.0), false, 19, 30, {}, 0, 0, nullptr},
      {"stopped and no picture: the engine's reason",
       webcam("ok", 10.5),
       false,
       61,
       30,
       {},
       1,
       1,
       "engine_stopped"},
      {"20 s since the last restart is too soon",
       webcam("ok", 1.0),
       false,
       25,
       20,
       {},
       0,
       0,
       nullptr},
      {"21 s since the last restart", webcam("ok", 1.0), false, 25, 21, {}, 1, 1, "engine_stopped"},
      {"a report 25 s ago: none now", webcam("ok", 1.0), false, 25, 30, 25, 1, 1, nullptr},
      {"a report 610 s ago: a new one", webcam("ok", 1.0), false, 25, 30, 610, 1, 1,
       "engine_stopped"},
      {"no webcam, restarted 5 s ago", webcam("none", 50.0), false, 100, 5, {}, 0, 0, nullptr},
      {"no webcam, restarted 6 s ago: uncounted",
       webcam("none", 50.0),
       false,
       100,
       6,
       {},
       1,
       0,
       nullptr},
      {"no status at all is no webcam", pyjson::Value(), true, 100, 6, {}, 1, 0, nullptr},
      {"engine never started", webcam("none", 50.0), false, std::nullopt, 100, {}, 0, 0, nullptr},
  };
  for (Case& c : cases) {
    Harness h;
    h.status = c.status;
    AppState s = state(h, c.uptime, c.since_restart, c.running, c.report_ago);
    // The ring's size is taken first, so only the lines this pass adds are compared.
    size_t lines = s.engine_handle.log_ring->size();
    watchdog_pass(s, h.deps());
    EXPECT_EQ(h.restarts_at.size(), static_cast<size_t>(c.restarts)) << c.name;
    EXPECT_EQ(s.restarts, static_cast<uint32_t>(c.counted)) << c.name;
    EXPECT_EQ(s.engine_handle.log_ring->size(), lines + static_cast<size_t>(c.counted)) << c.name;
    EXPECT_EQ(h.reports.size(), c.report_kind ? 1u : 0u) << c.name;
    if (c.report_kind && !h.reports.empty()) {
      EXPECT_EQ(h.reports[0].kind, c.report_kind) << c.name;
    }
    if (c.restarts) {
      EXPECT_EQ(s.last_restart, h.now) << c.name;
    }
  }
}

// Traced: l0 to l99 go into the ring, then the pass pushes its own line. The newest 80 are l21 to
// l99 (79 lines) plus that line. The counter goes from 2 to 3, and 61.9 s of uptime prints as 61.
TEST(Watchdog, ReportTextHoldsTheNewest80Lines) {
  Harness h;
  h.status = webcam("ok", 12.5);
  AppState s = state(h, 61.9, 30, true);
  s.restarts = 2;
  for (int i = 0; i < 100; ++i) s.engine_handle.log_ring->push_engine("l" + std::to_string(i));
  watchdog_pass(s, h.deps());
  ASSERT_EQ(h.reports.size(), 1u);
  std::string expected = "watchdog: no picture for 10 s (restart 3, 61 s after the start)\n\n";
  for (int i = 21; i < 100; ++i) expected += "l" + std::to_string(i) + "\n";
  expected += "watchdog: no picture for 10 s, restarting";
  EXPECT_EQ(h.reports[0].text, expected);
  EXPECT_EQ(s.engine_handle.log_ring->newest_line(), "watchdog: no picture for 10 s, restarting");
}

// Passes every 2 s over a driven clock: when do restarts come?
std::vector<double> run(Harness& h, AppState& s, double seconds) {
  WatchdogDeps d = h.deps();
  while (std::chrono::duration<double>(h.now - h.start).count() < seconds) {
    d.sleep(2s);
    watchdog_pass(s, d);
  }
  return h.restarts_at;
}

TEST(Watchdog, Cadences) {
  {
    // No webcam: a restart about every 6 s, none counted.
    Harness h;
    h.status = webcam("none", 0.0);
    AppState s = state(h, 0, 0, true);
    // Passes at 2, 4 and 6 s: only at 6 s does the time since the last restart exceed 5 s, and
    // after that every third pass restarts.
    EXPECT_EQ(run(h, s, 30), (std::vector<double>{6, 12, 18, 24, 30}));
    EXPECT_EQ(s.restarts, 0u);
  }
  {
    // A stopped engine whose restart does not bring it back: counted
    // restarts more than 20 s apart, the first after more than 20 s.
    Harness h;
    h.status = webcam("ok", 0.0);
    h.restart_resets_uptime = false;
    AppState s = state(h, 0, 0, false);
    // The engine is stopped from 0 s, and uptime never resets. The first pass with both uptime and
    // spacing over 20 s is at 22 s, then 44 and 66. Only the 22 s restart reports, since none had
    // been made before it.
    EXPECT_EQ(run(h, s, 70), (std::vector<double>{22, 44, 66}));
    EXPECT_EQ(s.restarts, 3u);
    EXPECT_EQ(h.reports.size(), 1u) << "reports are at least 600 s apart";
  }
  {
    // Pictures missing: the first restart after more than 60 s of uptime,
    // then again 62 s after each restart.
    Harness h;
    h.status = webcam("ok", 30.0);
    AppState s = state(h, 0, 0, true);
    // A 30 s gap counts once uptime exceeds 60 s: first at 62 s. That restart resets uptime, so
    // the next comes at 124 s.
    EXPECT_EQ(run(h, s, 130), (std::vector<double>{62, 124}));
  }
}

}  // namespace
}  // namespace lv::app
