// The point tracking run on a textured plane, and the limit to the object masks.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/cloth/trackers/testing.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::headfollow {
namespace {

TEST(VisibleInMask, Cases) {
  lv::testing::TempDir dir("headfollow_vis");
  const int W = 40, H = 30;
  // Frame 0 has a mask: object everywhere but column 5; frame 1 has none.
  cv::Mat m(H, W, CV_8U, cv::Scalar(1));  // 1 counts as object
  m.col(5).setTo(0);
  cv::imwrite((dir / names::frame(0, "png")).string(), m);
  const float nan = std::nanf("");
  const Points pts = {{0, 0},   {39.5f, 29.5f}, {40, 10}, {10, 30},  {-0.5f, 3},
                      {nan, 3}, {5.9f, 3},      {6, 3},   {100, 100}};
  const Mask want0 = {1, 1, 0, 0, 0, 0, 0, 1, 0};
  Tracks t;
  t.n = 2, t.N = static_cast<int>(pts.size());
  t.xy = pts;
  t.xy.insert(t.xy.end(), pts.begin(), pts.end());
  t.vis.assign(t.xy.size(), 7);  // any nonzero value is visible
  t.vis[1] = 0;                  // invisible stays invisible
  Mask want = want0;
  want[1] = 0;
  want.insert(want.end(), pts.size(), 1);  // no mask: taken over, off-frame points too
  EXPECT_EQ(visible_in_mask(t, dir.path(), 2, W, H), want);

  // A mask of another size than the frames is refused, naming it.
  cv::imwrite((dir / names::frame(1, "png")).string(), cv::Mat(H + 1, W, CV_8U, cv::Scalar(1)));
  try {
    visible_in_mask(t, dir.path(), 2, W, H);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(names::frame(1, "png")), std::string::npos) << e.what();
  }
}

TEST(TrackPoints, BothPathsFollowThePlane) {
  lv::testing::TempDir dir("headfollow_track");
  const int n = 8;
  const auto clip = trackers::testing::make_plane_clip(n, cv::Size(240, 180), 2.0, 1.0);
  trackers::testing::write_frames(clip, dir.path());
  Points g;
  for (int y = 40; y < 150; y += 20)
    for (int x = 40; x < 200; x += 20) g.emplace_back(float(x), float(y));
  for (int seed : {0, 3, n - 1}) {
    const Tracks cpu = track_points(dir.path(), g, seed, n, "cpu", 2);
    const Tracks caps = track_points(dir.path(), g, seed, n, "CUDA", 1);  // not "cuda": processor
    const Tracks cuda = track_points(dir.path(), g, seed, n);
    ASSERT_EQ(cpu.n, n);
    ASSERT_EQ(cpu.N, static_cast<int>(g.size()));
    EXPECT_EQ(cpu.xy, caps.xy);
    EXPECT_EQ(cpu.xy, cuda.xy);  // the cached stand-in tracks alike
    EXPECT_EQ(cpu.vis, cuda.vis);
    for (int f = 0; f < n; ++f)
      for (int i = 0; i < cpu.N; ++i) {
        if (!cpu.visible(f, i)) continue;
        const cv::Point2f want = clip.carry(g[size_t(i)], seed, f);
        EXPECT_LT(cv::norm(cpu.at(f, i) - want), 0.5) << "seed " << seed << " frame " << f;
      }
    for (int i = 0; i < cpu.N; ++i) EXPECT_EQ(cpu.at(seed, i), g[size_t(i)]);
  }
  // An unreadable frame is an error naming it.
  std::filesystem::resize_file(dir / names::frame(5), 10);
  try {
    track_points(dir.path(), g, 0, n, "cpu");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(names::frame(5)), std::string::npos) << e.what();
  }
  EXPECT_THROW(track_points(dir.path(), g, n, n, "cpu"), std::invalid_argument);
}

}  // namespace
}  // namespace lv::headfollow
