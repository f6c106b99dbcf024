/*
 * Builds and runs the engine child process. engine_command turns an EngineLaunch into argv, a full
 * environment and a working directory. spawn_engine stops any earlier child, starts the new one
 * and gives copies of its stdout and stderr descriptors to detached reader threads. Those threads
 * cut the output into lines through engine_line and push them into the shared LogRing. stop_engine
 * kills and reaps a running child, and random_token makes the per-run LIVE_TOKEN that
 * engine_command passes on.
 */
#include "app/src/engine/engine_process.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "app/src/engine/text.hpp"

extern char** environ;

namespace lv::app {

namespace {

// Joins with exactly one slash: ("/r", "proto") and ("/r/", "proto") both give "/r/proto"; an
// empty folder returns the name alone.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

EngineCommand engine_command(const EngineLaunch& l) {
  EngineCommand c;
  c.cwd = l.root;
  // One argument, so a name that starts with "-" never reads as an option.
  const std::string camera = "--camera=" + (l.camera.empty() ? std::string("camera") : l.camera);
  // fps becomes only "60" or "30": 60 gives "60", while 45, 0 or 61 give "30".
  c.argv = {join(l.root, "proto/feedhost"),
            "--no-window",
            "--web",
            std::to_string(l.port),
            camera,
            "--logo",
            l.logo,
            "--shm",
            l.frames_path,
            "--fps",
            l.fps == 60 ? "60" : "30"};
  // A packaged run never reads LUMIVARN_TEST_VIDEO. A value that is not valid UTF-8 also falls
  // back to --camera-shm.
  const char* video = l.packaged ? nullptr : ::getenv("LUMIVARN_TEST_VIDEO");
  if (video && valid_utf8(video)) {
    c.argv.insert(c.argv.end(), {"--video", video});
  } else {
    c.argv.insert(c.argv.end(), {"--camera-shm", l.camera_path});
  }
  // Copies the inherited environment. Entries without '=' or with an empty name are skipped; for a
  // repeated name the first wins, because emplace keeps an existing key.
  for (char** e = environ; e && *e; ++e) {
    const std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    c.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // The assignments below overwrite any inherited value of the same name.
  if (l.packaged) c.env["LIVE_MODELS"] = join(l.root, "models");
  c.env["LIVE_DATA"] = join(l.cache, "runs");
  c.env["LIVE_CRASH_DIR"] = crash_log_folder(l.cache);
  c.env["LIVE_TOKEN"] = l.token;
  // The engine ends itself when the application is gone, even after SIGKILL.
  c.env["LIVE_WATCH_PARENT"] = "1";
  return c;
}

std::string crash_log_folder(const std::string& cache_folder) {
  return join(cache_folder, "crash-logs");
}

void spawn_engine(std::optional<process::Child>& child, const EngineLaunch& launch,
                  const std::shared_ptr<LogRing>& ring) {
  stop_engine(child);
  const EngineCommand cmd = engine_command(launch);
  process::Options opt;
  opt.argv = cmd.argv;
  opt.env = cmd.env;
  opt.cwd = cmd.cwd;
  opt.in = process::Stdio::Inherit;
  opt.out = process::Stdio::Pipe;
  opt.err = process::Stdio::Pipe;
  // It watches us itself (LIVE_WATCH_PARENT) and then ends cleanly.
  opt.die_with_parent = false;
  process::Child started;
  try {
    started = process::spawn(opt);
  } catch (const std::system_error& e) {
    ring->push_core("engine did not start: " + os_error_text(e.code().value()));
    return;
  } catch (const std::exception& e) {
    ring->push_core(std::string("engine did not start: ") + e.what());
    return;
  }
  // The readers own copies of the pipes; the child keeps its own ends until
  // it is dropped, which only delays nothing (the engine holds the writers).
  for (int fd : {started.out_fd(), started.err_fd()}) {
    // Duplicates each pipe end at descriptor 3 or above with close-on-exec, so the reader owns a
    // descriptor separate from the Child's; if the dup fails, that stream gets no reader.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own >= 0) start_log_reader(own, ring);
  }
  child.emplace(std::move(started));
}

void stop_engine(std::optional<process::Child>& child) {
  if (!child) return;
  // An engine whose exit has already been seen is not signalled. A failing wait is swallowed, so
  // stopping never throws, and the child is reset either way.
  if (child->running()) {
    child->kill(SIGKILL);
    try {
      child->wait();
    } catch (...) {
    }
  }
  child.reset();
}

std::optional<std::string> engine_line(std::string_view raw) {
  if (raw.ends_with('\n')) {
    raw.remove_suffix(1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
  }
  // The match is case-sensitive: "getcapability" or "TF_HALF_PIXEL" lines are kept.
  if (raw.find("tf_half_pixel") != std::string_view::npos ||
      raw.find("GetCapability") != std::string_view::npos)
    return std::nullopt;
  return lossy_utf8(raw);
}

void start_log_reader(int fd, std::shared_ptr<LogRing> ring) {
  std::thread([fd, ring = std::move(ring)] {
    std::string pending;
    char buf[8192];
    for (;;) {
      // EINTR retries the read; end of file or any other error ends the thread, which then closes
      // the descriptor.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // Each complete line, LF included, goes through engine_line; the consumed prefix is then
      // erased, so an unfinished tail waits for the next read.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto line = engine_line(std::string_view(pending).substr(start, nl + 1 - start)))
          ring->push_engine(std::move(*line));
      }
      pending.erase(0, start);
    }
    // Output that ends without an LF is still pushed once the stream closes.
    if (!pending.empty()) {
      if (auto line = engine_line(pending)) ring->push_engine(std::move(*line));
    }
    ::close(fd);
  }).detach();
}

std::string random_token() {
  // 16 random bytes, read in a loop because getrandom may return fewer; each byte becomes two
  // lowercase hex digits (0x3f gives "3f"), 32 characters in all.
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace lv::app
