// The core with the bridge linked in: cameras described in a device file are
// listed, captured into camera.bin and reported through the state reply.
#include <gtest/gtest.h>

#include "app/testing/core_fixture.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;
using testing::CoreTest;

// Builds its Core and Dispatcher only when linked() is called, so describe_cameras must come
// first, as each test does.
class LinkedCoreTest : public CoreTest {
 protected:
  void describe_cameras(const std::string& json) {
    const fs::path file = dir / "cameras.json";
    std::ofstream(file) << json;
    // Kept as a fixture member so the variable lives as long as the test.
    camera_file_.emplace("LUMIVARN_CAMERA_FILE", file.string());
  }
  Dispatcher& linked() {
    Core::Options opt;
    opt.settings_folder = (dir / "settings").string();
    opt.port = engine.port();
    opt.ready = {40, 0.05};
    core_ = std::make_unique<Core>(bridge_, opt);
    dispatcher_ = std::make_unique<Dispatcher>(*core_);
    return *dispatcher_;
  }
  // Stops the engine and capture first. The dispatcher was built from the core, so it is reset
  // before the core, and both go before the base fixture's teardown.
  void TearDown() override {
    if (core_) core_->stop_engine_and_capture();
    dispatcher_.reset();
    core_.reset();
    CoreTest::TearDown();
  }

  LinkedBridge bridge_;
  std::optional<testing::ScopedEnv> camera_file_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(LinkedCoreTest, CapturesTheDescribedCameraForTheEngine) {
  describe_cameras(R"({"cameras": [{"name": "Side Camera"},
      {"name": "Desk Camera", "type": "builtin", "formats": [{"width": 1920, "height": 1080, "max_fps": 60}]},
      {"name": "Virtual Thing"}]})");
  // Of the three described cameras, "Virtual Thing" is not listed, and "Desk Camera", builtin with
  // a 60 fps format, is the default.
  Dispatcher& d = linked();
  EXPECT_EQ(pyjson::dumps(d.call("cameras").value),
            R"({"cameras": ["Side Camera", "Desk Camera"], "default": "Desk Camera", )"
            R"("fps60": ["Desk Camera"]})");

  d.call("start_engine");
  Value st;
  // Polls the state up to 300 times at 10 ms until more than two webcam frames are reported, then
  // checks whatever state was read last.
  for (int i = 0; i < 300; ++i) {
    st = d.call("state").value;
    if (st.at("system").is_object() && st.at("system").at("webcam_frames").as_int() > 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st.at("system").at("capture").as_string(), "Desk Camera");
  EXPECT_EQ(st.at("webcam").as_string(), "ok");
  EXPECT_TRUE(st.at("engine_running").as_bool());
  // The captured frames go to camera.bin in the cache folder, and the engine's args.txt is written
  // under the root folder.
  EXPECT_TRUE(fs::exists(cache() + "/camera.bin"));
  EXPECT_TRUE(fs::exists(root / "args.txt"));

  // After stopping, the state must show no running engine and no capture.
  core_->stop_engine_and_capture();
  st = d.call("state").value;
  EXPECT_FALSE(st.at("engine_running").as_bool());
  EXPECT_EQ(st.at("webcam").as_string(), "none");  // nothing captured any more
}

// A camera whose open fails must not start the engine, so no args.txt is written and the page log
// shows one message.
TEST_F(LinkedCoreTest, ACameraThatCannotOpenStartsNoEngine) {
  describe_cameras(R"({"cameras": [{"name": "Broken", "open_fails": true}]})");
  Dispatcher& d = linked();
  d.call("set_camera", R"({"name": "Broken"})");
  const Value st = d.call("state").value;
  EXPECT_FALSE(st.at("engine_running").as_bool());
  EXPECT_EQ(st.at("log"), Value::array({"the webcam did not open"}));
  EXPECT_EQ(st.at("webcam").as_string(), "none");
  EXPECT_FALSE(fs::exists(root / "args.txt"));
  const Value& capture_log = st.at("system").at("capture_log");
  // The newest capture log entry names the camera that failed to open.
  ASSERT_GT(capture_log.size(), 0u);
  EXPECT_EQ(capture_log.at(capture_log.size() - 1).as_string(),
            "capture: cannot open Broken (camera permission?)");
}

}  // namespace
}  // namespace lv::app
