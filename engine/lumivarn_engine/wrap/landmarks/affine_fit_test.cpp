#include "engine/lumivarn_engine/wrap/landmarks/affine_fit.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace lv::landmarks {
namespace {

// n frames of the points `base` shifted per frame by shift(t, j).
ControlTracks tracks_of(int n, const std::vector<cv::Point2f>& base,
                        const std::function<cv::Point2f(int, int)>& shift) {
  ControlTracks c;
  c.n = n;
  c.N = static_cast<int>(base.size());
  for (int t = 0; t < n; ++t)
    for (int j = 0; j < c.N; ++j) {
      c.xy.push_back(base[j] + shift(t, j));
      c.vis.push_back(1);
    }
  return c;
}

std::vector<cv::Point2f> grid(int count) {
  std::vector<cv::Point2f> pts;
  for (int i = 0; i < count; ++i)
    pts.emplace_back(static_cast<float>(20 * (i % 5)), static_cast<float>(20 * (i / 5)));
  return pts;
}

const std::vector<cv::Point2d> kCorners{{0, 0}, {80, 0}, {80, 60}, {0, 60}};

TEST(AffineFit, TranslationGivesItsShiftEverywhere) {
  const auto c =
      tracks_of(3, grid(20), [](int t, int) { return cv::Point2f(1.5f * t, -2.25f * t); });
  for (int k : {0, 1}) {
    const auto r = affine_fit(c, k, kCorners);
    ASSERT_TRUE(r) << k;
    ASSERT_EQ(r->size(), 4u);
    for (const auto& s : *r) EXPECT_EQ(s, cv::Point2d(1.5, -2.25));
  }
  EXPECT_FALSE(affine_fit(c, 2, kCorners)) << "last tracked frame";
  EXPECT_FALSE(affine_fit(c, 7, kCorners)) << "beyond the tracks";
  const auto none = affine_fit(c, 0, std::vector<cv::Point2d>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AffineFit, CoVisiblePointsAndInlierCounts) {
  auto c = tracks_of(2, grid(10), [](int t, int) { return cv::Point2f(2.f * t, 0); });
  // Points 0 and 1 are hidden in one frame each: 8 remain co-visible.
  c.vis[0] = 0;
  c.vis[static_cast<size_t>(c.N) + 1] = 0;
  EXPECT_TRUE(affine_fit(c, 0, kCorners, 20, 8)) << "exactly min_pts";
  EXPECT_FALSE(affine_fit(c, 0, kCorners, 20, 9)) << "one fewer than min_pts";
  // Three of ten points jump away: 7 inliers are too few for min_pts 8.
  auto jumpy = tracks_of(2, grid(10), [](int t, int j) {
    return t == 1 && j < 3 ? cv::Point2f(40.f * (j + 1), -30.f * j) : cv::Point2f(2.f * t, 0);
  });
  EXPECT_FALSE(affine_fit(jumpy, 0, kCorners, 20, 8));
  EXPECT_TRUE(affine_fit(jumpy, 0, kCorners, 20, 7));
}

TEST(AffineFit, NearestInliersOnly) {
  // A translation by (1, 1) with a small per-point spread, and one outlier
  // sitting exactly on the first query point.
  auto pts = grid(20);
  pts.emplace_back(0.f, 0.f);
  const auto c = tracks_of(2, pts, [](int t, int j) {
    if (t == 0) return cv::Point2f(0, 0);
    if (j == 20) return cv::Point2f(50, 50);
    return cv::Point2f(1.f + 0.05f * (j % 7), 1.f - 0.03f * (j % 4));
  });
  const std::vector<cv::Point2d> q{{0.4, 0.3}, {81, 61}};
  const auto one = affine_fit(c, 0, q, 1);
  ASSERT_TRUE(one);
  // Nearest inlier of (0.4, 0.3) is point 0, of (81, 61) point 19 (80, 60).
  EXPECT_EQ((*one)[0], cv::Point2d(c.at(1, 0) - c.at(0, 0)));
  EXPECT_EQ((*one)[1], cv::Point2d(c.at(1, 19) - c.at(0, 19)));
  // More neighbours than inliers: every corner takes the median of all 20.
  const auto all = affine_fit(c, 0, kCorners, 50);
  ASSERT_TRUE(all);
  for (const auto& s : *all) EXPECT_EQ(s, (*all)[0]);
  EXPECT_NEAR((*all)[0].x, 1.15, 1e-6) << "the outlier never enters";
  EXPECT_THROW(affine_fit(c, 0, q, 0), std::invalid_argument);
}

}  // namespace
}  // namespace lv::landmarks
