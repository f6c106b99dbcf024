#include "app/src/shell/live_app.hpp"

#include <algorithm>
#include <thread>

#include "app/src/engine/engine_process.hpp"
#include "app/src/main/crash_reports.hpp"
#include "app/src/platform/bridge_port.hpp"
#include "app/src/platform/folders.hpp"
#include "bridge/appinfo/appinfo.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::app {

SetupCalls SetupCalls::linked() {
  SetupCalls c;
  c.bridge_start = [](const std::string& path) { lv_bridge_start(to_c_string(path).c_str()); };
  c.check_camera = [] { lv_check_camera(); };
  c.camera_auth = [] { return lv_camera_auth(); };
  c.update_check = [] { lv_update_check(); };
  c.selftest = SelftestCalls::linked();
  c.panic_hook = install_panic_hook;
  c.crash_scan = collect_crash_reports;
  c.sleep = real_sleep();
  c.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return c;
}

LiveApp::LiveApp(BridgePort& bridge, SetupCalls calls, Core::Options options)
    : bridge_(bridge), calls_(std::move(calls)), options_(std::move(options)) {}

LiveApp::~LiveApp() {
  registered_ = nullptr;
  dispatcher_ = nullptr;
  owned_dispatcher_.reset();
  core_.reset();
}

void LiveApp::setup(const std::vector<std::string>& args) {
  // Steps 1-4 and 10-12: resource folder, engine locations, settings folder
  // and settings, engine handle and state. Nothing is written yet.
  if (!options_.resource_folder) options_.resource_folder = executable_folder();
  options_.version_text = kAppVersion;
  core_ = std::make_unique<Core>(bridge_, options_);
  const auto [frames, cache] = core_->with_state([](AppState& s) {
    return std::pair(s.engine_handle.frames_path, s.engine_handle.cache_folder);
  });
  const std::string version = kAppVersion;

  calls_.bridge_start(frames);  // 5
  calls_.check_camera();        // 6
  appinfo::AppInfo info;        // 7
  info.version = version;
  appinfo::set(info);
  calls_.panic_hook(cache, version);                                                          // 8
  calls_.start_thread([scan = calls_.crash_scan, cache, version] { scan(cache, version); });  // 9

  // 13: with camera access, capture and engine start now; otherwise the
  // page starts them once access is granted.
  if (calls_.camera_auth() == 3)
    core_->with_state([this](AppState& s) { core_->start_capture_and_engine(s); });

  // 14: only the exact argument, wherever it stands.
  if (std::find(args.begin(), args.end(), "--camera-selftest") != args.end()) {
    const std::string picture = core_->with_state(
        [](AppState& s) { return join_path(s.engine_handle.cache_folder, "camera_selftest.png"); });
    calls_.start_thread([picture, selftest = calls_.selftest, sleep = calls_.sleep] {
      selftest_thread(picture, selftest, sleep);
    });
  }

  // 15: the watchdog holds the core, which lives as long as this object.
  WatchdogDeps deps = watchdog_deps(*core_);
  if (calls_.watchdog_deps) calls_.watchdog_deps(deps);
  calls_.start_thread([core = core_.get(), deps] { engine_watchdog(*core, deps); });

  // 16: the page's calls and the window's end reach the core from here on.
  owned_dispatcher_ = std::make_unique<Dispatcher>(*core_);
  dispatcher_ = owned_dispatcher_.get();
  registered_ = core_.get();

  // 17
  calls_.start_thread(
      [check = calls_.update_check, sleep = calls_.sleep] { update_timer(check, sleep); });
}

void LiveApp::on_window_destroyed() {
  if (Core* c = registered_.load()) {
    c->with_state([](AppState& s) { stop_engine(s.engine_handle.child); });
  }
  bridge_.capture_stop();
}

}  // namespace lv::app
