// A core in a fresh folder tree, wired to a stand-in bridge, a stand-in
// engine server on a free port and a stand-in engine program that records
// its command line and waits to be killed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/src/main/core.hpp"
#include "app/src/main/dispatcher.hpp"
#include "app/testing/fake_bridge.hpp"
#include "app/testing/fake_engine.hpp"
#include "app/testing/scoped_env.hpp"
#include "support/fileio.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::app::testing {

namespace fs = std::filesystem;

// What the stand-in engine answers; every field may change while it runs.
struct EngineScript {
  std::mutex mu;
  // Where the started engine program leaves its LIVE_TOKEN. Like the engine,
  // the server then refuses any other token with 403, and says nothing until
  // the program has started (a server not listening yet).
  std::string token_file;
  bool ready = true;  // false: /status closes without a reply
  std::string status = R"({"starting": true})";
  std::string logo = "new placement";
  std::string wall_logo = "wall placed";
  std::optional<std::pair<uint64_t, std::string>> frame;  // seq, jpeg
  std::string dump = "nothing recorded yet";

  // Like the engine once it has read the picture at `path` for the logo or
  // the wall: /status names the path and the file read (FileId text). A
  // refused picture keeps its name in the wall's members, not its file.
  void shows(bool wall, const std::string& path, bool read = true) {
    std::lock_guard lock(mu);
    pyjson::Value doc = pyjson::loads(status);
    if (!doc.is_object() || doc.find("starting")) doc = pyjson::Value::object();
    const std::string key = wall ? "wall_logo" : "logo";
    doc.set(key, path);
    if (read) {
      const auto id = fileio::file_id(path);
      doc.set(key + "_file", id ? pyjson::Value(id->text()) : pyjson::Value());
    }
    status = pyjson::dumps(doc);
  }

  std::optional<std::string> answer(const SeenRequest& r) {
    std::lock_guard lock(mu);
    const std::string& p = r.path;
    if (!token_file.empty()) {
      std::string token;
      std::getline(std::ifstream(token_file), token);
      if (token.empty()) return std::nullopt;
      if (r.head.find("\r\nX-Lumivarn-Token: " + token) == std::string::npos)
        return std::string("HTTP/1.0 403 Forbidden\r\n\r\ntoken required\n");
    }
    if (p == "/status") {
      if (!ready) return std::nullopt;
      return FakeEngine::ok(status);
    }
    if (p.starts_with("/logo?")) return FakeEngine::ok(logo);
    if (p.starts_with("/wall_logo")) return FakeEngine::ok(wall_logo);
    if (p.starts_with("/dump")) return FakeEngine::ok(dump);
    if (p.starts_with("/frame_small")) {
      if (!frame) return std::string("HTTP/1.0 204 No Content\r\n\r\n");
      return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
             std::to_string(frame->second.size()) + "\r\nX-Seq: " + std::to_string(frame->first) +
             "\r\n\r\n" + frame->second;
    }
    return FakeEngine::ok("did " + p);
  }
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = lv::testing::fresh_test_dir("lva_core");
    root = dir / "root";
    fs::create_directories(root / "proto");
    std::ofstream(root / "proto" / "tarvin_logo.png") << "built-in";
    write_engine_program("echo started\nexec sleep 30\n");
    script.token_file = (root / "token.txt").string();
  }

  // The engine program's body (a shell script); it runs in the engine root.
  void write_engine_program(const std::string& body) {
    const fs::path exe = root / "proto" / "feedhost";
    std::ofstream(exe) << "#!/bin/sh\necho \"$@\" > args.txt\necho \"$LIVE_TOKEN\" > token.txt\n"
                       << body;
    fs::permissions(exe, fs::perms::owner_all);
  }

  Core& core(ReadyTiming ready = {40, 0.05}) {
    if (!core_) {
      Core::Options opt;
      opt.settings_folder = (dir / "settings").string();
      opt.port = engine.port();
      opt.ready = ready;
      opt.follow = follow;
      opt.reveal = [this](const std::string& f) {
        std::lock_guard lock(revealed_mu);
        revealed.push_back(f);
        return reveal_opens;
      };
      opt.exit_process = [this](int status) { exits.push_back(status); };
      core_ = std::make_unique<Core>(bridge, opt);
      dispatcher_ = std::make_unique<Dispatcher>(*core_);
    }
    return *core_;
  }
  Dispatcher& dispatcher() {
    core();
    return *dispatcher_;
  }
  Reply call(std::string_view name, std::string_view args = "{}") {
    return dispatcher().call(name, args);
  }
  // Starts the engine program and waits until the core has proved the
  // stand-in server its own; the requests so far are forgotten.
  void own_engine() {
    call("start_engine");
    for (int i = 0; i < 1000 && core().link()->owner() != EngineOwner::ours; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(core().link()->owner(), EngineOwner::ours);
    engine.clear();
  }
  std::string settings_path() const { return (dir / "settings" / "settings.json").string(); }
  std::string cache() const { return (dir / "cache" / "LumivarnLive").string(); }

  // Paths the engine saw that begin with `prefix`, waiting up to 10 s for n.
  std::vector<std::string> seen(const std::string& prefix = "/", size_t n = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      for (const std::string& p : engine.paths())
        if (p.starts_with(prefix)) out.push_back(p);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  std::vector<std::string> seen_without_status() {
    std::vector<std::string> out;
    for (const std::string& p : engine.paths())
      if (p != "/status") out.push_back(p);
    return out;
  }

  void TearDown() override {
    dispatcher_.reset();
    core_.reset();
  }

  fs::path dir, root;
  ScopedEnv home{"HOME", (lv::testing::fresh_test_dir("lva_core", false) / "home").string()};
  ScopedEnv xdg_cache{"XDG_CACHE_HOME",
                      (lv::testing::fresh_test_dir("lva_core", false) / "cache").string()};
  ScopedEnv lumivarn_root{"LUMIVARN_ROOT",
                          (lv::testing::fresh_test_dir("lva_core", false) / "root").string()};
  ScopedEnv test_video{"LUMIVARN_TEST_VIDEO", std::nullopt};
  // How long a logo is followed after a time-out; an add waits 5 s for its answer.
  FollowTiming follow{3, 0.05, 5};
  EngineScript script;
  FakeEngine engine{[this](const SeenRequest& r) { return script.answer(r); }};
  FakeBridge bridge;
  std::mutex revealed_mu;
  std::vector<std::string> revealed;
  bool reveal_opens = true;  // what the stand-in file manager answers
  std::vector<int> exits;    // statuses the core asked to end the process with

 private:
  std::unique_ptr<Core> core_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace lv::app::testing
