// The application core without its window: the state behind one mutex, the
// engine's start, readiness wait and settings replay, and every command body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/engine/link.hpp"
#include "app/src/main/app_state.hpp"
#include "app/src/platform/bridge_port.hpp"
#include "support/pyjson.hpp"

namespace lv::app {

// The readiness wait: `tries` answers to /status awaited `interval_s` apart.
struct ReadyTiming {
  int tries = 120;
  double interval_s = 0.5;
};

// The engine requests that bring a fresh engine to `s`; `fallback_logo` stands
// for a wall logo that is empty or names nothing.
std::vector<std::string> apply_all_settings(const Settings& s, const std::string& fallback_logo);

// A command body's failure, shown to the page as its text.
struct CommandError {
  std::string text;
};

class Core {
 public:
  struct Options {
    std::optional<std::string> resource_folder;  // packaged layout lives here
    // The settings folder; nullopt: the platform's, else the cache folder.
    std::optional<std::string> settings_folder;
    int port = 8090;
    std::string version_text;
    ReadyTiming ready;
    // Shows a dump folder; the desktop's file manager by default.
    std::function<void(const std::string&)> reveal;
    // Ends the process with the status after an installed update; by default
    // at once, without static destructors that could race worker threads.
    std::function<void(int)> exit_process;
  };

  Core(BridgePort& bridge, Options opt);
  ~Core();  // stops the engine
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs f on the locked state.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }
  const std::shared_ptr<EngineLink>& link() const { return link_; }
  int port() const { return link_->port(); }
  BridgePort& bridge() { return bridge_; }

  // Engine under the lock, then the capture (the end of the application).
  void stop_engine_and_capture();

  // Commands. Text results are the engine's reply or "".
  pyjson::Value state();
  pyjson::Value cameras();
  // The bridge's update state; at "ready" the engine and capture stop and
  // the process ends with status 0.
  pyjson::Value update_status();
  pyjson::Value logos();
  std::string logo_bytes(const std::string& path);  // throws CommandError
  void use_logo(const std::string& path);           // throws CommandError
  std::string set_wall_logo(const std::string& path);
  std::string add_logo(const std::string& name, const std::string& data,
                       bool wall);    // throws CommandError
  std::string frame(uint64_t after);  // 8-byte LE sequence + JPEG, or empty
  std::string dump();
  pyjson::Value report_load();
  void report_save(const pyjson::Value& sessions);
  std::string set_size(double v);
  std::string set_side(double v);
  std::string set_height(double v);
  std::string set_tint(const std::string& v);
  std::string set_plate(const std::string& v);
  std::string set_logo_on(bool on);
  std::string set_hide(bool on);
  std::string replace();
  std::string set_wall(bool on);
  std::string set_wall_size(double v);
  std::string set_wall_at(double x, double y);
  std::string set_wall_plate(const std::string& v);
  void set_camera(const std::string& name);
  void set_fps(uint32_t v);
  void start_engine();
  void setup_done();

  // Under the caller's lock: restarts capture and engine, then a readiness
  // wait replays the settings to the new engine.
  void start_capture_and_engine(AppState& locked);

 private:
  std::string logos_folder() const;  // beside settings.json
  std::string report_path() const;
  void save(AppState& locked);
  std::optional<std::string> get(const std::string& path, double timeout_s) const;
  std::string get_text(const std::string& path, double timeout_s) const;

  BridgePort& bridge_;
  const ReadyTiming ready_;
  std::function<void(const std::string&)> reveal_;
  std::function<void(int)> exit_process_;
  std::shared_ptr<EngineLink> link_;
  // Bumped by every engine start; a readiness wait of an older run gives up.
  std::shared_ptr<std::atomic<uint64_t>> run_ = std::make_shared<std::atomic<uint64_t>>(0);
  // Fixed at construction: read by dump without the state's lock.
  std::string runs_folder_;
  std::mutex mu_;
  AppState state_;
};

}  // namespace lv::app
