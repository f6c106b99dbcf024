// Capture from devices of a device file into camera.bin, read by a second
// process, and the status the core sees meanwhile.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "bridge/appinfo/appinfo.hpp"
#include "bridge/capture/capture.hpp"
#include "bridge/framefile/framefile.hpp"
#include "bridge/lumivarn_bridge.h"
#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace fs = std::filesystem;
using namespace lv;
using namespace std::chrono_literals;

namespace {

// LV_BINARY_DIR comes from the build; the peer is a second process that reads camera.bin.
const std::string kPeer = LV_BINARY_DIR "/bridge/framefile/peer/lv_framefile_peer";

// Goes through the C API as the core does: the text from lv_status_json is parsed, then released
// with lv_free.
pyjson::Value status() {
  char* t = lv_status_json();
  pyjson::Value v = pyjson::loads(t);
  lv_free(t);
  return v;
}

// Each test gets its own folder named by process id. The camera file variable points capture at
// cameras.json in that folder, which devices() writes before capture starts.
class BridgeCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lv_bridge_itest_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv(capture::kCameraFileVariable, (dir_ / "cameras.json").c_str(), 1);
  }
  void TearDown() override {
    // Stops any capture a failed assertion left running before the folder is removed.
    lv_capture_stop();
    ::unsetenv(capture::kCameraFileVariable);
    fs::remove_all(dir_);
  }
  void devices(const std::string& json) { std::ofstream(dir_ / "cameras.json") << json; }
  // The test never creates the cache folder.
  std::string camera_bin() const { return (dir_ / "cache" / "camera.bin").string(); }
  fs::path dir_;
};

}  // namespace

TEST_F(BridgeCapture, PatternCameraReachesAnotherProcessInOrder) {
  devices(R"({"cameras": [{"name": "Pattern Cam", "type": "builtin",
                            "formats": [{"width": 1920, "height": 1080, "max_fps": 60}]}]})");
  // The status's "capture" later shows the one listed device.
  ASSERT_TRUE(lv_capture_start("", camera_bin().c_str(), 60));

  lv::process::Options opt;
  // The reader ends after 3 s without a new frame: long enough for a loaded machine.
  opt.argv = {kPeer, "read-camera", camera_bin(), "3"};
  opt.out = lv::process::Stdio::Pipe;
  auto reader = lv::process::spawn(opt);
  // Blocks until the reader prints its first frame, so the status checks below run while frames
  // flow.
  std::string out = reader.read_line().value_or("") + "\n";  // it has read a frame
  std::this_thread::sleep_for(1000ms);
  auto running = status();
  EXPECT_EQ(running.at("capture").as_string(), "Pattern Cam");
  EXPECT_FALSE(running.at("webcam_lost").as_bool());
  EXPECT_GT(running.at("webcam_frames").as_int(), 0);
  EXPECT_EQ(running.at("webcam_size").as_string(), "1920x1080 BGRA");
  EXPECT_LT(running.at("webcam_since").as_double(), 10.0);
  // With no new frames the reader ends after 3 s and exits with 0; read_all_out collects the lines
  // it printed meanwhile.
  lv_capture_stop();  // the reader then times out and ends
  out += reader.read_all_out();
  ASSERT_EQ(reader.wait(), 0);

  std::istringstream lines(out);
  std::string line;
  long long last = 0;
  int count = 0;
  while (std::getline(lines, line)) {
    long long seq = 0;
    char size[32];
    // Each line is "seq size". %31s leaves room in the 32-byte buffer for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld %31s", &seq, size), 2) << line;
    EXPECT_STREQ(size, "1920x1080");
    // seq must strictly increase, which rules out repeats and reordering but allows gaps.
    EXPECT_GT(seq, last) << "frames in order, none twice";
    last = seq;
    ++count;
  }
  EXPECT_GE(count, 2) << out;
  // The reader followed to the last frame the capture published.
  framefile::FrameFileReader after(camera_bin(), 0.1);
  ASSERT_TRUE(after.read().first);
  EXPECT_EQ(static_cast<uint64_t>(last), after.seq());

  // The status showed the capture while it ran; the log keeps its line.
  auto st = status();
  auto log = st.at("capture_log").as_array();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().as_string(),
            "capture: Pattern Cam at 60 fps, AVCaptureSessionPreset1920x1080");
  // After the stop the device name is empty, while the log keeps the start line.
  EXPECT_EQ(st.at("capture").as_string(), "");  // stopped
}

TEST_F(BridgeCapture, StatusWhileCapturingAndALostCamera) {
  devices(R"({"cameras": [{"name": "Flaky Cam", "lost_after_frames": 15}]})");
  // With lost_after_frames at 15, the device delivers 15 frames at the requested 30 fps and then
  // goes away.
  ASSERT_TRUE(lv_capture_start("Flaky Cam", camera_bin().c_str(), 30));
  auto st = status();
  EXPECT_EQ(st.at("capture").as_string(), "Flaky Cam");
  // 15 frames at 30 fps, then the device goes away.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls every 20 ms for at most 20 s and leaves as soon as the loss shows.
  while (!st.at("webcam_lost").as_bool() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    st = status();
  }
  EXPECT_TRUE(st.at("webcam_lost").as_bool());
  // Exactly 15: the loss neither adds nor drops frames from the count.
  EXPECT_EQ(st.at("webcam_frames").as_int(), 15);
  EXPECT_EQ(st.at("webcam_size").as_string(), "1920x1080 BGRA");
  EXPECT_EQ(st.at("capture").as_string(), "Flaky Cam") << "a lost capture stays current";
  EXPECT_EQ(st.at("capture_log").as_array().back().as_string(),
            "capture: Flaky Cam went away (AVCaptureDeviceWasDisconnectedNotification)");

  framefile::FrameFileReader engine(camera_bin(), 0.1);
  auto [ok, frame] = engine.read();
  ASSERT_TRUE(ok);
  // After the device goes away, the file still holds its last frame, seq 15.
  EXPECT_EQ(engine.seq(), 15u);
  double lo, hi;
  // reshape(1) views all channels as one, so minMaxLoc, which takes a single channel, covers every
  // byte.
  cv::minMaxLoc(frame.reshape(1), &lo, &hi);
  EXPECT_LT(lo, hi) << "a pattern, not a blank picture";
}

TEST_F(BridgeCapture, VideoFileLoopedAndScaled) {
  std::string clip = (dir_ / "clip.mp4").string();
  // A 1 s clip at 25 fps and 320 x 240, so 25 frames.
  auto r = lv::process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25:duration=1", "-pix_fmt", "yuv420p",
                             lv::process::ffmpeg_path(clip)});
  ASSERT_EQ(r.status, 0) << r.err;
  devices(R"({"cameras": [{"name": "Clip Cam", "video": "clip.mp4"}]})");

  char* list = lv_cameras_json();
  // An exact match: to_json is compact and sorts keys, so they appear in this order. The clip
  // device offers no 60 fps.
  EXPECT_STREQ(list, R"({"cameras":["Clip Cam"],"default":"Clip Cam","fps60":[]})");
  lv_free(list);

  ASSERT_TRUE(lv_capture_start("", camera_bin().c_str(), 60));
  framefile::FrameFileReader engine(camera_bin(), 1.0);
  auto [ok, frame] = engine.read();
  // Up to 20 more reads with the 1 s timeout while the capture starts.
  for (int tries = 0; !ok && tries < 20; ++tries) std::tie(ok, frame) = engine.read();
  ASSERT_TRUE(ok);
  // The frame is 1920 x 1080 while the status reports the source as 320 x 240.
  EXPECT_EQ(frame.size(), cv::Size(1920, 1080)) << "scaled to the file's size";
  // The 25-frame clip plays on past its end.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (engine.seq() <= 40 && std::chrono::steady_clock::now() < deadline) engine.read();
  EXPECT_GT(engine.seq(), 40u);

  auto st = status();
  // webcam_size reports the source size, not the size written to the file.
  EXPECT_EQ(st.at("webcam_size").as_string(), "320x240 BGRA");
  EXPECT_FALSE(st.at("webcam_lost").as_bool());
  // The log shows 30 fps although 60 was requested.
  EXPECT_EQ(st.at("capture_log").as_array().back().as_string(),
            "capture: Clip Cam at 30 fps, AVCaptureSessionPresetHigh");
}
