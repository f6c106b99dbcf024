#include "engine/lumivarn_engine/wrap/landmarks/tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

cv::Point2d apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
  return {v[0] / v[2], v[1] / v[2]};
}

// Frames 320 x 240 of graf1 moved by h(f); truth maps frame 0's points on.
struct MovingRun {
  MovingRun(const std::string& name, int n, std::function<cv::Matx33d(int)> h_of)
      : dir(name), h(std::move(h_of)) {
    release();
    testing::write_run(dir.path(), n, {320, 240}, h);
  }
  ~MovingRun() { release(); }
  cv::Point2d truth(int f, cv::Point2d p0) const { return apply(h(f) * h(0).inv(), p0); }
  std::string run() const { return dir.path().string(); }
  lv::testing::TempDir dir;
  std::function<cv::Matx33d(int)> h;
};

double worst_error(const MovingRun& r, const Track& t, int64_t ref, cv::Point2d p0_ref) {
  // p0_ref is in frame ref; bring it back to frame 0 first.
  const cv::Point2d p0 = apply(r.h(0) * r.h(static_cast<int>(ref)).inv(), p0_ref);
  double worst = 0;
  for (const auto& [f, p] : t)
    worst = std::max(worst, cv::norm(p - r.truth(static_cast<int>(f), p0)));
  return worst;
}

TEST(Track, FollowsSubPixelTranslationsAndHomographies) {
  const int n = 40;
  const MovingRun shifted("landmarks_track_shift", n,
                          [](int f) { return testing::shift(-250 + 0.37 * f, -200 + 0.23 * f); });
  // Rotation, scale and a little perspective about the frame's centre.
  const MovingRun warped("landmarks_track_warp", n, [](int f) {
    const double a = 0.002 * f, s = 1 + 0.002 * f;
    const cv::Matx33d rs(s * std::cos(a), -s * std::sin(a), 0, s * std::sin(a), s * std::cos(a), 0,
                         2e-6 * f, 1e-6 * f, 1);
    return testing::shift(160, 120) * rs * testing::shift(-160, -120) *
           testing::shift(-250 + 0.41 * f, -200 - 0.17 * f);
  });
  struct {
    const MovingRun* r;
    double tol;
  } runs[] = {{&shifted, 1.0}, {&warped, 1.0}};
  const cv::Point2d points[] = {{120.0, 90.0}, {200.5, 141.5}, {90.25, 170.0}};
  for (const auto& c : runs) {
    for (const cv::Point2d& p : points) {
      for (int64_t ref : {0, 25}) {
        SCOPED_TRACE(cv::format("tol %.1f point (%.2f, %.2f) ref %d", c.tol, p.x, p.y, int(ref)));
        const Track t = track(c.r->run(), ref, p, n);
        // ref 0: 39 frames forward, confirmed up to checkpoint 30; ref 25: 14
        // forward (checkpoint 10) and 25 backward (checkpoint 20).
        std::vector<int64_t> frames = {ref};
        for (int64_t f = ref + 1; f <= ref + (ref == 0 ? 30 : 10); ++f) frames.push_back(f);
        for (int64_t f = ref - 1; ref > 0 && f >= ref - 20; --f) frames.push_back(f);
        std::vector<int64_t> got;
        for (const auto& m : t) got.push_back(m.first);
        EXPECT_EQ(got, frames);
        EXPECT_EQ(t.front().second, p);
        EXPECT_LT(worst_error(*c.r, t, ref, p), c.tol);
      }
    }
  }
}

// One match each, no renewal. The three-point parabola is biased on this
// texture (up to a third of a pixel, on the axis across the motion too), and
// every renewal carries the bias on, so whole tracks stay within a pixel.
TEST(Track, SingleMatchesFindSubPixelShifts) {
  const cv::Point2d shifts[] = {{0, 0},   {0.25, 0},    {0.5, 0},      {0.75, 0},
                                {0, 0.5}, {1.5, -0.25}, {-2.25, 1.75}, {3.6, 2.3}};
  const int n = static_cast<int>(std::size(shifts));
  const MovingRun r("landmarks_track_single", n,
                    [&](int f) { return testing::shift(-250 + shifts[f].x, -200 + shifts[f].y); });
  for (const cv::Point2d p :
       {cv::Point2d(150, 120), cv::Point2d(200.5, 101.5), cv::Point2d(90.3, 160.8)}) {
    for (int f = 0; f < n; ++f) {
      const Track t = match_track(r.run(), 0, p, std::vector<int64_t>{f});
      ASSERT_EQ(t.size(), 1u);
      EXPECT_LT(cv::norm(t[0].second - (p + shifts[f])), 0.35) << p << " moved by " << shifts[f];
    }
  }
}

TEST(Track, SwappedTextureCutsAtTheLastConfirmedCheckpoint) {
  lv::testing::TempDir dir("landmarks_track_swap");
  release();
  // Frames 0..24 show graf1, 25..39 another part of it, upside down.
  testing::write_run(dir.path(), 40, {320, 240}, [](int f) {
    if (f < 25) return testing::shift(-250 + 0.3 * f, -200);
    return cv::Matx33d(-1, 0, 700, 0, -1, 600, 0, 0, 1);
  });
  const std::string run = dir.path().string();
  const cv::Point2d p(150, 120);
  const Track fwd = match_track(run, 0, p, std::vector<int64_t>{1, 2, 3, 24, 25, 26});
  ASSERT_EQ(fwd.size(), 4u) << "the track ends at the swap";
  EXPECT_EQ(fwd.back().first, 24);

  const Track t = track(run, 0, p, 40);
  ASSERT_EQ(t.size(), 21u) << "frames 1..20, confirmed at checkpoint 20; 21..24 unconfirmed";
  EXPECT_EQ(t.back().first, 20);
  release();
}

TEST(Track, StartNearTheBorderGivesAnEmptyTrack) {
  const MovingRun r("landmarks_track_border", 12,
                    [](int f) { return testing::shift(-250 + 0.5 * f, -200); });
  const std::vector<int64_t> frames = {1, 2, 3};
  // The template (60 x 28) does not fit around these points.
  for (const cv::Point2d p :
       {cv::Point2d(10, 100), cv::Point2d(300, 100), cv::Point2d(150, 5), cv::Point2d(150, 235)})
    EXPECT_TRUE(match_track(r.run(), 0, p, frames).empty()) << p;
  // It fits, but the search window (SEARCH px more) does not: ends at once.
  EXPECT_TRUE(match_track(r.run(), 0, {35.0, 100.0}, frames).empty());
  const Track t = track(r.run(), 0, {10.0, 100.0}, 12);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].first, 0);
  EXPECT_TRUE(match_track(r.run(), 0, {150.0, 100.0}, std::vector<int64_t>{}).empty());
  EXPECT_EQ(match_track(r.run(), 0, {150.0, 100.0}, frames).size(), 3u);
}

TEST(Track, EndsWhereThePointLeavesTheMask) {
  lv::testing::TempDir dir("landmarks_track_mask");
  release();
  // The picture moves right 2 px a frame; the mask ends at column 170.
  cv::Mat mask(240, 320, CV_8U, cv::Scalar(0));
  mask.colRange(0, 170).setTo(255);
  testing::write_run(
      dir.path(), 20, {320, 240}, [](int f) { return testing::shift(-250 + 2 * f, -200); },
      [&](int) { return mask; });
  const std::vector<int64_t> frames = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Track t = match_track(dir.path().string(), 0, {160.0, 120.0}, frames);
  // x = 160 + 2 f; inside while x + 1 < 170 (3 x 3 window): frames 1..4.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_NEAR(t.back().second.x, 168, 0.1);
  release();
}

}  // namespace
}  // namespace lv::landmarks
