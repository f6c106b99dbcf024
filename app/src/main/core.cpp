/*
 * Starts and stops the engine process along with the webcam capture, and brings a fresh engine up
 * to the stored settings. start_capture_and_engine runs under the caller's state lock. It restarts
 * capture, spawns the engine with a new token, and hands a settings snapshot to a detached
 * readiness_wait thread. That thread probes the port until the server proves ours or foreign, then
 * replays apply_all_settings' requests. A shared run counter lets each newer start cut off an
 * older wait, and get only ever talks to a peer proven ours.
 */
#include "app/src/main/core.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <thread>

#include "app/src/engine/engine_process.hpp"
#include "app/src/engine/text.hpp"
#include "app/src/platform/files.hpp"
#include "app/src/platform/folders.hpp"

namespace lv::app {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copied under the state's lock, so the detached wait never reads state_ and needs no mu_.
struct Snapshot {
  Settings settings;
  std::string logo;
};

// Waits until the server on the port answers as this run's engine, then
// replays the settings to it. A server that proves to be another program's
// settles the run as foreign and gets nothing.
void readiness_wait(std::shared_ptr<EngineLink> link, EnginePeer peer, Snapshot snap,
                    ReadyTiming timing, std::shared_ptr<std::atomic<uint64_t>> run, uint64_t mine) {
  // A later start bumps the shared counter, so a wait holding mine 3 stops once the counter reads
  // 4.
  const auto superseded = [&] { return run->load() != mine; };
  // The count is checked after each sleep: with the defaults of 120 tries at 0.5 s, a server that
  // never proves its owner is given up after about 60 s, and nothing is replayed.
  for (int tries = 0;;) {
    if (superseded()) return;
    const EngineOwner owner = probe_engine_owner(peer, 0.5);
    if (owner != EngineOwner::unknown) {
      // The owner is settled against this run's token; a foreign server ends the wait here.
      link->settle(peer.token, owner);
      if (owner == EngineOwner::foreign) return;
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(timing.interval_s));
    if (++tries >= timing.tries) return;
  }
  for (const std::string& request : apply_all_settings(snap.settings, snap.logo)) {
    // A newer run replays its own, newer snapshot.
    if (superseded()) return;
    engine_get(peer, request, 3.0);
  }
}

}  // namespace

// Values equal to 1, 0, "none", "original" or clothes on send no request. The wall's requests keep
// their order, so /wall_on comes after its logo, plate, size and place.
std::vector<std::string> apply_all_settings(const Settings& s, const std::string& fallback_logo) {
  std::vector<std::string> out;
  if (s.size != 1) out.push_back("/size?v=" + query_number(s.size));
  if (s.side != 0) out.push_back("/side?v=" + query_number(s.side));
  if (s.height != 0) out.push_back("/height?v=" + query_number(s.height));
  if (s.plate != "none") out.push_back("/plate?v=" + encode_query(s.plate));
  if (s.tint != "original") out.push_back("/tint?v=" + encode_query(s.tint));
  if (!s.clothes_on) out.push_back("/logo_off");
  if (s.wall_on) {
    const std::string& logo =
        !s.wall_logo.empty() && exists(s.wall_logo) ? s.wall_logo : fallback_logo;
    out.push_back("/wall_logo?path=" + encode_query(logo));
    if (s.wall_plate != "none") out.push_back("/wall_plate?v=" + encode_query(s.wall_plate));
    out.push_back("/wall_size?v=" + query_number(s.wall_size));
    // A negative wall_x means no stored place, so /wall_at is left out.
    if (s.wall_x >= 0)
      out.push_back("/wall_at?x=" + query_number(s.wall_x) + "&y=" + query_number(s.wall_y));
    out.push_back("/wall_on");
  }
  return out;
}

Core::Core(BridgePort& bridge, Options opt)
    : bridge_(bridge),
      ready_(opt.ready),
      follow_(opt.follow),
      reveal_(opt.reveal ? std::move(opt.reveal)
                         : [](const std::string& folder) { return reveal_folder(folder); }),
      exit_process_(opt.exit_process ? std::move(opt.exit_process) : [](int status) {
        // _exit skips stdio's buffers, so they are flushed first.
        std::fflush(nullptr);
        ::_exit(status);
      }),
      link_(std::make_shared<EngineLink>(opt.port)) {
  const EngineLocations loc = engine_locations(opt.resource_folder);
  EngineHandle& h = state_.engine_handle;
  h.root_folder = loc.root_folder;
  h.cache_folder = loc.cache_folder;
  h.frames_path = loc.frames_path;
  h.camera_path = loc.camera_path;
  h.packaged = loc.packaged;
  runs_folder_ = join_path(loc.cache_folder, "runs");
  h.current_logo = join_path(loc.root_folder, "proto/tarvin_logo.png");
  // With no folder from the options or the platform, settings.json goes in the cache folder.
  std::optional<std::string> folder = opt.settings_folder ? opt.settings_folder : settings_folder();
  state_.settings_path = join_path(folder.value_or(loc.cache_folder), "settings.json");
  state_.settings = load_settings(state_.settings_path);
  state_.version_text = opt.version_text;
  state_.last_restart = Clock::now();
}

Core::~Core() {
  {
    std::lock_guard lock(follow_mu_);
    // stopping_ is set before the notify, so any follow in wait_for sees its predicate true and
    // ends.
    stopping_ = true;
  }
  follow_cv_.notify_all();
  std::vector<FollowThread> follows;
  {
    std::lock_guard lock(follow_mu_);
    // Joined outside follow_mu_, because a follow body takes that mutex and would otherwise wait
    // forever.
    follows.swap(follows_);
  }
  for (FollowThread& f : follows) f.thread.join();
  // The engine stops last, once no follow can still write the state.
  std::lock_guard lock(mu_);
  stop_engine(state_.engine_handle.child);
}

void Core::stop_engine_and_capture() {
  {
    std::lock_guard lock(mu_);
    stop_engine(state_.engine_handle.child);
  }
  bridge_.capture_stop();
}

void Core::start_capture_and_engine(AppState& st) {
  EngineHandle& h = st.engine_handle;
  bridge_.capture_stop();
  const bool capturing = bridge_.capture_start(st.settings.camera, lossy_utf8(h.camera_path),
                                               static_cast<int32_t>(st.settings.fps));
  // With no capture no engine runs; engine_started is set only once, so uptime keeps counting from
  // the first attempt.
  if (!capturing) {
    h.log_ring->push_core_once("the webcam did not open");
    stop_engine(h.child);
    if (!st.engine_started) st.engine_started = Clock::now();
    return;
  }
  // A stored logo whose file is gone leaves current_logo as it was.
  if (!st.settings.logo.empty() && exists(st.settings.logo)) h.current_logo = st.settings.logo;

  // fetch_add returns the old value, so a counter at 0 gives this run mine 1.
  const uint64_t mine = run_->fetch_add(1) + 1;
  EngineLaunch launch;
  launch.root = h.root_folder;
  launch.cache = h.cache_folder;
  launch.frames_path = h.frames_path;
  launch.camera_path = h.camera_path;
  launch.logo = h.current_logo;
  launch.packaged = h.packaged;
  launch.camera = st.settings.camera;
  launch.fps = st.settings.fps;
  launch.port = link_->port();
  launch.token = random_token();
  // Each run's token is set on the link before the spawn, so the probe tells this engine apart
  // from any earlier one.
  link_->set_token(launch.token);
  // port_taken reads only the log lines added after this mark.
  h.log_mark = h.log_ring->added();
  spawn_engine(h.child, launch, h.log_ring);
  st.engine_started = Clock::now();

  Snapshot snap{st.settings, lossy_utf8(h.current_logo)};
  // Detached: it ends through the run counter or its try limit.
  std::thread(readiness_wait, link_, link_->peer(), std::move(snap), ready_, run_, mine).detach();
}

bool Core::port_taken(AppState& st) {
  EngineHandle& h = st.engine_handle;
  bool ended = true;
  if (h.child && h.child->running()) {
    try {
      ended = h.child->try_wait().has_value();  // an exit found is kept in the child
    } catch (const std::exception&) {
    }
  }
  // An ended engine is disowned, so get sends it nothing more.
  if (ended) link_->disown();
  if (link_->owner() != EngineOwner::foreign && ended && h.child) {
    // The engine says so on its way out; its reader may add the line a
    // moment after the exit is seen, so every look reads the run's lines.
    const std::string failure = "cannot listen on 127.0.0.1:" + std::to_string(link_->port());
    for (const std::string& line : h.log_ring->lines_since(h.log_mark)) {
      if (line.find(failure) == std::string::npos) continue;
      link_->settle(link_->peer().token, EngineOwner::foreign);
      break;
    }
  }
  if (link_->owner() != EngineOwner::foreign) return false;
  // Whatever of ours still runs has no port to serve on.
  if (!ended) stop_engine(h.child);
  return true;
}

std::optional<std::string> Core::get(const std::string& path, double timeout_s) const {
  const std::optional<EnginePeer> peer = link_->owned_peer();
  // No proven peer: no request is made and the reply is nullopt.
  if (!peer) return std::nullopt;
  return engine_get(*peer, path, timeout_s);
}

std::string Core::get_text(const std::string& path, double timeout_s) const {
  return get(path, timeout_s).value_or("");
}

void Core::save(AppState& st) {
  save_settings(st.settings_path, st.settings);
}

std::string Core::logos_folder() const {
  // The library and the report live in the folder of settings.json.
  return (std::filesystem::path(state_.settings_path).parent_path() / "logos").string();
}

std::string Core::report_path() const {
  return (std::filesystem::path(state_.settings_path).parent_path() / "report.json").string();
}

}  // namespace lv::app
