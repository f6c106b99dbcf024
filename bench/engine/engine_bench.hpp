#pragma once
// What the engine benchmarks share: a free loopback port, a GET with the
// engine's token, and the stand-in models in a folder with the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "support/process.hpp"
#include "tests/fixtures/person_scene.hpp"

extern char** environ;

namespace lv::bench {

// A loopback port nobody listens on now (the engine binds it a moment later).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// GET with the engine's token; the reply's body, empty when it failed.
inline std::string get(int port, const std::string& token, const std::string& path, int max_s = 3) {
  const auto r = lv::process::run({"curl", "-sS", "--max-time", std::to_string(max_s), "-H",
                                   "X-Lumivarn-Token: " + token,
                                   "http://127.0.0.1:" + std::to_string(port) + path});
  return r.status == 0 ? r.out : std::string();
}

// The stand-in models linked into `models` under the real models' names:
// the light ones, or the heavy twins that cost about what the real ones cost.
inline void link_standins(const std::filesystem::path& models, bool heavy) {
  namespace fs = std::filesystem;
  const std::string end = heavy ? "_heavy.onnx" : ".onnx";
  fs::create_directories(models);
  fs::create_symlink(fs::path(LV_STANDIN_DIR) / ("standin_seg" + end),
                     models / "selfie_multiclass_256x256.onnx");
  fs::create_symlink(fs::path(LV_STANDIN_DIR) / ("standin_pose" + end),
                     models / "rtmpose-s_256x192.onnx");
}

// The light stand-in models linked into `dir`/models and the environment that
// makes the engine use them and keep its data in `dir`/data.
inline std::map<std::string, std::string> standin_env(const std::filesystem::path& dir) {
  link_standins(dir / "models", false);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["LIVE_MODELS"] = (dir / "models").string();
  env["LIVE_DATA"] = (dir / "data").string();
  return env;
}

// The engine build to measure: LV_FEEDHOST names another, to compare two
// builds in turns.
inline std::string feedhost_under_test(const std::string& built) {
  const char* other = std::getenv("LV_FEEDHOST");
  return other && *other ? other : built;
}

// The command benchmarks' clip: 300 frames of the synthetic person at 30 fps,
// moving slowly.
inline void write_person_clip(const std::filesystem::path& path) {
  lv::fixtures::SceneOptions so;
  so.pose_marks = 7;
  so.motion = lv::fixtures::translation({24, 6}, 150);
  lv::fixtures::write_clip(lv::fixtures::PersonScene(so), path.string(), 300, 30, true);
}

// "taskset -c A,B.." for the first `cores` of the process's processors, or
// nothing when taskset is missing or there are fewer.
inline std::vector<std::string> pin_prefix(size_t cores) {
  const std::vector<int> cpus = allowed_cpus();
  if (lv::process::run({"sh", "-c", "command -v taskset"}).status != 0 || cpus.size() < cores)
    return {};
  std::string list;
  for (size_t i = 0; i < cores; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
  return {"taskset", "-c", list};
}

// A fresh engine on `clip` with its web server on a free port, started with
// the command prefix `pin`; its output is read on a thread until it ends,
// and SIGTERM ends it with the object.
class ServedEngine {
 public:
  ServedEngine(const std::vector<std::string>& pin, const std::string& feedhost,
               const std::filesystem::path& clip, std::map<std::string, std::string> env)
      : port_(free_port()), token_("bench-" + std::to_string(::getpid())) {
    env["LIVE_TOKEN"] = token_;
    lv::process::Options o;
    o.argv = pin;
    for (const std::string& a :
         {feedhost, std::string("--video"), clip.string(), std::string("--no-window"),
          std::string("--web"), std::to_string(port_)})
      o.argv.push_back(a);
    o.env = env;
    o.out = lv::process::Stdio::Pipe;
    o.err_to_out = true;
    o.in = lv::process::Stdio::Null;
    child_ = lv::process::spawn(o);
    while (const auto line = child_.read_line())
      if (line->starts_with("live result: ")) {
        listening_ = true;
        break;
      }
    drain_ = std::thread([this] { child_.read_all_out(); });
  }
  ~ServedEngine() {
    child_.kill(SIGTERM);
    drain_.join();
    child_.wait();
  }
  ServedEngine(const ServedEngine&) = delete;
  ServedEngine& operator=(const ServedEngine&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return child_.pid(); }
  std::string get(const std::string& path, int max_s = 3) const {
    return lv::bench::get(port_, token_, path, max_s);
  }
  // The status record's shown rate; -1 without one.
  int shown_fps() const {
    static const std::regex shown("\"shown_fps\": (\\d+)");
    std::smatch m;
    const std::string s = get("/status");
    return std::regex_search(s, m, shown) ? std::stoi(m[1]) : -1;
  }
  // Frames shown (at most 30 s), then two seconds more; false if it never listened.
  bool warm() const {
    if (!listening_) return false;
    const auto t0 = std::chrono::steady_clock::now();
    while (shown_fps() <= 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
  }

 private:
  const int port_;
  const std::string token_;
  lv::process::Child child_;
  bool listening_ = false;
  std::thread drain_;
};

}  // namespace lv::bench
