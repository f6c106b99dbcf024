/*
 * Checks find and find_features against testing::oracle, which answers the same requests given as
 * JSON arrays. Each result must hold the same points in the same order. A further test requires
 * nothing from stripes or flat frames. The fixture writes a two-frame run with a textured
 * photograph and an object mask, and gives frame 1 a null Quad.
 */
#include "engine/lumivarn_engine/wrap/landmarks/finder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/fileio.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;

// Frame 0: graf1 at 400 x 300, the object covering all but a left strip and
// a notch under the decal; the decal a slanted quad in the middle.
class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release();
    cv::Mat mask(300, 400, CV_8U, cv::Scalar(255));
    // Columns 0..39 are off the object; the 40 x 50 notch at 90 is under the mask's 127 threshold,
    // so it is off too.
    mask.colRange(0, 40).setTo(0);
    mask(cv::Rect(180, 250, 40, 50)).setTo(90);
    testing::write_run(
        dir.path(), 2, {400, 300}, [](int) { return testing::shift(-150, -120); },
        [&](int) { return mask; });
    quads = pyjson::loads(
        R"({"0": [[150.5, 110.2], [251.0, 114.9], [248.3, 186.0], [152.0, 180.7]], "1": null})");
    run = dir.path().string();
  }
  void TearDown() override { release(); }

  lv::testing::TempDir dir{"landmarks_finder"};
  std::string run;
  pyjson::Value quads;
};

TEST_F(FinderTest, FindPicksWhatTheArrayCodePicks) {
  const int counts[] = {6, 1, 0, 12};
  pyjson::Value requests = pyjson::Value::array();
  // Counts 6, 1, 0 and 12, each sent as its own request; count 0 must come back empty from both
  // sides.
  for (int count : counts) requests.push_back(pyjson::Value::array({"find", run, quads, 0, count}));
  const pyjson::Value answers = testing::oracle(requests);
  ASSERT_EQ(answers.size(), 4u);
  for (size_t c = 0; c < 4; ++c) {
    SCOPED_TRACE("count " + std::to_string(counts[c]));
    const auto got = find(run, quads, 0, counts[c]);
    const pyjson::Value& want = answers.at(c);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].p.x, want.at(i).at(size_t{0}).as_double()) << i;
      EXPECT_EQ(got[i].p.y, want.at(i).at(size_t{1}).as_double()) << i;
      EXPECT_EQ(got[i].axis, want.at(i).at(size_t{2}).as_string()) << i;
    }
    if (counts[c] == 6) {
      EXPECT_GE(got.size(), 4u) << "a textured photograph has landmarks on both axes";
      // The 40-column strip plus the eroded margin must keep each landmark at x >= 72.
      for (const auto& l : got) EXPECT_GE(l.p.x, 40 + 32) << "kept inside the object's margin";
    }
  }
  EXPECT_THROW(find(run, quads, 1), std::invalid_argument) << "no usable quad";
}

TEST_F(FinderTest, FeaturesFollowTheCleanCapBand) {
  const fs::path cap_file = dir / names::artifacts_dir / names::CLEAN_CAP_FILE;
  fs::create_directories(cap_file.parent_path());
  for (double cap : {1.0, 0.5}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    // find_features reads the cap from this file, and the same cap goes to the oracle, so both
    // compute the same band; cap 1 puts it 0.75 to 0.05 decal heights above the top edge.
    fileio::write_atomic(cap_file.string(), pyjson::dumps(pyjson::Value::object({{"scale", cap}})));
    const int ks[] = {5, 2, 0};
    pyjson::Value requests = pyjson::Value::array();
    for (int k : ks) requests.push_back(pyjson::Value::array({"features", run, quads, 0, k, cap}));
    const pyjson::Value answers = testing::oracle(requests);
    ASSERT_EQ(answers.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
      const auto got = find_features(run, quads, 0, ks[c]);
      const pyjson::Value& want = answers.at(c);
      ASSERT_EQ(got.size(), want.size()) << "k " << ks[c];
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, want.at(i).at(size_t{0}).as_double());
        EXPECT_EQ(got[i].y, want.at(i).at(size_t{1}).as_double());
        // The decal's top edge lies near y = 110..115, so points in the band above it have y <
        // 115.
        EXPECT_LT(got[i].y, 115) << "above the decal";
      }
      if (ks[c] == 5) {
        EXPECT_GE(got.size(), 1u);
      }
    }
  }
}

TEST(Finder, StripesAndFlatFramesGiveNothing) {
  lv::testing::TempDir dir("landmarks_stripes");
  release();
  cv::Mat stripes(200, 300, CV_8U);
  // Horizontal stripes 6 rows high vary only vertically, so "v" is zeroed by its across term and
  // "u" by its along term.
  for (int y = 0; y < 200; ++y) stripes.row(y).setTo(y % 12 < 6 ? 40 : 210);
  testing::write_frame(dir.path(), 0, stripes);
  // A flat grey frame has zero gradient everywhere.
  testing::write_frame(dir.path(), 1, cv::Mat(200, 300, CV_8U, cv::Scalar(128)));
  for (int f : {0, 1})
    testing::write_mask(dir.path(), f, cv::Mat(200, 300, CV_8U, cv::Scalar(255)));
  const auto quads = pyjson::loads(
      R"({"0": [[100, 80], [200, 80], [200, 120], [100, 120]], "1": [[100, 80], [200, 80], [200, 120], [100, 120]]})");
  for (int f : {0, 1}) {
    EXPECT_TRUE(find(dir.path().string(), quads, f).empty()) << f;
    EXPECT_TRUE(find_features(dir.path().string(), quads, f).empty()) << f;
  }
  release();
}

}  // namespace
}  // namespace lv::landmarks
