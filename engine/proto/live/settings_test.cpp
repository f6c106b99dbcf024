/*
 * Tests the reading of the LIVE_* environment knobs and the frame-size check. The fixture clears
 * every listed knob before and after each test and makes a per-process temporary tree whose
 * engine/proto folder is passed to read_settings. The tests cover the defaults, switch parsing,
 * the order in which model paths win, malformed numbers, replay-track loading, the runner's own
 * knobs, the exiting loader, and the frame-size limits.
 */
#include "engine/proto/live/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/proto/live/gamma.hpp"

namespace lv::live {
namespace {

// The knobs cleared around each fixture test, so a value set in one test never reaches the next;
// LIVE_USER_DOWN and LIVE_PLATE are absent here, so their test unsets them itself.
const char* kKnobs[] = {"LIVE_MODELS",  "LIVE_POSE_ONNX",  "LIVE_ALPHA",  "LIVE_ANCHOR_SCALE",
                        "LIVE_ERODE",   "LIVE_POSE_SCALE", "LIVE_STEP",   "LIVE_SIZE_DZ",
                        "LIVE_B_FRONT", "LIVE_TURN",       "LIVE_NOTCH",  "LIVE_S_MEDIAN",
                        "LIVE_RING",    "LIVE_FABRIC",     "LIVE_RENDER", "LIVE_REPLAY_TRACK",
                        "LIVE_TRT",     "LIVE_GAIN_BELOW"};

class SettingsTest : public ::testing::Test {
 protected:
  // Named by process id so concurrent test processes never share a tree; Defaults expects models
  // in dir/engine/models, a sibling of the proto folder.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lvp_live_settings_" + std::to_string(::getpid()));
  void SetUp() override {
    for (const char* k : kKnobs) ::unsetenv(k);
    std::filesystem::create_directories(dir / "engine" / "proto");
  }
  void TearDown() override {
    for (const char* k : kKnobs) ::unsetenv(k);
    std::filesystem::remove_all(dir);
  }
  std::string proto() const { return (dir / "engine" / "proto").string(); }
};

TEST_F(SettingsTest, Defaults) {
  const Settings s = read_settings(proto());
  const std::string models = (dir / "engine" / "models").string();
  EXPECT_EQ(s.models_dir, models);
  EXPECT_EQ(s.seg_onnx, models + "/selfie_multiclass_256x256.onnx");
  EXPECT_EQ(s.pose_onnx, models + "/rtmpose-s_256x192.onnx");
  EXPECT_DOUBLE_EQ(s.alpha, 0.04);
  EXPECT_TRUE(s.anchor_scale);
  EXPECT_EQ(s.erode, 0);
  EXPECT_TRUE(s.pose_scale);
  EXPECT_EQ(s.step, "affine");
  EXPECT_DOUBLE_EQ(s.size_dz, 0.0);
  EXPECT_DOUBLE_EQ(s.b_front, 1.85);
  EXPECT_TRUE(s.turn);
  EXPECT_TRUE(s.notch);
  EXPECT_EQ(s.s_median, 0);
  EXPECT_DOUBLE_EQ(s.ring, 0.5);
  EXPECT_TRUE(s.fabric);
  EXPECT_EQ(s.render, "engine");
  EXPECT_FALSE(s.replay);
  EXPECT_FALSE(s.trt);
  EXPECT_DOUBLE_EQ(s.gain_below, 0.25);
}

TEST_F(SettingsTest, SwitchesAreOnOnlyForExactlyOne) {
  // Only the exact string "1" switches on: "true", " 1" and even an empty value all read as off,
  // which turns off LIVE_TURN although it defaults to on.
  for (const char* v : {"0", "true", "yes", " 1", ""}) {
    ::setenv("LIVE_TURN", v, 1);
    ::setenv("LIVE_TRT", v, 1);
    const Settings s = read_settings(proto());
    EXPECT_FALSE(s.turn) << v;
    EXPECT_FALSE(s.trt) << v;
  }
  ::setenv("LIVE_TRT", "1", 1);
  EXPECT_TRUE(read_settings(proto()).trt);
}

TEST_F(SettingsTest, ModelPaths) {
  ::setenv("LIVE_MODELS", "", 1);
  Settings s = read_settings(proto());
  EXPECT_EQ(s.seg_onnx, "selfie_multiclass_256x256.onnx");
  EXPECT_EQ(s.pose_onnx, "rtmpose-s_256x192.onnx");
  // The full release folder wins over the short name when present...
  ::setenv("LIVE_MODELS", dir.c_str(), 1);
  s = read_settings(proto());
  // The full-release file is created at the path read_settings reports; pose_onnx switches to it
  // only once that file exists.
  std::filesystem::create_directories(std::filesystem::path(s.pose_full_onnx).parent_path());
  std::ofstream(s.pose_full_onnx) << "x";
  EXPECT_EQ(read_settings(proto()).pose_onnx, s.pose_full_onnx);
  // ...and LIVE_POSE_ONNX wins over both.
  ::setenv("LIVE_POSE_ONNX", "/elsewhere/p.onnx", 1);
  EXPECT_EQ(read_settings(proto()).pose_onnx, "/elsewhere/p.onnx");
}

TEST_F(SettingsTest, MalformedNumbersNameTheVariable) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"LIVE_ALPHA", "abc"},
               {"LIVE_ERODE", "1.5"},
               {"LIVE_S_MEDIAN", "x"},
               {"LIVE_GAIN_BELOW", ""},
               {"LIVE_RING", "0.5.1"}};
  // Each case must throw std::invalid_argument with the variable's name in the message; the
  // variable is unset afterwards so the next case fails on its own value only. An empty number is
  // malformed, unlike an empty switch.
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    try {
      read_settings(proto());
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    ::unsetenv(c.name);
  }
  ::setenv("LIVE_ALPHA", " 1_0 ", 1);  // Python's float() takes this
  // Surrounding spaces and a digit-separating underscore still give 10.
  EXPECT_DOUBLE_EQ(read_settings(proto()).alpha, 10.0);
}

TEST_F(SettingsTest, ReplayTrack) {
  const std::string path = (dir / "track.npz").string();
  const std::vector<double> mesh(5 * 50, 1.0), facing(3 * 2, 0.5);
  lv::npz::save_npz(
      path,
      {{"mesh", lv::npz::Array::f8({5, 50}, mesh)}, {"facing", lv::npz::Array::f8({3, 2}, facing)}},
      true);
  ::setenv("LIVE_REPLAY_TRACK", path.c_str(), 1);
  Settings s = read_settings(proto());
  ASSERT_TRUE(s.replay);
  EXPECT_EQ(s.replay->mesh.shape, (std::vector<size_t>{5, 50}));
  EXPECT_EQ(s.replay->facing.shape, (std::vector<size_t>{3, 2}));
  // off is mesh rows minus facing rows: 5 - 3 = 2; with no facing array, facing becomes 0 x 2 and
  // off is 5 - 0 = 5.
  EXPECT_EQ(s.replay->off, 2);

  lv::npz::save_npz(path, {{"mesh", lv::npz::Array::f8({5, 50}, mesh)}}, false);
  s = read_settings(proto());
  EXPECT_EQ(s.replay->facing.shape, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(s.replay->off, 5);

  lv::npz::save_npz(path, {{"facing", lv::npz::Array::f8({3, 2}, facing)}}, false);
  // A track without "mesh" throws out_of_range, a missing file throws, and an empty path means no
  // replay.
  EXPECT_THROW(read_settings(proto()), std::out_of_range);
  ::setenv("LIVE_REPLAY_TRACK", (dir / "missing.npz").c_str(), 1);
  EXPECT_ANY_THROW(read_settings(proto()));
  ::setenv("LIVE_REPLAY_TRACK", "", 1);
  EXPECT_FALSE(read_settings(proto()).replay);
}

TEST(RunnerKnobs, UserDownAndPlate) {
  ::unsetenv("LIVE_USER_DOWN");
  ::unsetenv("LIVE_PLATE");
  EXPECT_DOUBLE_EQ(user_down(), 0.0);
  // Unset LIVE_USER_DOWN gives 0 and unset or empty LIVE_PLATE gives none; a non-number user_down
  // throws.
  EXPECT_FALSE(plate());
  ::setenv("LIVE_USER_DOWN", "0.25", 1);
  ::setenv("LIVE_PLATE", "", 1);
  EXPECT_DOUBLE_EQ(user_down(), 0.25);
  EXPECT_FALSE(plate());
  ::setenv("LIVE_PLATE", "white", 1);
  EXPECT_EQ(plate(), "white");
  ::setenv("LIVE_USER_DOWN", "down", 1);
  EXPECT_THROW(user_down(), std::invalid_argument);
  ::unsetenv("LIVE_USER_DOWN");
  ::unsetenv("LIVE_PLATE");
}

TEST(SettingsDeath, MalformedValueEndsTheProgramNamingIt) {
  // Runs in a child process: load_settings must end it with code 1 and write the bad variable's
  // name to stderr.
  EXPECT_EXIT(
      {
        ::setenv("LIVE_B_FRONT", "wide", 1);
        load_settings();
      },
      ::testing::ExitedWithCode(1), "LIVE_B_FRONT");
}

TEST(FrameSize, NarrowTallOrHugeFramesAreRefused) {
  struct Case {
    int w, h;
    const char* refusal;  // a part of the line; null: accepted
  };
  // The analysis copy is 960 wide, so its height is h * 960 / w: 1000 x 5000 gives 960 x 4800,
  // over 4096. Frames may be at most 8192 a side and 7680 x 4320 = 33,177,600 pixels: 8192 x 4050
  // is exactly that and passes, while 8192 x 4051 is refused.
  const Case cases[] = {
      {1920, 1080, nullptr},
      {3840, 2160, nullptr},
      {960, 4096, nullptr},  // analysis copy 960 x 4096
      {960, 4097, "analysis copy would be 960 x 4097 pixels, more than 4096 a side"},
      {1080, 1920, nullptr},
      {8000, 1000, nullptr},  // long side 8 x the short one
      {8001, 1000, "long side is more than 8 times its short side"},
      {16, 8192, "frame of 16 x 8192 pixels refused: its long side is more than 8 times"},
      {8192, 16, "long side is more than 8 times"},
      {1000, 5000, "analysis copy would be 960 x 4800 pixels"},
      {0, 10, "empty"},
      // the frame limit: 8192 a side, 7680 x 4320 in area
      {7680, 4320, nullptr},
      {8192, 4050, nullptr},  // 7680 x 4320 pixels exactly
      {8192, 4051, "frame of 8192 x 4051 pixels refused: more pixels than 7680 x 4320"},
      {8193, 2000, "more than 8192 pixels a side"},
      {16000, 16000, "frame of 16000 x 16000 pixels refused: more than 8192 pixels a side"},
  };
  for (const Case& c : cases) {
    const auto r = frame_size_refusal(c.w, c.h);
    if (!c.refusal) {
      EXPECT_FALSE(r) << c.w << "x" << c.h << ": " << *r;
    } else {
      ASSERT_TRUE(r) << c.w << "x" << c.h;
      EXPECT_NE(r->find(c.refusal), std::string::npos) << *r;
      // A refusal message must be a single line.
      EXPECT_EQ(r->find('\n'), std::string::npos);
    }
  }
}
}  // namespace
}  // namespace lv::live
