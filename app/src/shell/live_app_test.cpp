#include "app/src/shell/live_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/core_fixture.hpp"
#include "bridge/appinfo/appinfo.hpp"

namespace lv::app {
namespace {
namespace fs = std::filesystem;

class LiveAppTest : public testing::CoreTest {
 protected:
  // The setup's own lv_ calls, logged beside the stand-in bridge's.
  SetupCalls calls(int32_t auth) {
    SetupCalls c;
    c.bridge_start = [this](const std::string& p) { log.push_back("bridge_start " + p); };
    c.check_camera = [this] { log.push_back("check_camera"); };
    c.camera_auth = [this, auth] {
      log.push_back("camera_auth");
      return auth;
    };
    return c;
  }
  std::unique_ptr<LiveApp> make(int32_t auth) {
    Core::Options opt;
    opt.settings_folder = (dir / "settings").string();
    opt.port = engine.port();
    opt.resource_folder = (dir / "resources").string();
    return std::make_unique<LiveApp>(bridge, calls(auth), opt);
  }
  std::vector<std::string> log;
};

TEST_F(LiveAppTest, SetupStartsBridgeThenCaptureAndEngineWhenAllowed) {
  auto app = make(3);
  EXPECT_EQ(app->dispatcher(), nullptr);
  app->setup({"lumivarn-live"});
  const std::vector<std::string> want = {
      "bridge_start " + (fs::path(cache()) / "frames.bin").string(), "check_camera", "camera_auth"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(appinfo::get().version, "0.5.2");
  const auto bridge_calls = bridge.calls();
  ASSERT_FALSE(bridge_calls.empty());
  EXPECT_TRUE(bridge_calls.back().starts_with("capture_start "));
  ASSERT_NE(app->core(), nullptr);
  EXPECT_TRUE(app->core()->with_state([](AppState& s) {
    return s.engine_handle.child && s.engine_handle.child->running() && s.version_text == "0.5.2";
  }));
  // Page calls reach the core; nothing was written at start.
  ASSERT_NE(app->dispatcher(), nullptr);
  EXPECT_EQ(app->dispatcher()->call("state").kind, Reply::Kind::Json);
  EXPECT_FALSE(fs::exists(settings_path()));

  // Closing the window: the engine is gone before the capture stops.
  const pid_t pid =
      app->core()->with_state([](AppState& s) { return s.engine_handle.child->pid(); });
  app->on_window_destroyed();
  EXPECT_EQ(bridge.calls().back(), "capture_stop");
  EXPECT_FALSE(app->core()->with_state(
      [](AppState& s) { return s.engine_handle.child && s.engine_handle.child->running(); }));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(LiveAppTest, WithoutCameraAccessNothingStarts) {
  for (int32_t auth : {0, 1, 2}) {
    SCOPED_TRACE(auth);
    auto app = make(auth);
    app->setup({});
    for (const std::string& c : bridge.calls()) EXPECT_FALSE(c.starts_with("capture_start"));
    EXPECT_NE(app->dispatcher(), nullptr);
    EXPECT_FALSE(
        app->core()->with_state([](AppState& s) { return s.engine_handle.child.has_value(); }));
  }
}

TEST_F(LiveAppTest, WindowGoneBeforeSetupOnlyStopsTheCapture) {
  auto app = make(3);
  app->on_window_destroyed();
  EXPECT_EQ(bridge.calls(), std::vector<std::string>{"capture_stop"});
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace lv::app
