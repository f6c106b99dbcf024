// The application's life behind its window: the setup steps that bring the
// core up once, the registered core the page's calls reach, and the end when
// the window goes. Window-free, so it is tested without a display.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/src/main/background.hpp"
#include "app/src/main/core.hpp"
#include "app/src/main/dispatcher.hpp"
#include "app/src/main/watchdog.hpp"

namespace lv::app {

inline constexpr const char* kAppVersion = "0.5.2";
inline constexpr const char* kAppName = "Tarvin";

// What the setup calls besides the core and BridgePort: the linked bridge's
// lv_ calls, the crash handling and the background threads. The linked ones
// by default; tests put stand-ins in.
struct SetupCalls {
  std::function<void(const std::string& frames_path)> bridge_start;
  std::function<void()> check_camera;
  std::function<int32_t()> camera_auth;
  std::function<void()> update_check;  // lv_update_check
  SelftestCalls selftest;
  // install_panic_hook and collect_crash_reports, given cache folder and version.
  std::function<void(const std::string&, const std::string&)> panic_hook;
  std::function<void(const std::string&, const std::string&)> crash_scan;
  // The waits of the self-test and the update timer.
  Sleeper sleep;
  // Changes the watchdog's production dependencies (its clock) when set.
  std::function<void(WatchdogDeps&)> watchdog_deps;
  // Runs a background thread's body; a detached thread by default (they
  // never end and are never joined).
  std::function<void(std::function<void()>)> start_thread;
  static SetupCalls linked();
};

class LiveApp {
 public:
  LiveApp(BridgePort& bridge, SetupCalls calls, Core::Options options);
  ~LiveApp();
  LiveApp(const LiveApp&) = delete;
  LiveApp& operator=(const LiveApp&) = delete;

  // The setup hook: runs once, on the main thread, before any page call.
  void setup(const std::vector<std::string>& args);

  // The registered core and its dispatcher; null until setup registered them.
  Dispatcher* dispatcher() const { return dispatcher_.load(); }
  Core* core() const { return registered_.load(); }

  // The window is gone: the engine is stopped under the state's lock, then
  // the capture (also when nothing was registered yet).
  void on_window_destroyed();

 private:
  BridgePort& bridge_;
  SetupCalls calls_;
  Core::Options options_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<Dispatcher> owned_dispatcher_;
  std::atomic<Core*> registered_{nullptr};
  std::atomic<Dispatcher*> dispatcher_{nullptr};
};

}  // namespace lv::app
