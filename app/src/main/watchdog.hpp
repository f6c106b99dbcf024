// The engine watchdog: every 2 s, under the state's lock, it restarts a
// webcam that gives nothing (uncounted) and, counted, logged and at most
// every 600 s reported, an engine that stopped or whose pictures stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/src/main/app_state.hpp"
#include "support/pyjson.hpp"

namespace lv::app {

class Core;

// What a pass reads and does besides the state; the clock is injectable so
// that tests drive the time.
struct WatchdogDeps {
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;  // the whole duration
  std::function<uint64_t()> wall_seconds;      // since 1970
  std::function<pyjson::Value()> status;       // the bridge's SystemStatus
  std::function<void(AppState&)> restart;      // capture and engine, under the lock
  // Another program holds the engine's port: nothing is restarted (unset: never).
  std::function<bool(AppState&)> port_taken;
  std::function<void(const std::string& cache_folder, const std::string& version,
                     const std::string& kind, const std::string& text, uint64_t when)>
      report;
};

// One pass on the locked state.
void watchdog_pass(AppState& locked, const WatchdogDeps& deps);

// The thread's body: sleep 2 s, lock, pass; forever.
[[noreturn]] void engine_watchdog(Core& core);
[[noreturn]] void engine_watchdog(Core& core, const WatchdogDeps& deps);

// The production dependencies over the core and the real clocks.
WatchdogDeps watchdog_deps(Core& core);

}  // namespace lv::app
