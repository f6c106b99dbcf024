#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"

#include <gtest/gtest.h>

#include "engine/lumivarn_engine/cloth/trackers/testing.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::trackers {
namespace {

// Builds 35 points (7 x, 5 y) placed on a 320x240 layout and scaled to the clip size. For the
// 320x240 clip, x 10 and 312 and y 12 and 228 lie within 15 px of an edge at the seed frame, so
// the accuracy check below may skip them.
Points point_grid(cv::Size s) {
  Points g;
  for (float x : {10.f, 60.f, 120.f, 180.f, 250.f, 300.f, 312.f})
    for (float y : {12.f, 70.f, 130.f, 200.f, 228.f})
      g.emplace_back(x * s.width / 320.f, y * s.height / 240.f);
  return g;
}

// Both stand-ins follow a textured plane moving right and zooming: points well
// inside the frame within half a pixel, points outside it never visible.
TEST(Trackers, FollowAPlaneUnderKnownHomographies) {
  const auto dir = lv::testing::fresh_test_dir("trackers_plane");
  const int n = 8;
  const auto clip = testing::make_plane_clip(n, cv::Size(320, 240), 9.0, 2.0);
  testing::write_frames(clip, dir);
  // Seed 3 has both runs longer than one frame; seed 0 and seed n-1 each leave one run that is
  // only the seed frame.
  for (int seed : {3, 0, n - 1}) {
    const Points g = point_grid(clip.size);
    for (const auto& [name, track] : TRACKERS) {
      SCOPED_TRACE(name + " seed " + std::to_string(seed));
      const Tracks r = track(dir, g, seed, n);
      ASSERT_EQ(r.n, n);
      ASSERT_EQ(r.N, static_cast<int>(g.size()));
      // Exact equality: the seed row is the given points unchanged, with no tracking error
      // allowed.
      for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(r.at(seed, i), g[i]);
      int inside = 0, seen = 0;
      double worst = 0;
      for (int t = 0; t < n; ++t) {
        for (int i = 0; i < r.N; ++i) {
          const cv::Point2f truth = clip.carry(g[i], seed, t);
          // The inclusive pixel range of the 320x240 clip; a point carried outside it must be
          // reported invisible, whatever its position.
          const bool in_frame = truth.x >= 0 && truth.y >= 0 && truth.x <= 319 && truth.y <= 239;
          if (!in_frame) {
            EXPECT_FALSE(r.visible(t, i)) << "frame " << t << " point " << i;
            continue;
          }
          // Points in the 15 px border are neither counted in `inside` nor checked for position or
          // visibility.
          if (truth.x < 15 || truth.y < 15 || truth.x > 305 || truth.y > 225) continue;
          ++inside;
          if (!r.visible(t, i)) continue;
          ++seen;
          worst = std::max(worst, cv::norm(r.at(t, i) - truth));
          EXPECT_LT(cv::norm(r.at(t, i) - truth), 0.5) << "frame " << t << " point " << i;
        }
      }
      // Integer arithmetic: with 103 inner points, 103 * 9 / 10 = 92 must be visible.
      EXPECT_GE(seen, inside * 9 / 10);
      // Stores the worst error per tracker and seed in the test's XML report; only the 0.5 px
      // expectation above fails the test.
      RecordProperty(name + "_worst_px_seed" + std::to_string(seed), std::to_string(worst));
    }
  }
}

// With seed 0 and n 1 both runs are the seed frame alone, so the joined result is the given
// points, each flagged visible.
TEST(Trackers, OneFrameClipGivesTheSeedPoints) {
  const auto dir = lv::testing::fresh_test_dir("trackers_one");
  const auto clip = testing::make_plane_clip(1, cv::Size(64, 48), 0, 0);
  testing::write_frames(clip, dir);
  const Points g = {{5, 5}, {30.5f, 20.25f}};
  for (const auto& [name, track] : TRACKERS) {
    const Tracks r = track(dir, g, 0, 1);
    ASSERT_EQ(r.n, 1) << name;
    EXPECT_EQ(r.xy, g) << name;
    EXPECT_EQ(r.vis, (std::vector<uint8_t>{1, 1})) << name;
  }
}

TEST(Trackers, ClearErrors) {
  const auto dir = lv::testing::fresh_test_dir("trackers_errors");
  const auto clip = testing::make_plane_clip(3, cv::Size(64, 48), 1, 0);
  testing::write_frames(clip, dir);
  const Points g = {{20, 20}};
  for (const auto& [name, track] : TRACKERS) {
    SCOPED_TRACE(name);
    // A seed below 0, a seed equal to n, and n of 0 must each be rejected as invalid_argument
    // before any tracking.
    EXPECT_THROW(track(dir, g, -1, 3), std::invalid_argument);
    EXPECT_THROW(track(dir, g, 3, 3), std::invalid_argument);
    EXPECT_THROW(track(dir, g, 0, 0), std::invalid_argument);
    try {
      // Frames 0..2 exist and n is 5; the runtime_error must name frame 3's file name as
      // names::frame gives it.
      track(dir, g, 1, 5);  // frames 3 and 4 are missing
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(names::frame(3)), std::string::npos) << e.what();
    }
  }
  // Forward a holds rows (0,0),(1,1) from the seed; backward b holds (0,0),(2,2). Dropping b's
  // seed row and reversing gives (2,2), then a's rows, 3 in all. Asking for 4 makes the length
  // check throw.
  Tracks a{2, 1, {{0, 0}, {1, 1}}, {1, 1}}, b{2, 1, {{0, 0}, {2, 2}}, {1, 1}};
  EXPECT_EQ(join_runs(a, b, 3).xy, (std::vector<cv::Point2f>{{2, 2}, {0, 0}, {1, 1}}));
  EXPECT_THROW(join_runs(a, b, 4), std::logic_error);
}

// Traces: 1280x720 with limit 1000 gives s = 0.78125, W 1000, H floor 562.5 = 562, then 560.
// 650x365 keeps s = 1 and rounds down to 648x360. 720x1280 with limit 1024 gives s = 0.8,
// 576x1024.
TEST(Trackers, WorkingSize) {
  struct Case {
    cv::Size frame;
    int64_t limit;
    int W, H;
  } cases[] = {{{1280, 720}, 1000, 1000, 560},
               {{650, 365}, 1000, 648, 360},
               {{720, 1280}, 1024, 576, 1024},
               {{64, 48}, 1024, 64, 48}};
  for (const Case& c : cases) {
    const WorkingSize ws = working_size(c.frame, c.limit);
    EXPECT_EQ(ws.W, c.W);
    EXPECT_EQ(ws.H, c.H);
    EXPECT_DOUBLE_EQ(ws.sx, double(c.W) / c.frame.width);
    EXPECT_DOUBLE_EQ(ws.sy, double(c.H) / c.frame.height);
  }
  // s stays 1, so H is 7, which rounds down to 0 and is below 8.
  EXPECT_THROW(working_size({1000, 7}, 1000), std::invalid_argument);
  EXPECT_THROW(working_size({2000, 40}, 399), std::invalid_argument);  // 40 * 0.1995 -> 7 -> 0
  // 400 / 2000 = 0.2 and 40 * 0.2 = 8, the smallest accepted side.
  EXPECT_EQ(working_size({2000, 40}, 400).H, 8);
}

// A random 5x7x3 field is sampled at corners, the centre, and points past -1..1, where zero
// padding drops some or all four neighbours. The grid raw file is written as two float32 per
// point, 8 bytes each.
TEST(Trackers, GridSampleMatchesNumPy) {
  const auto dir = lv::testing::fresh_test_dir("trackers_grid");
  cv::Mat field(5, 7, CV_32FC3);
  cv::randu(field, -3, 3);
  const Points grid = {{-1, -1},          {1, 1},        {0, 0},
                       {0.37f, -0.81f},   {-1.2f, 0.3f}, {1.1f, 1.05f},
                       {0.999f, -0.999f}, {-3, 0},       {0.5f, 1.0f}};
  fileio::write_atomic(
      (dir / "field.raw").string(),
      std::string_view(reinterpret_cast<const char*>(field.data), field.total() * 12));
  fileio::write_atomic(
      (dir / "grid.raw").string(),
      std::string_view(reinterpret_cast<const char*>(grid.data()), grid.size() * 8));
  // grid_sample(input [1, C, H, W], grid [1, 1, N, 2], align_corners=True), written out in NumPy.
  const std::string script =
      "import sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "f = np.fromfile(d + '/field.raw', np.float32).reshape(5, 7, 3)\n"
      "g = np.fromfile(d + '/grid.raw', np.float32).reshape(-1, 2)\n"
      "H, W, C = f.shape\n"
      "ix = (g[:, 0] + 1) / 2 * (W - 1); iy = (g[:, 1] + 1) / 2 * (H - 1)\n"
      "x0 = np.floor(ix); y0 = np.floor(iy); x1 = x0 + 1; y1 = y0 + 1\n"
      "out = np.zeros((len(g), C), np.float32)\n"
      "for xs, ys, w in ((x0, y0, (x1 - ix) * (y1 - iy)), (x1, y0, (ix - x0) * (y1 - iy)),\n"
      "                  (x0, y1, (x1 - ix) * (iy - y0)), (x1, y1, (ix - x0) * (iy - y0))):\n"
      "    ok = (xs >= 0) & (xs < W) & (ys >= 0) & (ys < H)\n"
      "    v = np.zeros((len(g), C), np.float32)\n"
      "    v[ok] = f[ys[ok].astype(int), xs[ok].astype(int)]\n"
      "    out += v * w[:, None]\n"
      "out.astype(np.float32).tofile(d + '/out.raw')\n";
  // Runs the script with the test directory as its argument; a nonzero exit stops the test and
  // shows the script's stderr.
  auto res = process::run({LV_PYTHON, "-c", script, dir.string()});
  ASSERT_EQ(res.status, 0) << res.err;
  const std::string want = fileio::read_file((dir / "out.raw").string());
  const cv::Mat got = grid_sample(field, grid);
  ASSERT_EQ(want.size(), got.total() * 4);
  const float* w = reinterpret_cast<const float*>(want.data());
  for (int k = 0; k < got.rows; ++k)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got.at<float>(k, c), w[k * 3 + c], 1e-5) << k << "," << c;
  // With align_corners, x = (1 + 1) / 2 * 6 = 6 and y = 4, exactly the last pixel centre, so the
  // sample equals that pixel with no interpolation.
  EXPECT_FLOAT_EQ(got.at<float>(1, 2), field.at<cv::Vec3f>(4, 6)[2]);  // +1 is the last centre
}

// Unset keeps half on and compile off; "0" only turns half off, and "1" only turns compile on. "",
// "true" and " 1" leave both at their unset values, because the comparisons are exact.
TEST(Trackers, FlagsAndRegistry) {
  struct Case {
    const char* value;
    bool half, compile;
  } cases[] = {{nullptr, true, false}, {"0", false, false},   {"1", true, true},
               {"", true, false},      {"true", true, false}, {" 1", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(tapnext_half_from(c.value), c.half);
    EXPECT_EQ(tapnext_compile_from(c.value), c.compile);
  }
  EXPECT_EQ(TRACKERS.size(), 2u);
  EXPECT_EQ(TRACKERS.at("tapnext"), &track_tapnext);
  EXPECT_EQ(TRACKERS.at("alltracker"), &track_alltracker);
  // No checkpoint configured: the stand-ins, one object per process.
  EXPECT_NE(dynamic_cast<LkTracker*>(tapnext_loader().get()), nullptr);
  // Two calls return the same shared_ptr: the model is built once and then reused.
  EXPECT_EQ(tapnext_loader(), tapnext_loader());
  EXPECT_NE(dynamic_cast<DisTracker*>(alltracker_loader().get()), nullptr);
}

}  // namespace
}  // namespace lv::trackers
