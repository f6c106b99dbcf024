/*
 * Tests the C bridge from outside: the status JSON before and during a capture, the camera list
 * read from a device file named by an environment variable, the starting states of the
 * text-returning calls, and the compact JSON writer. The fixture makes a per-process temp folder,
 * writes a four-entry device file into it and sets the app info that status and update texts
 * report. TearDown stops any capture before anything else, drops the backend, clears the variable
 * and the app info, and removes the folder, so no test sees another's capture, backend or files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/appinfo/appinfo.hpp"
#include "bridge/bridge.hpp"
#include "bridge/capture/capture.hpp"
#include "bridge/lumivarn_bridge.h"

namespace fs = std::filesystem;
using namespace lv;

namespace {

// The language is read once per process: fix it before anything asks.
const bool kLanguageSet = [] {
  ::setenv("LANGUAGE", "ru_RU:en_US", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  // The lambda runs during static initialization, before any test calls the bridge; the status
  // test then expects "lang":"ru", the first entry of LANGUAGE.
  return true;
}();

// Copies a returned text and hands the pointer back to lv_free; a null text fails the check and
// gives "".
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  lv_free(text);
  return s;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kLanguageSet);
    // The process id in the name keeps two runs of this binary from sharing a folder.
    dir_ = fs::temp_directory_path() / ("lv_bridge_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    appinfo::AppInfo info;
    info.bundle_path = "/opt/Tarvin";
    info.version = "1.4.2";
    // These values come back as "bundle" in the status and as "current" in the update status.
    appinfo::set(info);
    // One external 60 fps camera with a non-ASCII name, one excluded by the word "Virtual", one
    // built-in 30 fps camera with quotes in its name, and one entry without a name that the
    // expected list never contains.
    std::ofstream(dir_ / "cameras.json") << R"({"cameras": [
      {"name": "Caméra USB", "type": "external",
       "formats": [{"width": 1920, "height": 1080, "max_fps": 60}]},
      {"name": "OBS Virtual Camera", "type": "builtin",
       "formats": [{"width": 1920, "height": 1080, "max_fps": 60}]},
      {"name": "FaceTime \"HD\"", "type": "builtin",
       "formats": [{"width": 1920, "height": 1080, "max_fps": 30}]},
      {"type": "external"}
    ]})";
  }
  // Stopping comes first so no session still writes into the folder that is removed last.
  void TearDown() override {
    lv_capture_stop();
    capture::set_backend(nullptr);
    ::unsetenv(capture::kCameraFileVariable);
    appinfo::set({});
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

// The "since" values of 1000000.0 and webcam_lost true are what a process reports with no capture
// at all.
TEST_F(BridgeTest, StatusBeforeAnything) {
  EXPECT_EQ(take(lv_status_json()),
            R"({"bundle":"/opt/Tarvin","camera_auth":3,"camera_connected":false,)"
            R"("camera_message":"","camera_restart":false,"camera_state":"unknown","capture":"",)"
            R"("capture_log":[],"fps":0,"lang":"ru","since_frame":1000000.0,"webcam_frames":0,)"
            R"("webcam_lost":true,"webcam_since":1000000.0,"webcam_size":""})");
}

TEST_F(BridgeTest, CameraListFromTheDeviceFile) {
  const std::string expect =
      R"({"cameras":["Caméra USB","FaceTime \"HD\""],"default":"FaceTime \"HD\"",)"
      R"("fps60":["Caméra USB"]})";
  // The file backend and lv_cameras_json (through the variable) must agree. Tracing the file: the
  // "Virtual" entry is excluded, the quoted built-in camera wins the default over the earlier
  // external one, and only the external camera has 1920x1080 at 60.
  auto backend = capture::make_file_backend((dir_ / "cameras.json").string());
  EXPECT_EQ(bridge::to_json(bridge::camera_list(*backend)), expect);

  ::setenv(capture::kCameraFileVariable, (dir_ / "cameras.json").c_str(), 1);
  EXPECT_EQ(take(lv_cameras_json()), expect);
  ::setenv(capture::kCameraFileVariable, (dir_ / "missing.json").c_str(), 1);
  // A missing file is no error: empty lists and an empty default.
  EXPECT_EQ(take(lv_cameras_json()), R"({"cameras":[],"default":"","fps60":[]})");
}

TEST_F(BridgeTest, StatusShowsACaptureAndItsLog) {
  ::setenv(capture::kCameraFileVariable, (dir_ / "cameras.json").c_str(), 1);
  std::string path = (dir_ / "camera.bin").string();
  // Named start at 60 fps; this camera offers 1920x1080 at 60, so the log line reports 60 fps.
  ASSERT_TRUE(lv_capture_start("Caméra USB", path.c_str(), 60));
  auto st = pyjson::loads(take(lv_status_json()));
  EXPECT_EQ(st.at("capture").as_string(), "Caméra USB");
  EXPECT_FALSE(st.at("webcam_lost").as_bool());
  // Starting resets the last-frame time, so "since" counts from the start, far below 1e6.
  EXPECT_LT(st.at("webcam_since").as_double(), 60.0);
  EXPECT_EQ(st.at("capture_log").as_array().back().as_string(),
            "capture: Caméra USB at 60 fps, AVCaptureSessionPreset1920x1080");
  lv_capture_stop();
  st = pyjson::loads(take(lv_status_json()));
  EXPECT_EQ(st.at("capture").as_string(), "");
  EXPECT_TRUE(st.at("webcam_lost").as_bool());
  // After a stop the status falls back to the starting values.
  EXPECT_EQ(st.at("webcam_since").as_double(), 1e6);

  // A failed start: false, one log line, no capture.
  ::setenv(capture::kCameraFileVariable, (dir_ / "missing.json").c_str(), 1);
  // An empty name asks for the automatic choice; with no devices it fails and logs one line.
  EXPECT_FALSE(lv_capture_start("", path.c_str(), 30));
  st = pyjson::loads(take(lv_status_json()));
  EXPECT_EQ(st.at("capture_log").as_array().back().as_string(), "capture: no camera found");
  EXPECT_EQ(st.at("capture").as_string(), "");
}

TEST_F(BridgeTest, TextsAndStartingStates) {
  lv_free(nullptr);
  char* a = lv_status_json();
  char* b = lv_status_json();
  // Two calls must give two distinct buffers, each freed on its own.
  EXPECT_NE(a, b) << "each call returns its own text";
  lv_free(a);
  lv_free(b);

  EXPECT_EQ(lv_camera_auth(), 3);
  lv_camera_request();
  EXPECT_EQ(lv_camera_auth(), 3);
  EXPECT_EQ(take(lv_selftest_result()), "");
  EXPECT_EQ(take(lv_update_status()),
            R"({"current":"1.4.2","enabled":true,"message":"","notes":"","progress":0.0,)"
            R"("state":"idle","version":""})");
  // A release build in a program folder (never an ".app" bundle) is not moved either.
  EXPECT_FALSE(lv_move_to_applications());
  // A developer bundle id turns updates off: "enabled" reads false even after a check.
  appinfo::AppInfo dev;
  dev.bundle_id = "com.lumivarn.live.dev";
  appinfo::set(dev);
  lv_update_check();
  EXPECT_EQ(pyjson::loads(take(lv_update_status())).at("enabled"), pyjson::Value(false));
  EXPECT_FALSE(lv_move_to_applications());
  lv_bridge_start((dir_ / "frames.bin").c_str());
  lv_bridge_start((dir_ / "other.bin").c_str());
  lv_open_camera_settings();  // nothing to open on Linux
  lv_update_install();
  // None of the calls above produce frames, so the status keeps its starting values.
  auto st = pyjson::loads(take(lv_status_json()));
  EXPECT_EQ(st.at("fps").as_int(), 0);
  EXPECT_EQ(st.at("since_frame").as_double(), 1e6);
  EXPECT_FALSE(st.at("camera_connected").as_bool());
  EXPECT_EQ(st.at("camera_state").as_string(), "unknown");
  EXPECT_EQ(take(lv_selftest_result()), "");
  EXPECT_EQ(pyjson::loads(take(lv_update_status())).at("state").as_string(), "idle");
}

// Keys come out sorted, with no spaces, and "é" as raw UTF-8 rather than an escape.
TEST(BridgeJson, CompactSortedAndAlwaysUtf8) {
  pyjson::Value v = pyjson::Value::object({{"b", 1.5}, {"a", pyjson::Value::array({1, "é"})}});
  EXPECT_EQ(bridge::to_json(v), R"({"a":[1,"é"],"b":1.5})");
  // A device name that is not UTF-8 (a driver's raw bytes) still gives valid text.
  pyjson::Value bad = pyjson::Value::object({{"a", std::string("\xff")}});
  EXPECT_EQ(bridge::to_json(bad), R"({"a":"\udcff"})");
}
