// Wall following against known camera motion: synthetic walls moved by
// exact whole-pixel offsets, so the true position of the sticker is known.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/feedscreen/testscene.hpp"
#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedscreen {
namespace {

const cv::Size kFrame(640, 360);

cv::Mat no_person() {
  return cv::Mat(256, 256, CV_32F, cv::Scalar(0));
}

cv::Point2d spot_centre(const cv::Rect& s) {
  return {s.x + s.width / 2.0, s.y + s.height / 2.0};
}

cv::Point2d moved(const cv::Matx23d& M, cv::Point2d p) {
  return {M(0, 0) * p.x + M(0, 1) * p.y + M(0, 2), M(1, 0) * p.x + M(1, 1) * p.y + M(1, 2)};
}

double scale(const cv::Matx23d& M) {
  return std::sqrt(std::abs(M(0, 0) * M(1, 1) - M(0, 1) * M(1, 0)));
}

struct Follow : ::testing::Test {
  void SetUp() override {
    dir = lv::testing::fresh_test_dir("wall_follow");
    logo = testscene::write_logo((dir / "logo.png").string());
    canvas = testscene::wall_canvas({kFrame.width + 300, kFrame.height + 120}, 11);
  }
  std::filesystem::path dir;
  std::string logo;
  cv::Mat canvas;
};

TEST_F(Follow, PannedWallHoldsAndSnapsAfterAJump) {
  const int T = 30, jump_at = 20;
  auto offset = [&](int t) { return cv::Point(3 * t + (t >= jump_at ? 30 : 0), t); };
  const testscene::Scene sc = testscene::render(
      canvas, kFrame, T, offset, [&](int t) { return testscene::walking(t, T, kFrame); });
  WallSticker ws(logo, std::nullopt, 0.16, cv::Point2d(0.75, 0.3));
  for (int t = 0; t < T; ++t) {
    ws(sc.frames[t], sc.persons[t]);
    // The first frame after placement has no background measurement yet, so
    // a disagreement can't count as camera motion: M holds for that frame.
    if (t == 1) continue;
    const cv::Point2d c = spot_centre(*ws.spot);
    const cv::Point2d truth = c - cv::Point2d(offset(t) - offset(0));
    const cv::Point2d got = moved(ws.M, c);
    EXPECT_LT(cv::norm(got - truth), 2.0) << "frame " << t;
  }
  EXPECT_NEAR(scale(ws.M), 1.0, 0.01);
}

// Sub-pixel pans: the scene drawn at twice the size, moved by whole pixels
// there and reduced by area, with a person walking in front.
TEST_F(Follow, SlowPansAreFollowed) {
  const int T = 90;
  const cv::Mat canvas2 =
      testscene::wall_canvas({2 * (kFrame.width + 300), 2 * (kFrame.height + 120)}, 11);
  for (const double speed : {0.5, 1.5, 2.5}) {
    SCOPED_TRACE(speed);
    const int step2 = static_cast<int>(2 * speed);  // whole pixels at twice the size
    const cv::Size big(2 * kFrame.width, 2 * kFrame.height);
    const testscene::Scene sc = testscene::render(
        canvas2, big, T, [&](int t) { return cv::Point(step2 * t, 0); },
        [&](int t) { return testscene::walking(t, T, big); });
    WallSticker ws(logo, std::nullopt, 0.16, cv::Point2d(0.75, 0.3));
    double worst = 0;
    for (int t = 0; t < T; ++t) {
      cv::Mat frame;
      cv::resize(sc.frames[t], frame, kFrame, 0, 0, cv::INTER_AREA);
      ws(frame, sc.persons[t]);
      const cv::Point2d c = spot_centre(*ws.spot);
      const cv::Point2d truth = c - cv::Point2d(speed * t, 0);
      worst = std::max(worst, cv::norm(moved(ws.M, c) - truth));
    }
    EXPECT_LT(worst, 3.0);
    EXPECT_NEAR(scale(ws.M), 1.0, 0.01);
  }
}

TEST_F(Follow, StillCameraWithAPersonWalkingKeepsIdentity) {
  const int T = 90;
  const testscene::Scene sc = testscene::render(
      canvas, kFrame, T, [](int) { return cv::Point(40, 20); },
      [&](int t) {
        testscene::Person p = testscene::walking(t, T, kFrame);
        p.centre.x = kFrame.width * (0.15 + 0.7 * t / (T - 1.0));  // right across the sticker
        return p;
      });
  WallSticker ws(logo, std::nullopt, 0.16, cv::Point2d(0.5, 0.35));
  double worst = 0, worst_shift = 0, worst_scale = 0;
  for (int t = 0; t < T; ++t) {
    ws(sc.frames[t], sc.persons[t]);
    const cv::Point2d c = spot_centre(*ws.spot);
    worst = std::max(worst, cv::norm(moved(ws.M, c) - c));
    worst_shift = std::max({worst_shift, std::abs(ws.M(0, 2)), std::abs(ws.M(1, 2))});
    worst_scale = std::max(worst_scale, std::abs(scale(ws.M) - 1.0));
  }
  EXPECT_LT(worst, 0.5);
  EXPECT_LT(worst_shift, 0.5);
  EXPECT_LT(worst_scale, 0.002);
}

TEST_F(Follow, ZoomIsTakenUpToItsLimit) {
  const cv::Mat still = canvas(cv::Rect(cv::Point(60, 30), kFrame)).clone();
  // Zoomed about a point 60 pixels left of the sticker, so that the wall at
  // the sticker moves as well as grows.
  const cv::Point2d about(0.6 * kFrame.width - 60, 0.5 * kFrame.height);
  struct Case {
    double zoom, lo, hi;  // range of the resulting scale
  };
  for (const Case& c : {Case{1.1, 1.05, 1.11}, Case{1.2, 0.999, 1.001}}) {
    WallSticker ws(logo, std::nullopt, 0.16, cv::Point2d(0.6, 0.5));
    for (int t = 0; t < 5; ++t) ws(still, no_person());
    const cv::Matx23d Z(c.zoom, 0, about.x * (1 - c.zoom), 0, c.zoom, about.y * (1 - c.zoom));
    cv::Mat zoomed;
    cv::warpAffine(still, zoomed, cv::Mat(Z), kFrame);
    for (int t = 0; t < 4; ++t) ws(zoomed, no_person());
    EXPECT_GT(scale(ws.M), c.lo) << c.zoom;
    EXPECT_LT(scale(ws.M), c.hi) << c.zoom;
  }
}

TEST_F(Follow, BackgroundMotion) {
  const cv::Size big(1920, 1080);
  const cv::Mat wall = testscene::wall_canvas({big.width + 200, big.height + 40}, 12);
  WallSticker ws(logo, std::nullopt, 0.16, cv::Point2d(0.5, 0.5));
  ws.spot = cv::Rect(880, 460, 160, 160);
  auto grey_at = [&](int dx, cv::Size size) {
    cv::Mat g, f;
    cv::resize(wall(cv::Rect(cv::Point(dx, 0), big)), f, size, 0, 0, cv::INTER_AREA);
    cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
    return g;
  };
  const cv::Mat none(90, 160, CV_32F, cv::Scalar(0));
  EXPECT_FALSE(ws.background_motion(grey_at(0, big), none));  // nothing to compare with yet
  EXPECT_NEAR(ws.background_motion(grey_at(0, big), none).value_or(-1), 0.0, 0.3);
  // 40 pixels of pan are 10 pixels of the 480-wide copy.
  EXPECT_NEAR(ws.background_motion(grey_at(40, big), none).value_or(-1), 40.0, 1.5);
  // A new shape of the small copy costs one measurement.
  EXPECT_FALSE(ws.background_motion(grey_at(40, {1280, 960}), none));
  EXPECT_NEAR(ws.background_motion(grey_at(40, {1280, 960}), none).value_or(-1), 0.0, 0.3);
  // The person over the whole background: no corners, no measurement.
  const cv::Mat all(90, 160, CV_32F, cv::Scalar(1));
  EXPECT_FALSE(ws.background_motion(grey_at(40, {1280, 960}), all));
}

TEST_F(Follow, FeatureSearchArea) {
  const cv::Mat g = [&] {
    cv::Mat out;
    cv::cvtColor(canvas(cv::Rect(cv::Point(0, 0), kFrame)), out, cv::COLOR_BGR2GRAY);
    return out;
  }();
  WallSticker ws(logo);
  ws.frame_hw = kFrame;
  const cv::Mat none(90, 160, CV_32F, cv::Scalar(0));

  // Near the left edge: the grown box is clipped at column 0.
  ws.spot = cv::Rect(10, 100, 80, 80);
  const auto left = ws.feature_mask(g, none);
  ASSERT_FALSE(left.empty());
  for (const cv::Point2f& p : left) {
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 10 + 2.5 * 80 + 1);
    EXPECT_GE(p.y, 100 - 1.5 * 80 - 1);
  }
  // Wholly outside the frame, on any side: the whole frame is searched.
  for (const cv::Point at : {cv::Point(5000, 5000), cv::Point(5000, 100), cv::Point(100, 5000),
                             cv::Point(-5000, 100), cv::Point(100, -5000), cv::Point(-5000, -5000),
                             cv::Point(-285, 100), cv::Point(100, -285)}) {
    SCOPED_TRACE(::testing::Message() << at);
    ws.spot = cv::Rect(at, cv::Size(80, 80));
    const auto all = ws.feature_mask(g, none);
    ASSERT_EQ(all.size(), 120u);
    const cv::Rect spread = cv::boundingRect(all);
    EXPECT_LT(spread.x, 100);
    EXPECT_GT(spread.br().x, 500);
    EXPECT_LT(spread.y, 60);
    EXPECT_GT(spread.br().y, 300);
  }
  // A plain wall has no corners.
  ws.spot = cv::Rect(200, 100, 80, 80);
  EXPECT_TRUE(ws.feature_mask(cv::Mat(kFrame, CV_8U, cv::Scalar(120)), none).empty());
}

TEST_F(Follow, TopUpKeepsOldPointsFirstAndCapsAt150) {
  cv::Mat g;
  cv::cvtColor(canvas(cv::Rect(cv::Point(0, 0), kFrame)), g, cv::COLOR_BGR2GRAY);
  WallSticker ws(logo);
  ws.frame_hw = kFrame;
  ws.spot = cv::Rect(280, 120, 80, 80);
  ws.M = cv::Matx23d(1, 0, 7, 0, 1, -3);
  const cv::Mat none(90, 160, CV_32F, cv::Scalar(0));
  const auto found = ws.feature_mask(g, none);
  ASSERT_GE(found.size(), 30u);
  std::vector<cv::Point2f> ref(140, cv::Point2f(1, 2)), cur(140, cv::Point2f(3, 4));
  ws.top_up_points(g, none, ref, cur);
  ASSERT_EQ(ws.ref_points.size(), 150u);
  ASSERT_EQ(ws.cur_points.size(), 150u);
  EXPECT_EQ(ws.cur_points[139], cv::Point2f(3, 4));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ws.cur_points[140 + i], found[i]);
    // Back in placement-frame pixels through the inverse of M.
    EXPECT_NEAR(ws.ref_points[140 + i].x, found[i].x - 7, 1e-4);
    EXPECT_NEAR(ws.ref_points[140 + i].y, found[i].y + 3, 1e-4);
  }
}

TEST_F(Follow, HiddenPointsAreCarriedAndLostOnesDropped) {
  const cv::Mat still = canvas(cv::Rect(cv::Point(60, 30), kFrame)).clone();
  WallSticker ws(logo, std::nullopt, 0.16, cv::Point2d(0.5, 0.4));
  ws(still, no_person());
  const size_t placed = ws.cur_points.size();
  ASSERT_GT(placed, 40u);
  // The person covers everything: no estimate, every tracked point kept.
  const cv::Mat everyone(256, 256, CV_32F, cv::Scalar(1));
  ws.M = cv::Matx23d(1, 0, 0.25, 0, 1, 0);
  ws(still, everyone);
  EXPECT_EQ(ws.cur_points.size(), placed);
  EXPECT_EQ(ws.M(0, 2), 0.25);
  // A point pushed off the frame is gone even when the tracker follows it.
  ws.cur_points[0] = cv::Point2f(-3, 50);
  ws.ref_points[0] = cv::Point2f(-3, 50);
  ws(still, everyone);
  EXPECT_EQ(ws.cur_points.size(), placed - 1);
}

}  // namespace
}  // namespace lv::feedscreen
