#include "app/src/shell/live_app.hpp"

#include "app/src/engine/engine_process.hpp"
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

void LiveApp::setup(const std::vector<std::string>& /*args*/) {
  // Steps 1-4 and 10-12: resource folder, engine locations, settings folder
  // and settings, engine handle and state. Nothing is written yet.
  if (!options_.resource_folder) options_.resource_folder = executable_folder();
  options_.version_text = kAppVersion;
  core_ = std::make_unique<Core>(bridge_, options_);
  const std::string frames =
      core_->with_state([](AppState& s) { return s.engine_handle.frames_path; });

  calls_.bridge_start(frames);  // 5
  calls_.check_camera();        // 6
  appinfo::AppInfo info;        // 7
  info.version = kAppVersion;
  appinfo::set(info);

  // 13: with camera access, capture and engine start now; otherwise the
  // page starts them once access is granted.
  if (calls_.camera_auth() == 3)
    core_->with_state([this](AppState& s) { core_->start_capture_and_engine(s); });

  // 16: the page's calls and the window's end reach the core from here on.
  owned_dispatcher_ = std::make_unique<Dispatcher>(*core_);
  dispatcher_ = owned_dispatcher_.get();
  registered_ = core_.get();
}

void LiveApp::on_window_destroyed() {
  if (Core* c = registered_.load()) {
    c->with_state([](AppState& s) { stop_engine(s.engine_handle.child); });
  }
  bridge_.capture_stop();
}

}  // namespace lv::app
