// The run's summary: the fill rule of quads.json, the jerk and the last line.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

namespace lv::headfollow {
namespace {

const double kNaN = std::nan("");

// Frame f's own quad: a unit square at x = 10 f, so each fill names its source.
QuadD own(int f) {
  const double x = 10.0 * f;
  return {cv::Point2d(x, 0), cv::Point2d(x + 1, 0), cv::Point2d(x + 1, 1), cv::Point2d(x, 1)};
}

// n frames with the frames of `measured` their own; others NaN in the first
// corner's x alone (the rest finite, so only that x marks a frame unmeasured).
std::vector<QuadD> series(int n, std::initializer_list<int> measured) {
  std::vector<QuadD> S;
  for (int f = 0; f < n; ++f) {
    QuadD q = own(f);
    q[0].x = kNaN;
    S.push_back(q);
  }
  for (int f : measured) S[size_t(f)] = own(f);
  return S;
}

TEST(FaceSummary, UnmeasuredFramesTakeTheNearestMeasuredQuad) {
  const QuadD logo{cv::Point2d(-5, -5), cv::Point2d(5, -5), cv::Point2d(5, 5), cv::Point2d(-5, 5)};
  struct Case {
    int n;
    std::initializer_list<int> measured;
    std::vector<int> source;  // whose quad each frame gets; -1: the logo quad
  } cases[] = {
      // Before the first, after the last, nearer to either side.
      {8, {2, 6}, {2, 2, 2, 2, 2, 6, 6, 6}},
      // Frame 4 lies halfway between 2 and 6, frame 3 halfway between 2 and 4: the earlier.
      {7, {2, 4, 6}, {2, 2, 2, 2, 4, 4, 6}},
      {5, {1, 3}, {1, 1, 1, 3, 3}},
      {4, {0}, {0, 0, 0, 0}},
      {3, {}, {-1, -1, -1}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<QuadD> S = series(c.n, c.measured);
    const std::vector<QuadD> got = fill_quads(S, logo);
    ASSERT_EQ(got.size(), size_t(c.n));
    for (int f = 0; f < c.n; ++f) {
      const int src = c.source[size_t(f)];
      const QuadD want = src < 0 ? logo : own(src);
      for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(got[size_t(f)][k], want[k]) << "n " << c.n << ", frame " << f << ", corner " << k;
    }
  }
}

TEST(FaceSummary, JerkNeedsThreeMeasuredFramesInARow) {
  // Fewer than three frames, or no three measured in a row: no jerk, "None/None".
  for (const auto& S : {series(0, {}), series(1, {0}), series(2, {0, 1}), series(5, {0, 1, 3, 4})})
    EXPECT_EQ(quad_jerk(S), std::nullopt) << S.size();
  EXPECT_EQ(summary_line(series(2, {0, 1}), std::nullopt),
            "measured 2/2; missing []; jerk p50/p95 None/None");
  EXPECT_EQ(summary_line(series(5, {0, 1, 3, 4}), quad_jerk(series(5, {0, 1, 3, 4}))),
            "measured 4/5; missing [2]; jerk p50/p95 None/None");
  EXPECT_EQ(summary_line({}, std::nullopt), "measured 0/0; missing []; jerk p50/p95 None/None");

  // Three frames: one sample. Corner 2 of the last frame is 3-4-5 off the straight line.
  std::vector<QuadD> S = series(3, {0, 1, 2});
  S[2][2] += cv::Point2d(3, 4);
  const auto one = quad_jerk(S);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->p50, 5.0);
  EXPECT_EQ(one->p95, 5.0);
  EXPECT_EQ(summary_line(S, one), "measured 3/3; missing []; jerk p50/p95 5.0/5.0");

  // Frames 0..3: samples 5 (frames 0-2) and 10 (1-3: the offset's second difference is -2x).
  S.push_back(own(3));
  const auto two = quad_jerk(S);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->p50, 7.5);
  EXPECT_DOUBLE_EQ(two->p95, 9.75);
}

}  // namespace
}  // namespace lv::headfollow
