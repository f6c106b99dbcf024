#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/fileio.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;

// 40 frames of graf1 drifting 0.3 px right a frame; the decal a rectangle
// moving with it; the object everywhere.
class SetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release();
    testing::write_run(dir.path(), kFrames, {320, 240},
                       [](int f) { return testing::shift(-250 + 0.3 * f, -200); });
    quads = pyjson::Value::object();
    for (int f = 0; f < kFrames; ++f) {
      const double x = 130 + 0.3 * f;
      quads.set(std::to_string(f),
                pyjson::Value::array(
                    {pyjson::Value::array({x, 140.0}), pyjson::Value::array({x + 60, 140.0}),
                     pyjson::Value::array({x + 60, 170.0}), pyjson::Value::array({x, 170.0})}));
    }
    run = dir.path().string();
  }
  void TearDown() override { release(); }

  static constexpr int kFrames = 40;
  lv::testing::TempDir dir{"landmarks_sets"};
  std::string run;
  pyjson::Value quads;
};

std::vector<int64_t> refs_of(const std::vector<LandmarkEntry>& set) {
  std::vector<int64_t> out;
  for (const auto& e : set) out.push_back(e.ref);
  return out;
}

// The file is what Python's json.dumps writes for what it reads back.
void expect_python_form(const std::string& path) {
  const std::string text = fileio::read_file(path);
  const std::string again = lv::testing::run_python(
      "import json, sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1]))))", "", {path});
  EXPECT_EQ(text, again);
}

TEST_F(SetsTest, LandmarkSetIsComputedOnceAndReadBack) {
  const std::string cache = (dir / "made" / "later" / "lms.json").string();
  const std::vector<int64_t> refs = {30, 10, 30};
  const auto set = landmark_set(run, quads, kFrames, refs, 2, cache);
  ASSERT_FALSE(set.empty());
  // Grouped by the given reference frames, in their order, repeats included.
  const auto got = refs_of(set);
  const size_t per = static_cast<size_t>(std::count(got.begin(), got.end(), 10));
  ASSERT_GT(per, 0u);
  std::vector<int64_t> want(per, 30);
  want.insert(want.end(), per, 10);
  want.insert(want.end(), per, 30);
  EXPECT_EQ(got, want);
  for (const auto& e : set) {
    EXPECT_GE(e.pos.size(), MIN_MEMBERS);
    EXPECT_EQ(e.pos.front().first, e.ref);
  }

  // The folder was made; the file is Python's form and reads back equal,
  // without frames and whatever the other arguments say.
  ASSERT_TRUE(fs::exists(cache));
  expect_python_form(cache);
  EXPECT_TRUE(fileio::read_file(cache).starts_with(R"({"lms": [{"axis": ")"));
  fs::remove_all(dir / names::frames_dir);
  release();
  EXPECT_EQ(landmark_set(run, quads, 5, std::vector<int64_t>{}, 1, cache), set);

  // No cache: computed on every call; no file read or written.
  EXPECT_THROW(landmark_set(run, quads, kFrames, refs, 2), std::runtime_error);
  EXPECT_THROW(landmark_set(run, quads, kFrames, refs, 2, std::string()), std::runtime_error);
}

TEST_F(SetsTest, MembersAndReferenceWindows) {
  // Confirmed distances are multiples of the checkpoint step, so a track
  // from frame 0 has 11 members in 20 frames and 21 in 21.
  EXPECT_TRUE(landmark_set(run, quads, 20, std::vector<int64_t>{0}, 2).empty());
  const auto kept = landmark_set(run, quads, 21, std::vector<int64_t>{0}, 2);
  ASSERT_FALSE(kept.empty());
  for (const auto& e : kept) EXPECT_EQ(e.pos.size(), 21u);

  // Equal quads everywhere: each window takes its first frame (2, 12, 24).
  const auto windows = refs_of(landmark_set(run, quads, kFrames, std::nullopt, 1));
  ASSERT_FALSE(windows.empty());
  EXPECT_TRUE(std::is_sorted(windows.begin(), windows.end()));
  for (int64_t r : windows) EXPECT_TRUE(r == 2 || r == 12 || r == 24) << r;

  const std::string empty = (dir / "empty.json").string();
  EXPECT_TRUE(landmark_set(run, quads, kFrames, std::vector<int64_t>{}, 2, empty).empty());
  EXPECT_EQ(fileio::read_file(empty), R"({"lms": []})");
}

TEST_F(SetsTest, FeatureSetKeepsABareArray) {
  const std::string cache = (dir / "features" / "f.json").string();
  const auto set = feature_set(run, quads, kFrames, cache);
  ASSERT_FALSE(set.empty());
  EXPECT_TRUE(std::is_sorted(set.begin(), set.end(),
                             [](const auto& a, const auto& b) { return a.ref < b.ref; }));
  for (const auto& e : set) {
    EXPECT_EQ(e.axis, "v");
    EXPECT_GE(e.pos.size(), MIN_MEMBERS);
  }
  expect_python_form(cache);
  const std::string text = fileio::read_file(cache);
  EXPECT_TRUE(text.starts_with(R"([{"ref": )")) << text.substr(0, 40);
  EXPECT_EQ(text.find("axis"), std::string::npos);
  fs::remove_all(dir / names::frames_dir);
  release();
  EXPECT_EQ(feature_set(run, quads, 3, cache), set);

  // A damaged file is an error, never rebuilt.
  fileio::write_atomic(cache, R"([{"ref": 3, "pos": {"x1": [1.0, 2.0]}}])");
  EXPECT_THROW(feature_set(run, quads, kFrames, cache), std::invalid_argument);
  fileio::write_atomic(cache, "[{");
  EXPECT_THROW(feature_set(run, quads, kFrames, cache), pyjson::ParseError);
}

}  // namespace
}  // namespace lv::landmarks
