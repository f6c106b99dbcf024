/*
 * Runs the engine watchdog: every pass reads the bridge's status, judges the webcam and the
 * engine, and may call the injected restart. A webcam judged "none" gets an uncounted, unlogged
 * restart once more than 5 s have passed since the last restart. Otherwise trouble is a picture
 * gap after more than 60 s of engine uptime, or a stopped engine after more than 20 s. Such a
 * restart waits until more than 20 s have passed since the last one, and is counted and logged. It
 * also brings a crash report at most every 600 s. The state's last_restart serves both kinds of
 * restart, so an uncounted one also delays a counted one.
 */
#include "app/src/main/watchdog.hpp"

#include <chrono>
#include <thread>

#include "app/src/main/core.hpp"
#include "app/src/main/crash_reports.hpp"
#include "app/src/platform/bridge_port.hpp"

namespace lv::app {

namespace {

using std::chrono::seconds;

// With passes 2 s apart and strict comparisons, a restart over a 5 s spacing comes 6 s after the
// last one, and one over a 20 s spacing comes 22 s after.
constexpr auto kPeriod = seconds(2);
constexpr auto kNoneSpacing = seconds(5);
constexpr auto kCountedSpacing = seconds(20);
constexpr auto kPictureUptime = seconds(60);
constexpr auto kStoppedUptime = seconds(20);
constexpr auto kReportSpacing = seconds(600);
constexpr double kPictureGap = 10.0;
constexpr size_t kReportLines = 80;

// Negative spans count as zero; comparisons are strict.
Clock::duration since(Clock::time_point now, Clock::time_point then) {
  // A point at or after `now`, e.g. after the clock stepped back, yields zero, so no "more than"
  // test passes on it.
  return now > then ? now - then : Clock::duration::zero();
}

bool picture_missing(const std::string& webcam, const pyjson::Value& status) {
  // Only an "ok" webcam can miss pictures; a "silent" one counts as still sending them, and a
  // non-numeric since_frame never counts.
  if (webcam != "ok" || !status.is_object()) return false;
  const pyjson::Value* gap = status.find("since_frame");
  return gap && gap->is_number() && gap->as_double() > kPictureGap;
}

bool engine_running(AppState& s) {
  auto& child = s.engine_handle.child;
  if (!child || !child->running()) return false;
  try {
    return !child->try_wait().has_value();  // an exit found is kept in the child
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void watchdog_pass(AppState& s, const WatchdogDeps& d) {
  // With no engine start recorded nothing happens at all, not even the no-webcam restart.
  if (!s.engine_started) return;
  if (d.port_taken && d.port_taken(s)) return;
  pyjson::Value status = d.status();
  std::string webcam = webcam_verdict(status);
  Clock::time_point now = d.now();
  if (webcam == "none") {
    if (since(now, s.last_restart) > kNoneSpacing) {
      s.last_restart = now;
      d.restart(s);
    }
    return;
  }
  bool missing = picture_missing(webcam, status);
  bool running = engine_running(s);
  Clock::duration uptime = since(now, *s.engine_started);
  // E.g. since_frame 10.5 at 61 s of uptime is trouble, but at 59 s it is not; a stopped engine at
  // 21 s is trouble.
  bool trouble = (missing && uptime > kPictureUptime) || (!running && uptime > kStoppedUptime);
  // Exactly 20 s since the last restart is still too soon; 21 s is enough.
  if (!trouble || since(now, s.last_restart) <= kCountedSpacing) return;

  s.last_restart = now;
  ++s.restarts;
  // A stopped engine gives the reason even when pictures are missing too.
  const std::string reason = running ? "no picture for 10 s" : "the engine stopped";
  // Logged before the report is built, so the report's newest line is this one.
  s.engine_handle.log_ring->push_core("watchdog: " + reason + ", restarting");
  // With no report made yet, the first counted restart always reports.
  if (!s.last_report || since(now, *s.last_report) > kReportSpacing) {
    s.last_report = now;
    std::string text = "watchdog: " + reason + " (restart " + std::to_string(s.restarts) + ", " +
                       std::to_string(std::chrono::duration_cast<seconds>(uptime).count()) +
                       " s after the start)\n\n";
    auto lines = s.engine_handle.log_ring->newest(kReportLines);
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    d.report(s.engine_handle.cache_folder, s.version_text,
             running ? "no_picture" : "engine_stopped", text, d.wall_seconds());
  }
  // The report goes out before the restart, and both run under the state's lock.
  d.restart(s);
}

WatchdogDeps watchdog_deps(Core& core) {
  WatchdogDeps d;
  d.now = [] { return Clock::now(); };
  // sleep_for resumes after interruptions until the whole time has passed.
  d.sleep = [](Clock::duration t) { std::this_thread::sleep_for(t); };
  d.wall_seconds = unix_now;
  d.status = [&core] { return core.bridge().status(); };
  d.restart = [&core](AppState& s) { core.start_capture_and_engine(s); };
  d.port_taken = [&core](AppState& s) { return core.port_taken(s); };
  d.report = write_crash_report;
  return d;
}

void engine_watchdog(Core& core, const WatchdogDeps& deps) {
  // The first pass comes one period after the thread starts, not at once.
  for (;;) {
    deps.sleep(kPeriod);
    core.with_state([&](AppState& s) { watchdog_pass(s, deps); });
  }
}

void engine_watchdog(Core& core) {
  engine_watchdog(core, watchdog_deps(core));
}

}  // namespace lv::app
