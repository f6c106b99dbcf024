/*
 * Tests object_motion on synthetic runs that ObjectScene writes into a fresh TempDir. One test
 * checks the flow path against scene.truth within 0.5 px. Others check how each kind of unmeasured
 * pair is tallied, the exact shifts from control-track archives and their folder precedence, and
 * the fall back to flow when an archive is unreadable. The rest cover empty and one-frame runs and
 * the cache's write, hit and rejection behaviour.
 */
#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/files/face_files.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;
using testing::ObjectScene;

// All other options keep their defaults, so each test varies only the cache and the summary line.
MotionOptions options(std::optional<std::string> cache, bool verbose = false) {
  MotionOptions o;
  o.cache = std::move(cache);
  o.verbose = verbose;
  return o;
}

TEST(ObjectMotion, FlowFollowsTheObjectAtTheCorners) {
  lv::testing::TempDir dir("landmarks_motion");
  const ObjectScene scene;
  const int n = 6;
  scene.write(dir.path(), n);
  const auto m = object_motion(dir.path().string(), scene.quads(n), n);
  ASSERT_EQ(m.size(), static_cast<size_t>(n));
  // Index n - 1 is never assigned, since no frame follows it.
  EXPECT_FALSE(m.back()) << "the last frame has no successor";
  for (int f = 0; f + 1 < n; ++f) {
    ASSERT_TRUE(m[f]) << f;
    const CornerMotion truth = scene.truth(f);
    for (size_t c = 0; c < 4; ++c) {
      EXPECT_NEAR((*m[f])[c].x, truth[c].x, 0.5) << "frame " << f << " corner " << c;
      EXPECT_NEAR((*m[f])[c].y, truth[c].y, 0.5) << "frame " << f << " corner " << c;
    }
  }
}

TEST(ObjectMotion, OutcomesOfUnmeasuredPairs) {
  lv::testing::TempDir dir("landmarks_motion_outcomes");
  const ObjectScene scene;
  const int n = 7;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  pyjson::Value quads = scene.quads(n);
  // A null Quad makes pair 0 a noquad outcome.
  quads.set("0", nullptr);  // pair 0: no Quad
  // Pair 1: the Quad's centre at x = w exactly is off screen.
  picture::QuadD q = scene.quad(1);
  cv::Point2d c = (q[0] + q[1] + q[2] + q[3]) * 0.25;
  // Shifting every corner by w - c.x puts the centre exactly at x = w, which the half-open screen
  // check rejects.
  for (auto& p : q) p.x += scene.frame.width - c.x;
  quads.set("1", testing::quad_json(q));
  // Pair 2: a flat frame has no features at all.
  testing::write_frame(dir.path(), 2, cv::Mat(scene.frame, CV_8U, cv::Scalar(128)));
  // Pair 3: a centre at x = 0 is on screen, and a mask of another size is ignored.
  q = scene.quad(3);
  c = (q[0] + q[1] + q[2] + q[3]) * 0.25;
  // Moving the centre to x = 0 keeps it on screen. The 100 × 100 mask does not match the frame, so
  // pair 3 uses full-frame masks and is still measured.
  for (auto& p : q) p.x -= c.x;
  quads.set("3", testing::quad_json(q));
  testing::write_mask(dir.path(), 3, cv::Mat(100, 100, CV_8U, cv::Scalar(255)));
  // Pair 5: frame 6 is missing.
  fs::remove(dir / names::frames_dir / names::frame(6));

  ::testing::internal::CaptureStdout();
  const auto m = object_motion(run, quads, n, options(std::nullopt, true));
  const std::string line = ::testing::internal::GetCapturedStdout();
  // Pairs 0 and 5 are noquad, pair 1 offscreen and pair 2 fewtrack; pairs 3 and 4 are measured.
  // Keys appear in the order of first occurrence.
  EXPECT_EQ(line, "object_motion: {'noquad': 2, 'offscreen': 1, 'fewtrack': 1} measured 2\n");
  const bool measured[] = {false, false, false, true, true, false, false};
  for (int f = 0; f < n; ++f) EXPECT_EQ(m[f].has_value(), measured[f]) << f;

  // Without key "4", quad_ok throws std::out_of_range when the loop reaches frame 4.
  quads.erase("4");
  EXPECT_THROW(object_motion(run, quads, n), std::out_of_range);
}

// Control tracks of the run, every point shifted by `step` per frame.
void write_control_tracks(const fs::path& file, int n, cv::Point2f step) {
  picture::Tracks t;
  t.n = n;
  t.N = 30;
  picture::Points g;
  // 30 points on a 6 × 5 grid starting at (100, 80), spaced 13 px in x and 17 px in y.
  for (int j = 0; j < t.N; ++j) g.emplace_back(100.0f + 13.0f * (j % 6), 80.0f + 17.0f * (j / 6));
  for (int f = 0; f < n; ++f)
    for (int j = 0; j < t.N; ++j) {
      // Point j at frame f is g[j] + f · step. With step (2.5, -1.25), frame 2 moves (100, 80) to
      // (105, 77.5), so every consecutive pair shifts by exactly step.
      t.xy.push_back(g[j] + step * static_cast<float>(f));
      t.vis.push_back(1);
    }
  fs::create_directories(file.parent_path());
  headfollow::save_track_archive(file, t, g, 0);
}

TEST(ObjectMotion, ControlTracksGiveTheirShiftExactly) {
  lv::testing::TempDir dir("landmarks_motion_ctrl");
  const ObjectScene scene;
  const int n = 4;
  const pyjson::Value quads = scene.quads(n);
  const cv::Point2f step(2.5f, -1.25f);
  // No frame is read on this path: the run holds only the archive.
  for (const fs::path& file :
       {dir / names::TRACKS_CTRL_FILE, dir / names::FACE_DIR / names::TRACKS_CTRL_FILE}) {
    // The run folder's archive is written first and still exists when the face folder's archive is
    // added, so each location is checked in turn.
    write_control_tracks(file, n, step);
    const auto m = object_motion(dir.path().string(), quads, n);
    ASSERT_EQ(m.size(), static_cast<size_t>(n));
    for (int f = 0; f + 1 < n; ++f) {
      ASSERT_TRUE(m[f]) << file << " frame " << f;
      // Compared exactly, not within a tolerance.
      for (const auto& c : *m[f]) EXPECT_EQ(c, cv::Point2d(2.5, -1.25)) << file;
    }
    EXPECT_FALSE(m.back());
  }
  // The face folder's archive wins over the run folder's.
  write_control_tracks(dir / names::TRACKS_CTRL_FILE, n, cv::Point2f(9, 9));
  // With both archives present, the face folder's step (2.5, -1.25) is returned rather than (9,
  // 9).
  EXPECT_EQ((*object_motion(dir.path().string(), quads, n)[0])[0], cv::Point2d(2.5, -1.25));
}

TEST(ObjectMotion, UnreadableControlTracksFallBackToFlow) {
  lv::testing::TempDir dir("landmarks_motion_ctrl_bad");
  const ObjectScene scene;
  const int n = 3;
  scene.write(dir.path(), n);
  const pyjson::Value quads = scene.quads(n);
  const fs::path file = dir / names::TRACKS_CTRL_FILE;
  std::vector<std::string> broken = {"not an archive"};
  {
    // An archive without "vis".
    npz::Archive a;
    a.emplace_back("tracks", npz::Array::f4({3, 1, 2}, std::vector<float>(6, 0.0f)));
    npz::save_npz(file.string(), a, true);
    // The bytes are kept so the loop can write each broken form over the same file in turn.
    broken.push_back(fileio::read_file(file));
  }
  for (const std::string& bytes : broken) {
    fileio::write_atomic(file, bytes);
    // control_tracks must turn the read error into none.
    EXPECT_FALSE(control_tracks(dir.path().string()));
    const auto m = object_motion(dir.path().string(), quads, n);
    for (int f = 0; f + 1 < n; ++f) {
      ASSERT_TRUE(m[f]) << f;
      // Flow measures instead; only corner 0's x is compared with the truth.
      EXPECT_NEAR((*m[f])[0].x, scene.truth(f)[0].x, 0.5) << f;
    }
  }
  fs::remove(file);
  // A run with no archive at all also gives none.
  EXPECT_FALSE(control_tracks(dir.path().string()));
}

TEST(ObjectMotion, ShortRunsAndTheSummaryOfNothing) {
  const auto quads = pyjson::loads("{}");
  // With n = 0 the loop never runs, so neither the missing run folder nor the empty quads object
  // is read.
  EXPECT_TRUE(object_motion("/nonexistent", quads, 0).empty());
  // With n = 1 there is no pair, so the single entry stays none.
  const auto one = object_motion("/nonexistent", quads, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0]);
  EXPECT_EQ(outcome_text({}), "{}");
}

TEST(ObjectMotion, CacheIsWrittenIntoNewFoldersAndReturnedAsStored) {
  lv::testing::TempDir dir("landmarks_motion_cache");
  const ObjectScene scene;
  const int n = 3;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  // Both folders on the cache path are new, so the write must create them.
  const std::string cache = (dir / "sub" / "deeper" / "motion.json").string();
  const auto m = object_motion(run, scene.quads(n), n, options(cache));
  ASSERT_TRUE(fs::exists(cache));
  const std::string text = fileio::read_file(cache);
  EXPECT_EQ(text, motion_json(m));
  EXPECT_EQ(text.substr(0, 3), "[[[");
  // The run's last entry is null, so the text ends with ", null]".
  EXPECT_EQ(text.substr(text.size() - 7), ", null]");

  // A hit reads no frame, prints nothing and keeps the stored length.
  fs::remove_all(dir / names::frames_dir);
  ::testing::internal::CaptureStdout();
  // Frames are gone, n differs and verbose is on, yet the hit returns the three stored entries and
  // prints nothing.
  const auto again = object_motion(run, scene.quads(n), 10, options(cache, true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again, m);

  // A hand-written two-entry cache is returned as stored even though n is 3.
  fileio::write_atomic(cache, "[null, [[1, 2], [3, 4], [5, 6], [7.5, 8]]]");
  const auto stored = object_motion(run, scene.quads(n), n, options(cache));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ((*stored[1])[3], cv::Point2d(7.5, 8));
  // These cover truncated JSON, a top-level object, and an entry with two elements instead of
  // four.
  for (const char* bad : {"[1, 2", "{}", "[[1, 2]]"}) {
    fileio::write_atomic(cache, bad);
    EXPECT_ANY_THROW(object_motion(run, scene.quads(n), n, options(cache))) << bad;
  }
}

}  // namespace
}  // namespace lv::landmarks
