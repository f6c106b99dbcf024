#pragma once
// What the engine benchmarks share: a free loopback port, a GET with the
// engine's token, and the stand-in models in a folder with the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/process.hpp"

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

}  // namespace lv::bench
