/*
 * Tests the platform helpers against real files, processes and environment variables, using fresh
 * test folders and scoped environment changes. It covers the instance lock, file-name cleaning,
 * folder containment, opening a folder through xdg-open scripts put first on PATH, the engine
 * locations, bridge text handling and the webcam verdict.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/src/platform/bridge_port.hpp"
#include "app/src/platform/files.hpp"
#include "app/src/platform/folders.hpp"
#include "app/src/platform/instance_lock.hpp"
#include "app/testing/scoped_env.hpp"
#include "bridge/bridge.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;

using EnvVar = testing::ScopedEnv;

TEST(InstanceLock, OneHolderAtATime) {
  const fs::path dir = lv::testing::fresh_test_dir("lva_instance_lock");
  const std::string path = instance_lock_path(dir.string());
  EXPECT_EQ(path, (dir / "lumivarn-live.lock").string());
  {
    InstanceLock first(path);
    EXPECT_EQ(first.state(), InstanceLock::State::held);
    // A second open file is a second holder, as another process would be.
    InstanceLock second(path);
    EXPECT_EQ(second.state(), InstanceLock::State::busy);
  }
  EXPECT_EQ(InstanceLock(path).state(), InstanceLock::State::held);  // free once the first is gone
  // The lock file cannot be created in a missing folder, so the open fails and the result is
  // unavailable.
  EXPECT_EQ(InstanceLock((dir / "no/such/folder/x.lock").string()).state(),
            InstanceLock::State::unavailable);
}

TEST(SafeFileName, KeepsLettersAndDigitsOnly) {
  // Each non-kept character becomes one "_": a space, "(" and "/" each do, and so does the emoji,
  // which is a single code point. "_" itself is replaced by "_", so snake_case looks unchanged,
  // and ".." stays because "." is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Мой логотип (2).png", "Мой_логотип__2_.png"},
      {"a b/c.png", "a_b_c.png"},
      {"x²½Ⅻ٣.png", "x²½Ⅻ٣.png"},  // No, No, Nl, Nd stay
      {"snake_case-name.PNG", "snake_case-name.PNG"},
      {"logo😀.jpg", "logo_.jpg"},
      {"..", ".."},
      {"", ""},
      {"a\\b:c", "a_b_c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_file_name(in), want) << in;
}

TEST(Folders, FolderInsideRootOnly) {
  const fs::path dir = lv::testing::fresh_test_dir("lva_platform");
  fs::create_directories(dir / "runs" / "dump_120000");
  fs::create_directories(dir / "runs_other");
  std::ofstream(dir / "runs" / "file.txt") << "x";
  fs::create_directory_symlink(dir / "runs_other", dir / "runs" / "link");
  const std::string runs = (dir / "runs").string();
  EXPECT_TRUE(folder_inside((dir / "runs" / "dump_120000").string(), runs));
  // The root itself is not strictly inside itself.
  EXPECT_FALSE(folder_inside(runs, runs));
  EXPECT_FALSE(folder_inside((dir / "runs" / "file.txt").string(), runs));
  EXPECT_FALSE(folder_inside((dir / "runs" / "missing").string(), runs));
  // "runs/.." resolves to the parent folder, which lies outside.
  EXPECT_FALSE(folder_inside((dir / "runs" / "..").string(), runs));
  // The link resolves to runs_other, a sibling of the root.
  EXPECT_FALSE(folder_inside((dir / "runs" / "link").string(), runs));  // leads outside
  EXPECT_FALSE(folder_inside((dir / "runs_other").string(), runs));
}

// The opener's own answer decides: no opener, a failing one (no application
// for folders), a good one; one that keeps running counts as opened once the
// bound has passed, and the call does not wait for it.
TEST(Folders, RevealFolderSaysWhetherItOpened) {
  const fs::path dir = lv::testing::fresh_test_dir("lva_reveal");
  const fs::path folder = dir / "runs" / "dump 1";
  fs::create_directories(folder);
  // With no xdg-open the spawn fails, giving false; exit 4 gives false and exit 0 gives true. The
  // script that execs sleep is still running when the 300 ms bound passes, so it counts as opened.
  const struct {
    const char* opener;  // the body of a stand-in xdg-open; null: none on PATH
    bool opened;
  } cases[] = {
      {nullptr, false},
      {"printf '%s|' \"$@\" > \"$0.args\"; exit 4", false},
      {"printf '%s|' \"$@\" > \"$0.args\"; exit 0", true},
      {"printf '%s|' \"$@\" > \"$0.args\"; exec /bin/sleep 30", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path bin = dir / ("bin" + std::to_string(n++));
    fs::create_directories(bin);
    if (c.opener) {
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << c.opener << "\n";
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    EnvVar path("PATH", bin.string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reveal_folder(folder.string(), std::chrono::milliseconds(300)), c.opened)
        << (c.opener ? c.opener : "none");
    // The 30 s sleeper must not hold the call; only the bound is waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (!c.opener) continue;
    // (The slow opener may not have written yet when the bound passed.)
    std::string args;
    // Polls for up to 500 × 20 ms, since the slow script may write its arguments after the call
    // has returned.
    for (int i = 0; i < 500 && args.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::getline(std::ifstream(bin / "xdg-open.args"), args);
    }
    // The script writes each argument followed by "|", so a single "|" shows that "dump 1", with
    // its space, arrived as one argument.
    EXPECT_EQ(args, folder.string() + "|");  // the folder as one argument
  }
}

TEST(Folders, EngineLocations) {
  const fs::path dir = lv::testing::fresh_test_dir("lva_platform");
  EnvVar home("HOME", (dir / "home").c_str());
  EnvVar cache("XDG_CACHE_HOME", (dir / "xdg-cache").c_str());
  // A relative data folder is ignored, so the settings folder falls back to HOME.
  EnvVar data("XDG_DATA_HOME", "relative/ignored");
  {
    // With the root variable unset, the root falls back to the folder below HOME.
    EnvVar root("LUMIVARN_ROOT", std::nullopt);
    const EngineLocations loc = engine_locations(std::nullopt);
    EXPECT_EQ(loc.root_folder, (dir / "home/Projects/lumivarn-dev/streamers").string());
    EXPECT_FALSE(loc.packaged);
    EXPECT_EQ(loc.cache_folder, (dir / "xdg-cache/LumivarnLive").string());
    EXPECT_TRUE(fs::is_directory(loc.cache_folder));
    EXPECT_EQ(loc.frames_path, loc.cache_folder + "/frames.bin");
    EXPECT_EQ(loc.camera_path, loc.cache_folder + "/camera.bin");
    EXPECT_EQ(settings_folder(), (dir / "home/.local/share/com.lumivarn.live").string());
  }
  // Set but empty, the variable still wins and the root is empty.
  EnvVar root("LUMIVARN_ROOT", "");
  EXPECT_EQ(engine_locations(std::nullopt).root_folder, "");
  // A resource folder without the engine program is the developer layout.
  fs::create_directories(dir / "res/engine/proto");
  // A proto folder with no feedhost file in it is not a packaged layout.
  EXPECT_FALSE(engine_locations((dir / "res").string()).packaged);
  std::ofstream(dir / "res/engine/proto/feedhost") << "";
  const EngineLocations packaged = engine_locations((dir / "res").string());
  EXPECT_TRUE(packaged.packaged);
  EXPECT_EQ(packaged.root_folder, (dir / "res/engine").string());
  EnvVar no_cache("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(engine_locations(std::nullopt).cache_folder,
            (dir / "home/.cache/LumivarnLive").string());
}

TEST(Bridge, TextsFromTheBridge) {
  EXPECT_TRUE(take_bridge_json(nullptr).is_null());
  // Text that is not JSON, an empty text and a NaN value each yield null.
  EXPECT_TRUE(take_bridge_json(bridge::heap_text("not json")).is_null());
  EXPECT_TRUE(take_bridge_json(bridge::heap_text("")).is_null());
  EXPECT_TRUE(take_bridge_json(bridge::heap_text("{\"a\": NaN}")).is_null());
  // Whitespace around the value is accepted, and the invalid byte 0xFF becomes U+FFFD, whose UTF-8
  // bytes are EF BF BD.
  const pyjson::Value v = take_bridge_json(bridge::heap_text(" {\"b\":1,\"a\":\"\xff\"} "));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("a").as_string(), "\xEF\xBF\xBD");
  EXPECT_EQ(to_c_string(std::string("a\0b\0", 4)), "ab");
  EXPECT_EQ(to_c_string(""), "");
}

TEST(Bridge, WebcamVerdict) {
  using pyjson::loads;
  // A missing or empty capture name, or webcam_lost true, gives "none" whatever else is set.
  // webcam_since 5 stays "ok" while 5.01 is "silent", and a string "9" is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "none"},
      {"[]", "none"},
      {R"({"webcam_lost": false})", "none"},
      {R"({"capture": "", "webcam_lost": false})", "none"},
      {R"({"capture": 5})", "none"},
      {R"({"capture": "Cam", "webcam_lost": true, "webcam_since": 0})", "none"},
      {R"({"capture": "Cam", "webcam_lost": false, "webcam_since": 5})", "ok"},
      {R"({"capture": "Cam", "webcam_lost": false, "webcam_since": 5.01})", "silent"},
      {R"({"capture": "Cam", "webcam_since": 6})", "silent"},
      {R"({"capture": "Cam", "webcam_since": "9"})", "ok"},
      {R"({"capture": "Cam"})", "ok"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(webcam_verdict(loads(status)), want) << status;
}

}  // namespace
}  // namespace lv::app
