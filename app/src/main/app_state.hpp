// The core's one record of what lives as long as the application, guarded by
// one mutex (Core). The LogRing and the EngineLink carry locks of their own;
// where both are taken, the state's mutex comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/src/engine/log_ring.hpp"
#include "app/src/main/settings.hpp"
#include "support/process.hpp"

namespace lv::app {

using Clock = std::chrono::steady_clock;

struct EngineHandle {
  std::string root_folder;
  std::string cache_folder;
  std::string frames_path;
  std::string camera_path;
  bool packaged = false;
  std::string current_logo;  // <root>/proto/tarvin_logo.png until a logo is taken
  std::optional<process::Child> child;
  std::shared_ptr<LogRing> log_ring = std::make_shared<LogRing>();
  uint64_t log_mark = 0;  // log_ring->added() when the current engine was started
};

struct AppState {
  EngineHandle engine_handle;
  Settings settings;
  std::string settings_path;
  std::string version_text;
  Clock::time_point last_restart = Clock::now();
  std::optional<Clock::time_point> engine_started;
  std::optional<Clock::time_point> last_report;
  uint32_t restarts = 0;
};

}  // namespace lv::app
