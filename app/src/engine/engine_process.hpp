// The engine process: its command line and environment, its start and stop,
// and the two reader threads that copy its output into the LogRing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/engine/log_ring.hpp"
#include "support/process.hpp"

namespace lv::app {

struct EngineLaunch {
  std::string root;  // engine root: <root>/proto/feedhost is started, cwd is root
  std::string cache;
  std::string frames_path;
  std::string camera_path;
  std::string logo;
  bool packaged = false;
  std::string camera;  // "" is passed as "camera"
  uint32_t fps = 30;
  int port = 8090;
  std::string token;  // LIVE_TOKEN of this run
};

struct EngineCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string cwd;
};

// Reads LUMIVARN_TEST_VIDEO (developer layout) and the application's environment.
EngineCommand engine_command(const EngineLaunch& launch);

// Where the application's and the engine's fatal-signal handlers write their
// crash logs (handed to the engine as LIVE_CRASH_DIR).
std::string crash_log_folder(const std::string& cache_folder);

// Stops `child` first; then starts the engine with both outputs read into
// `ring`. A start that fails leaves "engine did not start: ..." in the ring and
// no child.
void spawn_engine(std::optional<process::Child>& child, const EngineLaunch& launch,
                  const std::shared_ptr<LogRing>& ring);

// SIGKILL and reap unless its exit was already seen; afterwards no child.
void stop_engine(std::optional<process::Child>& child);

// One line of engine output as the ring keeps it: without its LF and a CR
// before it, bytes that are not UTF-8 as U+FFFD; nullopt for the two kinds of
// noise lines.
std::optional<std::string> engine_line(std::string_view raw);

// A detached thread that reads `fd` (owned) to its end into `ring`.
void start_log_reader(int fd, std::shared_ptr<LogRing> ring);

// A fresh random token for one engine run (hex, 32 characters).
std::string random_token();

}  // namespace lv::app
