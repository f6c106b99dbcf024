/*
 * Tests OcclusionMask through operator() on a flat grey 600x400 frame whose print quad spans
 * 200..391 on both axes. The first call with a quad only stores a reference and returns nullopt,
 * so each test makes that call before the frame it checks. Later calls return a frame-sized CV_32F
 * map. The cases cover the canvas height, the switch and resets, area jumps, how strongly a change
 * scores, lighting gain, learning still changes, quads past the frame edge and degenerate quads.
 */
#include "engine/proto/live/occlusion.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgproc.hpp>

namespace lv::live {
namespace {

class OcclusionTest : public ::testing::Test {
 protected:
  // The mask reads LIVE_OCCLUSION on every call and stays off unless it is "1", so each fixture
  // test switches it on and removes it afterwards.
  void SetUp() override { ::setenv("LIVE_OCCLUSION", "1", 1); }
  void TearDown() override { ::unsetenv("LIVE_OCCLUSION"); }
  // A mid-grey scene; the print area is the rectangle 200..391 x 100..291.
  cv::Mat frame = cv::Mat(400, 600, CV_8UC3, cv::Scalar(120, 110, 100));
  Quad quad = {cv::Point2f(200, 100), cv::Point2f(391, 100), cv::Point2f(391, 291),
               cv::Point2f(200, 291)};
};

// The height is the aspect times the 96-pixel width, with halves rounded to even: 25.5 -> 26 and
// 24.5 -> 24. 0.05 * 96 = 4.8 still comes out as 8. The bottom-right canvas corner is (W - 1, H -
// 1).
TEST(OcclusionMaskShape, CanvasHeightFromAspect) {
  EXPECT_EQ(OcclusionMask(0.05).canvas_h(), 8);
  EXPECT_EQ(OcclusionMask(1.25).canvas_h(), 120);
  EXPECT_EQ(OcclusionMask(0.265625).canvas_h(), 26);            // 25.5 -> 26 (even)
  EXPECT_EQ(OcclusionMask(0.2552083333333333).canvas_h(), 24);  // 24.5 -> 24
  EXPECT_EQ(OcclusionMask(1.0).dst()[2], cv::Point2f(95, 95));
  EXPECT_THROW(OcclusionMask(NAN), std::invalid_argument);
}

TEST_F(OcclusionTest, OffOrNoQuadResets) {
  OcclusionMask m(1.0);
  ::unsetenv("LIVE_OCCLUSION");
  // Unset, and "0" below, both mean off: no map, and no area is stored.
  EXPECT_FALSE(m(frame, quad));
  EXPECT_FALSE(m.area());
  ::setenv("LIVE_OCCLUSION", "0", 1);
  EXPECT_FALSE(m(frame, quad));
  ::setenv("LIVE_OCCLUSION", "1", 1);
  EXPECT_FALSE(m(frame, quad));  // first call stores the reference
  EXPECT_TRUE(m.area());
  // A missing quad clears the reference and the area, so the next quad starts over.
  EXPECT_FALSE(m(frame, std::nullopt));
  EXPECT_FALSE(m.area());
  EXPECT_TRUE(m.ref().empty());
}

TEST_F(OcclusionTest, SecondCallOfTheSameFrameIsAllZero) {
  OcclusionMask m(1.0);
  EXPECT_FALSE(m(frame, quad));
  auto out = m(frame, quad);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), frame.size());
  EXPECT_EQ(out->type(), CV_32F);
  EXPECT_EQ(cv::countNonZero(*out), 0);
}

// The side is scaled by sqrt(f), so the area changes by f. With 1.5 and 0.65 the mask starts over
// and returns nullopt; with 1.4 and 0.72 it keeps the reference and gives a map.
TEST_F(OcclusionTest, AreaJumpStartsOver) {
  for (double f : {1.5, 0.65, 1.4, 0.72}) {
    OcclusionMask m(1.0);
    EXPECT_FALSE(m(frame, quad));
    const float w = static_cast<float>(191 * std::sqrt(f));
    const Quad q2 = {cv::Point2f(200, 100), cv::Point2f(200 + w, 100),
                     cv::Point2f(200 + w, 100 + w), cv::Point2f(200, 100 + w)};
    const bool restart = f > 1.43 || f < 0.7;
    EXPECT_EQ(m(frame, q2).has_value(), !restart) << f;
  }
}

TEST_F(OcclusionTest, ScoresADifferingPatchByItsStrength) {
  // The patch changes colour but not its channel mean, so the lighting gain
  // stays 1: (+d, 0, -d) is a root mean square difference of d * sqrt(2/3).
  for (auto [d, want] : {std::pair{37, 1.0}, {27, 0.503}, {17, 0.0}}) {
    OcclusionMask m(1.0);
    EXPECT_FALSE(m(frame, quad));
    cv::Mat g = frame.clone();
    g(cv::Rect(270, 170, 50, 50)) += cv::Scalar(d, 0, 0);
    g(cv::Rect(270, 170, 50, 50)) -= cv::Scalar(0, 0, d);
    auto out = m(g, quad);
    ASSERT_TRUE(out);
    // The expected scores fit a linear ramp from T[0] = 14 to T[1] = 30. d = 27 gives 27 * 0.816 =
    // 22.05 and (22.05 - 14) / 16 = 0.503. d = 37 gives 30.2, a full score, and d = 17 gives 13.9,
    // no score. Pixel (295, 195) lies inside the 270..319 x 170..219 patch.
    EXPECT_NEAR(out->at<float>(195, 295), want, 0.01) << d;
  }
}

TEST_F(OcclusionTest, UniformBrighteningScoresNothing) {
  OcclusionMask m(1.0);
  EXPECT_FALSE(m(frame, quad));
  cv::Mat bright;
  // Scaling by 1.6 keeps every channel below 255 (120 -> 192), so the change is a pure gain that
  // the lighting correction removes.
  frame.convertTo(bright, -1, 1.6);
  auto out = m(bright, quad);
  ASSERT_TRUE(out);
  double mx = 0;
  cv::minMaxLoc(*out, nullptr, &mx);
  EXPECT_LT(mx, 0.01);
}

TEST_F(OcclusionTest, AStillChangeIsLearntIntoTheReference) {
  OcclusionMask m(1.0);
  EXPECT_FALSE(m(frame, quad));
  cv::Mat g = frame.clone();
  g(cv::Rect(250, 150, 60, 60)) += cv::Scalar(60, 60, 60);
  std::vector<float> at;
  for (int i = 0; i < 12; ++i) {
    auto out = m(g, quad);
    ASSERT_TRUE(out);
    // Frame pixel (280, 180) maps to canvas (80 / 191 * 95, 80 / 191 * 95), about (40, 40), which
    // is the point read from still() below.
    at.push_back(out->at<float>(180, 280));
  }
  EXPECT_GT(at[0], 0.9f);
  EXPECT_GT(at[2], 0.9f);    // recently changed in the first three maps
  EXPECT_LT(at[11], 0.05f);  // still for four calls: no longer scored
  // and absorbed: the reference now holds the patch's colour.
  EXPECT_LT(m.still().at<float>(40, 40), 20.f);
  EXPECT_GE(m.still().at<float>(40, 40), 4.f);
}

TEST_F(OcclusionTest, PartsOutsideTheFrameNeverScore) {
  OcclusionMask m(1.0);
  const Quad off = {cv::Point2f(500, 100), cv::Point2f(691, 100), cv::Point2f(691, 291),
                    cv::Point2f(500, 291)};
  EXPECT_FALSE(m(frame, off));
  cv::Mat g = frame.clone();
  // Columns 560..599 are the in-frame part of the quad that starts at x = 500.
  g(cv::Rect(560, 100, 40, 191)) += cv::Scalar(60, 0, 0);
  g(cv::Rect(560, 100, 40, 191)) -= cv::Scalar(0, 0, 60);
  auto out = m(g, off);
  ASSERT_TRUE(out);
  EXPECT_GT(out->at<float>(200, 580), 0.9f);  // inside the frame it scores
  // A quad wholly past the edge sees only replicated edge pixels: never a score.
  OcclusionMask past(1.0);
  const Quad beyond = {cv::Point2f(620, 100), cv::Point2f(811, 100), cv::Point2f(811, 291),
                       cv::Point2f(620, 291)};
  EXPECT_FALSE(past(frame, beyond));
  auto none = past(g, beyond);
  ASSERT_TRUE(none);
  EXPECT_EQ(cv::countNonZero(*none), 0);
}

TEST_F(OcclusionTest, DegenerateQuadGivesNoMap) {
  OcclusionMask m(1.0);
  EXPECT_FALSE(m(frame, quad));
  // Four points on the line y = 100 enclose no area.
  const Quad line = {cv::Point2f(200, 100), cv::Point2f(300, 100), cv::Point2f(400, 100),
                     cv::Point2f(250, 100)};
  EXPECT_FALSE(m(frame, line));
  EXPECT_FALSE(m.area());  // started over
  const Quad nan = {cv::Point2f(NAN, 100), cv::Point2f(300, 100), cv::Point2f(300, 200),
                    cv::Point2f(200, 200)};
  // A non-finite corner gives no map either.
  EXPECT_FALSE(m(frame, nan));
}

}  // namespace
}  // namespace lv::live
