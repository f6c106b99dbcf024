// The runner's own steps: frame sizes, the side-by-side picture, the replay
// track's checks and lookups, stage statistics and the track archive.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/proto/live/runner/runner.hpp"

namespace lv::live::runner {
namespace {

// Covers the half-even rounding of shrunk heights, the no-copy case at or below FULL_WIDTH, and
// the enlarged analysis copy.
TEST(RunnerSteps, FrameSizes) {
  const struct {
    cv::Size in, full, work;
  } cases[] = {
      {{1920, 1080}, {1920, 1080}, {960, 540}},  // not shrunk: the test is strictly wider
      {{3840, 2160}, {1920, 1080}, {960, 540}},
      {{3840, 2161}, {1920, 1080}, {960, 540}},  // 1080.5 goes to the even 1080
      {{3840, 2163}, {1920, 1082}, {960, 541}},  // 1081.5 goes to 1082
      {{640, 480}, {640, 480}, {960, 720}},      // enlarged for the analysis
      {{1919, 1079}, {1919, 1079}, {960, 540}},
  };
  for (const auto& c : cases) {
    const cv::Mat frame(c.in, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat full = shrink_to_full(frame);
    EXPECT_EQ(full.size(), c.full) << c.in;
    if (c.in.width <= FULL_WIDTH) {
      EXPECT_EQ(full.data, frame.data) << c.in;
    }
    EXPECT_EQ(analysis_copy(full).size(), c.work) << c.in;
  }
}

// Checks the last column of the left half holds the frame and the next column the printed picture;
// at width 1919 these are columns 958 and 959.
TEST(RunnerSteps, SideBySide) {
  const struct {
    cv::Size in;
    int left, h2;
  } cases[] = {{{1920, 1080}, 960, 540},
               {{1920, 1078}, 960, 538},
               {{1919, 1080}, 959, 540},
               {{640, 482}, 320, 240}};
  for (const auto& c : cases) {
    const cv::Mat frame(c.in, CV_8UC3, cv::Scalar(0, 0, 200));
    const cv::Mat printed(c.in, CV_8UC3, cv::Scalar(200, 0, 0));
    const cv::Mat s = side_by_side(frame, printed);
    ASSERT_EQ(s.size(), cv::Size(c.in.width, c.h2)) << c.in;
    EXPECT_EQ(s.at<cv::Vec3b>(c.h2 / 2, c.left - 1), cv::Vec3b(0, 0, 200)) << c.in;
    EXPECT_EQ(s.at<cv::Vec3b>(c.h2 / 2, c.left), cv::Vec3b(200, 0, 0)) << c.in;
  }
}

// Mesh values are f * 100 + k, so node 3 of row 7 is (706, 707); facing column 1 holds 0.01 * row;
// off = rows - facing_rows.
Replay replay(size_t rows, size_t facing_rows, size_t facing_cols = 4) {
  Replay r;
  std::vector<float> mesh;
  for (size_t f = 0; f < rows; ++f)
    for (int k = 0; k < 50; ++k) mesh.push_back(float(f * 100 + k));
  r.mesh = npz::Array::f4({rows, 25, 2}, mesh);
  std::vector<double> facing;
  for (size_t k = 0; k < facing_rows; ++k)
    for (size_t c = 0; c < facing_cols; ++c) facing.push_back(c == 1 ? 0.01 * double(k) : 1.0);
  r.facing = npz::Array::f8({facing_rows, facing_cols}, facing);
  r.off = int64_t(rows) - int64_t(facing_rows);
  return r;
}

TEST(RunnerSteps, ReplayLookups) {
  const ReplayTrack t(replay(100, 60), "t.npz");
  EXPECT_EQ(t.rows(), 100u);
  ASSERT_TRUE(t.mesh_at(7));
  EXPECT_EQ((*t.mesh_at(7))[3], cv::Point2f(706, 707));
  EXPECT_FALSE(t.mesh_at(100));
  EXPECT_FALSE(t.mesh_at(-1));
  // off = 40: frame 40 reads step row 0, earlier frames and later than the rows 1.0.
  EXPECT_EQ(t.vis_at(39), 1.0);
  EXPECT_EQ(t.vis_at(40), 0.0);
  // Frame 99 is facing row 59, so 0.01 * 59 = 0.59.
  EXPECT_DOUBLE_EQ(t.vis_at(99), 0.59);
  EXPECT_EQ(t.vis_at(100), 1.0);

  // Rows with a NaN, an infinity or a value beyond float have no mesh.
  Replay r = replay(4, 0, 2);
  auto v = r.mesh.view<float>();
  v[1 * 50 + 9] = std::numeric_limits<float>::quiet_NaN();
  v[2 * 50 + 0] = -std::numeric_limits<float>::infinity();
  // Converted to float64 so that 1e300 can be stored; it does not fit in a float, so row 3 has no
  // mesh.
  r.mesh = npz::Array::f8({4, 25, 2}, npz::as_doubles(r.mesh));
  r.mesh.view<double>()[3 * 50 + 4] = 1e300;
  const ReplayTrack bad(r, "bad.npz");
  EXPECT_TRUE(bad.mesh_at(0));
  EXPECT_FALSE(bad.mesh_at(1));
  EXPECT_FALSE(bad.mesh_at(2));
  EXPECT_FALSE(bad.mesh_at(3));
  EXPECT_EQ(bad.vis_at(0), 1.0);  // no step rows
}

// Four malformed shapes (2-D mesh, 4-D mesh, one-column facing, 1-D facing), each error naming a
// path that contains a space.
TEST(RunnerSteps, ReplayShapesAreCheckedNamingTheFile) {
  std::vector<Replay> cases;
  cases.push_back(replay(3, 3));
  cases.back().mesh.shape = {3, 50};
  cases.push_back(replay(3, 3));
  cases.back().mesh.shape = {3, 25, 2, 1};
  cases.push_back(replay(3, 3, 1));
  cases.push_back(replay(3, 3));
  cases.back().facing.shape = {12};
  for (const Replay& r : cases) {
    try {
      ReplayTrack t(r, "/data/run 1/track.npz");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("/data/run 1/track.npz"), std::string::npos);
    }
  }
}

TEST(RunnerSteps, StageStatistics) {
  StageTimes t;
  EXPECT_EQ(t.ms(), pyjson::Value::object());
  // 4 frames of 10, 20, 30, 40 ms (+ 1 ms for each later stage).
  for (int i = 1; i <= 4; ++i) {
    const double b = 0.01 * i;
    t.add({0.0, b, b + 0.001, b + 0.002, b + 0.003});
  }
  const pyjson::Value ms = t.ms();
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms.as_object()[0].first, "seg");
  EXPECT_EQ(ms.as_object()[4].first, "total");
  EXPECT_EQ(ms.at("seg").at("p50"), pyjson::Value(25.0));
  EXPECT_EQ(ms.at("seg").at("p95"), pyjson::Value(38.5));
  EXPECT_EQ(ms.at("total").at("p50"), pyjson::Value(28.0));
  EXPECT_EQ(ms.at("pose").at("p50"), pyjson::Value(1.0));
}

TEST(RunnerSteps, TrackArchiveWithoutSteps) {
  PrintMesh none;
  none.fill({std::nanf(""), std::nanf("")});
  const npz::Archive a = track_archive({none, none}, 0.5, {}, {});
  const char* keys[] = {"mesh", "scale",      "an_w",   "n",     "shoulder",
                        "kind", "step_scale", "mesh_w", "facing"};
  ASSERT_EQ(a.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(a[i].first, keys[i]);
  EXPECT_EQ(a[0].second.shape, (std::vector<size_t>{2, 25, 2}));
  EXPECT_TRUE(a[1].second.shape.empty());
  EXPECT_EQ(a[2].second.view<int64_t>()[0], 960);
  // With empty logs, the five step columns are all zero-length float64 arrays.
  for (size_t i = 4; i < 9; ++i) {
    EXPECT_EQ(a[i].second.dtype, npz::DType::F8) << keys[i];
    EXPECT_EQ(a[i].second.shape, std::vector<size_t>{0}) << keys[i];
  }
  // One "pose" step: the kind column is 4 characters wide, with "fabric" 6.
  const npz::Archive b = track_archive({none}, 0.5, {{NAN, "pose", 1.0, 80.0}}, {{1, 1, NAN, NAN}});
  EXPECT_EQ(npz::member(b, "kind").str_len, 4u);
  const npz::Archive c = track_archive({none}, 0.5, {{NAN, "pose", 1, 80}, {160, "fabric", 1, 81}},
                                       {{1, 1, NAN, NAN}, {1, 1, NAN, NAN}});
  EXPECT_EQ(npz::member(c, "kind").str_len, 6u);
  EXPECT_EQ(npz::member(c, "facing").shape, (std::vector<size_t>{2, 4}));
}

}  // namespace
}  // namespace lv::live::runner
