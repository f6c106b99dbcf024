// The application core without its window: the state behind one mutex, the
// engine's start, readiness wait and settings replay, and every command body.
#pragma once

#include <sys/types.h>
#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/engine/link.hpp"
#include "app/src/main/app_state.hpp"
#include "app/src/platform/bridge_port.hpp"
#include "support/fileio.hpp"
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

// add_logo's refusal of a picture that is neither PNG nor JPEG.
inline constexpr const char* kOnlyPngJpeg = "Only PNG and JPEG pictures can be used.";

// How long the core keeps reading the engine's logo after a logo request
// that got no answer in time, and how often; and how long add_logo waits for
// the engine's answer (off the window's thread and the state's lock, so it
// can wait for the largest picture the engine reads).
struct FollowTiming {
  double limit_s = 30;
  double interval_s = 0.5;
  double add_answer_s = 30;
};

// The long sides a library tile picture may be asked at.
inline constexpr int kMinTileSide = 16;
inline constexpr int kMaxTileSide = 1024;

class Core {
 public:
  struct Options {
    std::optional<std::string> resource_folder;  // packaged layout lives here
    // The settings folder; nullopt: the platform's, else the cache folder.
    std::optional<std::string> settings_folder;
    int port = 8090;
    std::string version_text;
    ReadyTiming ready;
    FollowTiming follow;
    // Shows a dump folder, true when it was opened; the desktop's file
    // manager by default.
    std::function<bool(const std::string&)> reveal;
    // Ends the process with the status after an installed update; by default
    // at once, without static destructors that could race worker threads.
    std::function<void(int)> exit_process;
  };

  Core(BridgePort& bridge, Options opt);
  ~Core();  // ends the logo follows, stops the engine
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
  // The file's bytes; with `tile`, a PNG of the picture reduced to that long
  // side (clamped to kMinTileSide..kMaxTileSide), read with the engine's
  // bounded reader and kept while the file stays the same. Takes no state
  // lock while it reads. Throws CommandError.
  std::string logo_bytes(const std::string& path, std::optional<int> tile = std::nullopt);
  void use_logo(const std::string& path);  // throws CommandError
  std::string set_wall_logo(const std::string& path);
  // Holds the state's lock only to store the result: the file is written
  // under the library's own lock, and the engine reads the picture without
  // either; adds run one at a time. Throws CommandError.
  std::string add_logo(const std::string& name, const std::string& data, bool wall);
  std::string frame(uint64_t after);  // 8-byte LE sequence + JPEG, or empty
  pyjson::Value dump();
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
  // wait proves the engine on the port ours and replays the settings to it.
  void start_capture_and_engine(AppState& locked);

  // Under the caller's lock: whether another program holds the engine's port,
  // proved by the readiness probe or by our engine ending on its listen
  // failure. Also lets go of an engine of ours that ended.
  bool port_taken(AppState& locked);

 private:
  std::string logos_folder() const;  // beside settings.json
  std::string report_path() const;
  void save(AppState& locked);
  std::optional<std::string> get(const std::string& path, double timeout_s) const;
  std::string get_text(const std::string& path, double timeout_s) const;

  // A picture add_logo wrote that is taken back unless the engine takes it.
  struct Pending {
    std::string path;
    std::optional<std::string> previous;  // the file it replaced
    fileio::FileId written;               // that very write, told apart from a later one
  };
  // Puts back what the write replaced, unless a later write of that name came.
  static void take_back(const Pending& p);
  // After a logo request without an answer: reads the engine's status until
  // it shows a picture read from the file requested (for add_logo that very
  // write, even under the stored name; otherwise a logo other than the one
  // stored), then stores it. A newer follow of the same kind replaces this one.
  void follow_logo(bool wall, std::optional<Pending> pending);
  void follow_body(bool wall, uint64_t mine, std::optional<Pending> pending);

  BridgePort& bridge_;
  const ReadyTiming ready_;
  const FollowTiming follow_;
  std::function<bool(const std::string&)> reveal_;
  std::function<void(int)> exit_process_;
  std::shared_ptr<EngineLink> link_;
  // Bumped by every engine start; a readiness wait of an older run gives up.
  std::shared_ptr<std::atomic<uint64_t>> run_ = std::make_shared<std::atomic<uint64_t>>(0);
  // Fixed at construction: read by dump without the state's lock.
  std::string runs_folder_;
  std::mutex mu_;
  AppState state_;
  // The logo follows: [0] clothes, [1] wall. Taken after mu_ when both are.
  std::mutex follow_mu_;
  std::condition_variable follow_cv_;
  bool stopping_ = false;
  uint64_t follow_gen_[2] = {0, 0};
  struct FollowThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<FollowThread> follows_;
  // One add at a time: the newest add's picture is the one left in use.
  std::mutex add_mu_;
  // Tile pictures by resolved path and side, valid while the file's identity holds.
  struct Tile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    std::string png;
  };
  std::mutex tiles_mu_;
  std::map<std::pair<std::string, int>, Tile> tiles_;
};

}  // namespace lv::app
