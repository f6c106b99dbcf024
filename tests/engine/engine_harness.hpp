// Running the real engine in tests: a folder with the stand-in models and
// the synthetic person clip, the engine started with its environment, and
// plain GET requests to its local server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/feedhost/test_client.hpp"
#include "support/process.hpp"
#include "tests/fixtures/person_scene.hpp"

extern char** environ;

namespace lv::engine_test {

namespace fs = std::filesystem;

// A port nobody listens on right now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The body of a GET, or nullopt when the engine does not answer within
// `timeout_s` of silence.
inline std::optional<std::string> get(int port, const std::string& path, int timeout_s = 5) {
  try {
    feedhost::testing::Conn c(port, timeout_s);
    c.send(feedhost::testing::get_request(port, path));
    const std::string r = c.read_all();
    const size_t end = r.find("\r\n\r\n");
    if (r.compare(0, 12, "HTTP/1.0 200") != 0 || end == std::string::npos) return std::nullopt;
    return r.substr(end + 4);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The person clip (960 x 540, 30 fps, marks for the stand-in pose model) and
// the models folder, made once per test program.
struct Workspace {
  fs::path dir, clip, models, data;
  std::map<std::string, std::string> env;

  explicit Workspace(const fs::path& d, int frames = 150) : dir(d) {
    fs::create_directories(dir);
    models = dir / "models";
    fs::create_directories(models);
    fs::create_symlink(fs::path(LV_STANDIN_DIR) / "standin_seg.onnx",
                       models / "selfie_multiclass_256x256.onnx");
    fs::create_symlink(fs::path(LV_STANDIN_DIR) / "standin_pose.onnx",
                       models / "rtmpose-s_256x192.onnx");
    clip = dir / "person.mp4";
    fixtures::SceneOptions o;
    o.pose_marks = 7;
    o.motion = fixtures::translation({24, 6}, frames / 2);
    fixtures::write_clip(fixtures::PersonScene(o), clip.string(), frames, 30, false);
    data = dir / "data";
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["LIVE_MODELS"] = models.string();
    env["LIVE_DATA"] = data.string();
    env.erase("LIVE_TOKEN");
    env.erase("LIVE_WATCH_PARENT");
    env.erase("LIVE_TEST_SLOW_MS");
  }
};

inline std::vector<std::string> engine_argv(std::vector<std::string> args) {
  args.insert(args.begin(), LV_FEEDHOST_EXE);
  return args;
}

// Runs the engine to its end.
inline process::RunResult run_engine(const Workspace& w, std::vector<std::string> args,
                                     std::map<std::string, std::string> extra = {}) {
  auto env = w.env;
  for (auto& [k, v] : extra) env[k] = v;
  return process::run(engine_argv(std::move(args)), "", env);
}

// Starts the engine; its output goes to files in the workspace.
inline process::Child start_engine(const Workspace& w, std::vector<std::string> args,
                                   const std::string& log_name,
                                   std::map<std::string, std::string> extra = {}) {
  process::Options o;
  o.argv = engine_argv(std::move(args));
  o.env = w.env;
  for (auto& [k, v] : extra) (*o.env)[k] = v;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  (void)log_name;
  return process::spawn(o);
}

// Waits until `ok` holds, polling every 50 ms, at most `seconds`.
template <class F>
bool wait_for(F ok, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

}  // namespace lv::engine_test
