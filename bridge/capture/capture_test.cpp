/*
 * Tests camera choice, the 60 fps search, the start paths, frame writing, the developer switches,
 * the current-capture functions, the log and the camera list against a fake backend. FakeBackend
 * hands out FakeSessions that record into a SessionLog the backend also keeps, so after a start
 * the test reads the preset, format and lock count from it and drives frames and disconnects
 * itself by calling the stored handlers on the test thread. The fixture clears the app info and
 * the three switch variables before and after each test and removes the per-process folder;
 * dev_build_with sets a developer bundle id and points one switch at an existing folder.
 */
#include "bridge/capture/capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/appinfo/appinfo.hpp"

namespace fs = std::filesystem;
using namespace lv::capture;

namespace {

// A simulated device list; frames are pushed by the test through the
// handlers the capture gave to the last session.
struct FakeDevice {
  // open_fails makes open() refuse the device; lock_fails makes lock_for_configuration() return
  // false.
  DeviceInfo info;
  bool open_fails = false;
  bool lock_fails = false;
};

// Shared by the session and the backend, so what a session recorded can still be read after the
// capture and its session are gone.
struct SessionLog {
  // Starts as the High preset, so a device that takes neither sized preset logs High.
  std::string preset = kPresetHigh;
  std::optional<Format> active;
  double fps = 0;
  int locks = 0;
  bool started = false;
  bool stopped = false;
  Handlers handlers;
};

class FakeSession : public Session {
 public:
  FakeSession(DeviceInfo info, bool lock_fails, std::shared_ptr<SessionLog> log)
      : info_(std::move(info)), lock_fails_(lock_fails), log_(std::move(log)) {}
  // Accepts a sized preset only when the device has exactly that size, and always accepts High.
  bool can_set_preset(const std::string& p) const override {
    if (p == kPreset1920x1080) return info_.supports(1920, 1080);
    if (p == kPreset1280x720) return info_.supports(1280, 720);
    return p == kPresetHigh;
  }
  void set_preset(const std::string& p) override { log_->preset = p; }
  std::string preset() const override { return log_->preset; }
  // Each attempt is counted, refused or not.
  bool lock_for_configuration() override {
    ++log_->locks;
    return !lock_fails_;
  }
  void set_active_format(const Format& f, double fps) override {
    log_->active = f;
    log_->fps = fps;
  }
  void unlock_for_configuration() override {}
  // No thread starts; the handlers are kept so the test can call them.
  void start(Handlers h) override {
    log_->handlers = std::move(h);
    log_->started = true;
  }
  void stop() override { log_->stopped = true; }
  bool running() const override { return log_->started && !log_->stopped; }

 private:
  DeviceInfo info_;
  bool lock_fails_;
  std::shared_ptr<SessionLog> log_;
};

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {}
  std::vector<DeviceInfo> discover() override {
    std::vector<DeviceInfo> out;
    for (auto& d : devices_) out.push_back(d.info);
    return out;
  }
  // Devices are matched by id; a refused device sets error, and an unknown id returns null without
  // one.
  std::unique_ptr<Session> open(const DeviceInfo& info, std::string& error) override {
    for (auto& d : devices_) {
      if (d.info.id != info.id) continue;
      if (d.open_fails) {
        error = "refused";
        return nullptr;
      }
      // One SessionLog per successful open, in order, so sessions[1] belongs to the second open.
      sessions.push_back(std::make_shared<SessionLog>());
      return std::make_unique<FakeSession>(d.info, d.lock_fails, sessions.back());
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<SessionLog>> sessions;

 private:
  std::vector<FakeDevice> devices_;
};

// The name doubles as the id, so open() finds a device by its name.
DeviceInfo dev(const std::string& name, DeviceType type, std::vector<Format> formats = {}) {
  return {name, name, type, std::move(formats)};
}

const auto kBuiltin = DeviceType::BuiltInWideAngle;
const auto kExternal = DeviceType::External;
const auto kContinuity = DeviceType::Continuity;

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lv_capture_" + std::to_string(::getpid()));
    // Removed so files from an earlier run of the same process id are not there.
    fs::remove_all(dir_);
    lv::appinfo::set({});
    for (const char* v : {kTest720, kTestNoCam, kTestSilent}) ::unsetenv(v);
  }
  void TearDown() override {
    capture_stop();
    set_backend(nullptr);
    lv::appinfo::set({});
    for (const char* v : {kTest720, kTestNoCam, kTestSilent}) ::unsetenv(v);
    fs::remove_all(dir_);
  }
  std::string file() const { return (dir_ / "camera.bin").string(); }
  // The switch variable names this folder, which must exist, and the bundle id makes the build a
  // developer build.
  void dev_build_with(const char* var) {
    lv::appinfo::AppInfo info;
    info.bundle_id = "com.lumivarn.live.dev";
    lv::appinfo::set(info);
    fs::create_directories(dir_);
    ::setenv(var, dir_.c_str(), 1);
  }
  // Starts with the given devices; answers the capture's result and its log.
  std::pair<bool, std::vector<std::string>> start(std::shared_ptr<FakeBackend> b,
                                                  const std::optional<std::string>& name, int fps) {
    // The capture is local: returning destroys it, and its destructor stops the fake session. Only
    // the result and the log lines survive.
    CameraCapture cap(file(), b);
    std::vector<std::string> lines;
    cap.on_log = [&](const std::string& l) { lines.push_back(l); };
    bool ok = cap.start(name, fps);
    return {ok, lines};
  }
  fs::path dir_;
};

// Reads len bytes at off; bytes past the end of the file stay zero.
std::string read_file(const std::string& p, size_t off = 0, size_t len = 64) {
  std::ifstream in(p, std::ios::binary);
  std::string s(len, '\0');
  in.seekg(static_cast<std::streamoff>(off));
  in.read(s.data(), static_cast<std::streamsize>(len));
  return s;
}

// Reads 8 bytes in the host's byte order.
uint64_t u64_at(const std::string& s, size_t off) {
  uint64_t v;
  std::memcpy(&v, s.data() + off, 8);
  return v;
}

}  // namespace

TEST_F(CaptureTest, PickCamera) {
  struct Case {
    const char* what;
    std::vector<DeviceInfo> devices;
    std::optional<std::string> name;
    std::string expect;  // "" for none
  };
  // Each case: description, devices in discovery order, optional name, expected pick ("" for
  // none).
  const std::vector<Case> cases = {
      {"built-in first", {dev("USB", kExternal), dev("FaceTime", kBuiltin)}, {}, "FaceTime"},
      {"named", {dev("USB", kExternal), dev("FaceTime", kBuiltin)}, "USB", "USB"},
      {"unknown name", {dev("USB", kExternal), dev("FaceTime", kBuiltin)}, "Nope", "FaceTime"},
      {"external before continuity", {dev("Phone", kContinuity), dev("USB", kExternal)}, {}, "USB"},
      {"continuity alone", {dev("Phone", kContinuity)}, {}, "Phone"},
      {"virtual never, even named",
       {dev("OBS Virtual Camera", kBuiltin), dev("Tarvin Camera", kBuiltin),
        dev("Lumivarn Cam", kExternal)},
       "OBS Virtual Camera",
       ""},
      {"virtual skipped for automatic",
       {dev("Virtual", kBuiltin), dev("USB", kExternal)},
       {},
       "USB"},
      {"case-sensitive words", {dev("virtual cam", kBuiltin)}, {}, "virtual cam"},
      {"no devices", {}, {}, ""},
      {"first of a kind", {dev("A", kExternal), dev("B", kExternal)}, {}, "A"},
  };
  // SCOPED_TRACE labels any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pick_camera(c.devices, c.name);
    EXPECT_EQ(got ? got->name : "", c.expect);
  }
  // With the no-camera switch in a developer build, even a plain external device is not picked.
  dev_build_with(kTestNoCam);
  EXPECT_FALSE(pick_camera({dev("USB", kExternal)}, std::nullopt));
}

TEST_F(CaptureTest, Find60FpsFormat) {
  // The first 1920x1080 format at 30 is skipped and the one at 59 is taken.
  EXPECT_EQ(find_60fps_format(dev("a", kExternal, {{1920, 1080, 30}, {1920, 1080, 59}}))->max_fps,
            59);
  EXPECT_FALSE(find_60fps_format(dev("b", kExternal, {{1920, 1080, 58.9}, {3840, 2160, 60}})));
  EXPECT_FALSE(find_60fps_format(dev("c", kExternal, {{1280, 720, 60}})));
  EXPECT_FALSE(find_60fps_format(dev("d", kExternal)));
}

TEST_F(CaptureTest, StartChoosesPresetAndRateAndLogs) {
  const Format f1080_60{1920, 1080, 60}, f1080_30{1920, 1080, 30}, f720{1280, 720, 30};
  struct Case {
    const char* what;
    FakeDevice device;
    int fps;
    const char* log;
    bool format_set;
  };
  // Each case: description, device, asked rate, expected log line, and whether a 60 fps format
  // must have been set.
  const std::vector<Case> cases = {
      {"60 fps asked and offered",
       {dev("Cam", kBuiltin, {f720, f1080_60})},
       60,
       "capture: Cam at 60 fps, AVCaptureSessionPreset1920x1080",
       true},
      {"30 fps never changes the format",
       {dev("Cam", kBuiltin, {f1080_60})},
       30,
       "capture: Cam at 30 fps, AVCaptureSessionPreset1920x1080",
       false},
      {"any other rate gives 30",
       {dev("Cam", kBuiltin, {f1080_60})},
       59,
       "capture: Cam at 30 fps, AVCaptureSessionPreset1920x1080",
       false},
      {"no 60 fps format",
       {dev("Cam", kBuiltin, {f1080_30})},
       60,
       "capture: Cam at 30 fps, AVCaptureSessionPreset1920x1080",
       false},
      {"lock refused",
       {dev("Cam", kBuiltin, {f1080_60}), false, true},
       60,
       "capture: Cam at 30 fps, AVCaptureSessionPreset1920x1080",
       false},
      {"720 camera",
       {dev("Cam", kExternal, {f720})},
       30,
       "capture: Cam at 30 fps, AVCaptureSessionPreset1280x720",
       false},
      {"neither preset",
       {dev("Cam", kExternal, {{640, 480, 30}})},
       30,
       "capture: Cam at 30 fps, AVCaptureSessionPresetHigh",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh backend per case, so exactly one session is recorded.
    auto b = std::make_shared<FakeBackend>(std::vector<FakeDevice>{c.device});
    auto [ok, lines] = start(b, std::nullopt, c.fps);
    EXPECT_TRUE(ok);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.log);
    ASSERT_EQ(b->sessions.size(), 1u);
    EXPECT_TRUE(b->sessions[0]->started);
    // A format is set only when 60 is asked for, a 1920x1080 format reaches 59, and the lock is
    // granted.
    EXPECT_EQ(b->sessions[0]->active.has_value(), c.format_set);
    if (c.format_set) {
      EXPECT_EQ(b->sessions[0]->active->width, 1920);
      EXPECT_EQ(b->sessions[0]->fps, 60);
    }
  }
}

// The variable alone has no effect in a release build; after dev_build_with the 720 preset is
// chosen although the device supports 1920x1080.
TEST_F(CaptureTest, Test720SwitchOnlyInDeveloperBuilds) {
  auto b = std::make_shared<FakeBackend>(
      std::vector<FakeDevice>{{dev("Cam", kBuiltin, {{1920, 1080, 30}, {1280, 720, 30}})}});
  fs::create_directories(dir_);
  ::setenv(kTest720, dir_.c_str(), 1);
  EXPECT_EQ(start(b, std::nullopt, 30).second.at(0),
            "capture: Cam at 30 fps, AVCaptureSessionPreset1920x1080");
  dev_build_with(kTest720);
  EXPECT_EQ(start(b, std::nullopt, 30).second.at(0),
            "capture: Cam at 30 fps, AVCaptureSessionPreset1280x720");
}

// Three ways a start fails, each logging exactly one line.
TEST_F(CaptureTest, StartFailures) {
  auto none =
      std::make_shared<FakeBackend>(std::vector<FakeDevice>{{dev("OBS Virtual", kBuiltin)}});
  auto [ok1, l1] = start(none, std::nullopt, 30);
  EXPECT_FALSE(ok1);
  EXPECT_EQ(l1, std::vector<std::string>{"capture: no camera found"});

  auto refusing = std::make_shared<FakeBackend>(
      std::vector<FakeDevice>{{dev("Desk Cam", kExternal, {{1920, 1080, 30}}), true}});
  auto [ok2, l2] = start(refusing, "Desk Cam", 30);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(l2, std::vector<std::string>{"capture: cannot open Desk Cam (camera permission?)"});

  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "x";
  // plain is a regular file, so no file can be created inside it. This is checked before any
  // device is chosen, so only the create error is logged.
  std::string bad = (dir_ / "plain" / "camera.bin").string();
  CameraCapture cap(bad, refusing);
  std::vector<std::string> lines;
  cap.on_log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_FALSE(cap.start(std::nullopt, 30));
  EXPECT_EQ(lines, std::vector<std::string>{"capture: cannot create " + bad});
}

TEST_F(CaptureTest, FramesFillTheFrameFile) {
  auto b = std::make_shared<FakeBackend>(
      std::vector<FakeDevice>{{dev("Cam", kBuiltin, {{1920, 1080, 30}})}});
  CameraCapture cap(file(), b);
  ASSERT_TRUE(cap.start(std::nullopt, 30));
  // h refers to the handlers the capture gave the fake session; calling h.frame stands for the
  // session's thread.
  auto& h = b->sessions.at(0)->handlers;
  using lv::framefile::kCameraSlotBytes;

  // 1920 × 1080 with padded rows: copied row by row into slot 1.
  std::vector<unsigned char> padded(size_t(7680 + 64) * 1080, 0);
  // Each row holds 7680 bytes (1920 × 4) of 0x33 followed by 64 zero bytes of padding, so the copy
  // must drop the padding of every row.
  for (int y = 0; y < 1080; ++y) std::memset(&padded[size_t(y) * (7680 + 64)], 0x33, 7680);
  h.frame({1920, 1080, kPixelBGRA, padded.data(), 7680 + 64, 2.5});
  std::string s = read_file(file());
  // The header is expected to show one frame, slot 1, and 2.5 s as 2'500'000'000 ns.
  EXPECT_EQ(u64_at(s, 24), 1u);
  EXPECT_EQ(s[32], 1);
  EXPECT_EQ(u64_at(s, 36), 2'500'000'000u);
  // The 64-byte header plus one slot is where slot 1 begins.
  EXPECT_EQ(read_file(file(), 64 + kCameraSlotBytes, kCameraSlotBytes),
            std::string(kCameraSlotBytes, 0x33));
  EXPECT_EQ(cap.got().size, "1920x1080 BGRA");

  // 1280 × 720 is scaled to fill the whole 1920 × 1080 slot 0.
  std::vector<unsigned char> small(size_t(1280) * 4 * 720, 0x55);
  // Packed 1280x720 rows with a negative time.
  h.frame({1280, 720, kPixelBGRA, small.data(), 1280 * 4, -1.0});
  s = read_file(file());
  EXPECT_EQ(u64_at(s, 24), 2u);
  EXPECT_EQ(s[32], 0);
  EXPECT_EQ(u64_at(s, 36), 0u) << "negative time counts as 0";
  EXPECT_EQ(read_file(file(), 64, kCameraSlotBytes), std::string(kCameraSlotBytes, 0x55));
  EXPECT_EQ(cap.got().size, "1280x720 BGRA");
  EXPECT_EQ(cap.got().frames, 2);

  // Another pixel format is counted and named but neither written nor
  // taken as a sign of life.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  double before = cap.webcam_status().since;
  h.frame({1920, 1080, fourcc('4', '2', '0', 'v'), padded.data(), 1920, 3.0});
  EXPECT_EQ(cap.got().frames, 3);
  // Counted with its size and the pixel format in hex, but the header count stays at 2.
  EXPECT_EQ(cap.got().size, "1920x1080 34323076");
  EXPECT_EQ(u64_at(read_file(file()), 24), 2u);
  EXPECT_GE(cap.webcam_status().since, before);
  // No memory to read: counted, nothing written.
  h.frame({1920, 1080, kPixelBGRA, nullptr, 7680, 3.0});
  EXPECT_EQ(cap.got().frames, 4);
  EXPECT_EQ(u64_at(read_file(file()), 24), 2u);
  EXPECT_FALSE(cap.webcam_status().lost);
}

// Under the silent switch a frame is neither counted nor written, so the header count stays 0.
TEST_F(CaptureTest, SilentSwitchDropsEveryFrame) {
  dev_build_with(kTestSilent);
  auto b = std::make_shared<FakeBackend>(
      std::vector<FakeDevice>{{dev("Cam", kBuiltin, {{1920, 1080, 30}})}});
  CameraCapture cap(file(), b);
  ASSERT_TRUE(cap.start(std::nullopt, 30));
  std::vector<unsigned char> px(lv::framefile::kCameraSlotBytes, 1);
  b->sessions[0]->handlers.frame({1920, 1080, kPixelBGRA, px.data(), 7680, 1.0});
  EXPECT_EQ(cap.got().frames, 0);
  EXPECT_EQ(u64_at(read_file(file()), 24), 0u);
}

// Goes through the process-wide functions with a one-device backend.
TEST_F(CaptureTest, CurrentCaptureGoneAndRestart) {
  auto b = std::make_shared<FakeBackend>(
      std::vector<FakeDevice>{{dev("Desk Cam", kExternal, {{1920, 1080, 30}})}});
  set_backend(b);
  ASSERT_TRUE(capture_start("", file(), 30));
  auto first = current_capture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device_name(), "Desk Cam");
  EXPECT_FALSE(first->webcam_status().lost);

  // Calling the stored gone handler stands for a disconnect: the capture turns lost and the log
  // names the device.
  b->sessions[0]->handlers.gone(kDeviceDisconnected);
  EXPECT_TRUE(first->webcam_status().lost);
  EXPECT_EQ(capture_log().back(),
            "capture: Desk Cam went away (AVCaptureDeviceWasDisconnectedNotification)");

  // A second start stops the first session before it makes its own.
  ASSERT_TRUE(capture_start("Desk Cam", file(), 30));
  // The first session is stopped by the second start.
  EXPECT_TRUE(b->sessions[0]->stopped);
  EXPECT_NE(current_capture(), first);
  EXPECT_FALSE(current_capture()->webcam_status().lost) << "a new capture starts afresh";

  capture_stop();
  EXPECT_TRUE(b->sessions[1]->stopped);
  EXPECT_FALSE(current_capture());

  // A failed start leaves no current capture.
  set_backend(std::make_shared<FakeBackend>(std::vector<FakeDevice>{}));
  EXPECT_FALSE(capture_start("", file(), 30));
  EXPECT_FALSE(current_capture());
  EXPECT_EQ(capture_log().back(), "capture: no camera found");
}

// Turning the no-camera switch on after a successful start makes the running capture report lost
// without any gone call.
TEST_F(CaptureTest, NoCamSwitchReportsLost) {
  auto b = std::make_shared<FakeBackend>(
      std::vector<FakeDevice>{{dev("Cam", kBuiltin, {{1920, 1080, 30}})}});
  CameraCapture cap(file(), b);
  ASSERT_TRUE(cap.start(std::nullopt, 30));
  EXPECT_FALSE(cap.webcam_status().lost);
  dev_build_with(kTestNoCam);
  EXPECT_TRUE(cap.webcam_status().lost);
}

TEST_F(CaptureTest, CaptureLogKeepsTheLast20Lines) {
  for (int i = 0; i < 25; ++i) append_capture_log("line " + std::to_string(i));
  auto log = capture_log();
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log.front(), "line 5");
  EXPECT_EQ(log.back(), "line 24");
}

TEST_F(CaptureTest, CameraList) {
  // The built-in camera becomes the default although USB is first; the 59 fps continuity camera
  // still counts as 60 fps; the "Virtual" device is in no list.
  FakeBackend b({{dev("USB", kExternal, {{1920, 1080, 60}})},
                 {dev("OBS Virtual Camera", kExternal, {{1920, 1080, 60}})},
                 {dev("FaceTime", kBuiltin, {{1920, 1080, 30}})},
                 {dev("Phone", kContinuity, {{1920, 1080, 59}})}});
  CameraList l = camera_list(b);
  EXPECT_EQ(l.cameras, (std::vector<std::string>{"USB", "FaceTime", "Phone"}));
  EXPECT_EQ(l.default_name, "FaceTime");
  EXPECT_EQ(l.fps60, (std::vector<std::string>{"USB", "Phone"}));
  // With the no-camera switch the default becomes "".
  dev_build_with(kTestNoCam);
  EXPECT_EQ(camera_list(b).default_name, "");
}
