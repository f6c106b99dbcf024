// A private PipeWire + WirePlumber for one test program: started under
// dbus-run-session in a fresh XDG_RUNTIME_DIR (set for this process too, so
// in-process clients and the programs the test starts reach it), stopped with
// its whole process group when the session object goes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace lv::testing {

class PipeWireSession {
 public:
  // Folder for the session's runtime, state and config; made fresh.
  explicit PipeWireSession(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::remove_all(dir_);
    for (const char* sub : {"run", "state", "config", "home"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::setenv("GST_REGISTRY", (dir_ / "gst-registry.bin").c_str(), 0);
    lv::process::Options opt;
    // setsid: the session leads its own process group, so it goes as a whole.
    opt.argv = {
        "setsid", "dbus-run-session", "--", "sh", "-c", "pipewire & sleep 0.2; wireplumber & wait"};
    opt.out = lv::process::Stdio::Null;
    opt.err = lv::process::Stdio::Null;
    child_ = lv::process::spawn(opt);
  }
  ~PipeWireSession() { stop(); }
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  // Waits until WirePlumber has joined (it links streams to nodes).
  bool ready(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = lv::process::run({"pw-dump"});
      if (r.status == 0 && r.out.find("\"WirePlumber\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void stop() {
    if (child_.pid() <= 0 || !child_.running()) return;
    ::kill(-child_.pid(), SIGTERM);
    for (int i = 0; i < 50 && !child_.try_wait(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-child_.pid(), SIGKILL);
    child_.wait();
  }

  std::filesystem::path runtime_dir() const { return dir_ / "run"; }

 private:
  std::filesystem::path dir_;
  lv::process::Child child_;
};

}  // namespace lv::testing
