/*
 * Tests the shoulder and ear geometry helpers on 17-keypoint poses built here, with every point at
 * the origin and every score 0.9 unless a case changes them. The tests check four things.
 * shoulder_pair must respect its 0.3 score floor and its 10-pixel minimum separation, reject
 * points that are not finite, and order its rows. shows_back and ear_span must follow their
 * thresholds case by case. shoulder_axes must give its frame and a round trip, and refuse
 * coinciding or NaN points.
 */
#include "engine/proto/live/pose_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lv::live {
namespace {

// Default pose: 17 points at (0, 0) with score 0.9, so only the keypoints a test sets can decide a
// result.
struct Pose {
  std::vector<cv::Point2f> k = std::vector<cv::Point2f>(17, cv::Point2f(0, 0));
  std::vector<float> s = std::vector<float>(17, 0.9f);
};

// Sets only keypoints 5 and 6 and their scores; every other keypoint keeps the defaults.
Pose shoulders(cv::Point2f k5, cv::Point2f k6, float s5 = 0.9f, float s6 = 0.9f) {
  Pose p;
  p.k[5] = k5;
  p.k[6] = k6;
  p.s[5] = s5;
  p.s[6] = s6;
  return p;
}

// pair says whether a result is expected. row0_is_k6 says which shoulder comes back in row 0:
// keypoint 6 when it lies left of keypoint 5 or at the same x, otherwise keypoint 5.
TEST(ShoulderPair, ThresholdsDistanceAndOrder) {
  struct Case {
    cv::Point2f k5, k6;
    float s5, s6;
    bool pair;
    bool row0_is_k6;
  } cases[] = {
      {{300, 200}, {100, 200}, 0.9f, 0.9f, true, true},   // facing: 6 left of 5
      {{100, 200}, {300, 200}, 0.9f, 0.9f, true, false},  // from behind
      {{100, 200}, {100, 300}, 0.9f, 0.9f, true, true},   // equal x: row 0 is 6
      {{100, 200}, {300, 200}, 0.3f, 0.3f, true, false},  // exactly 0.3 passes
      {{100, 200}, {300, 200}, 0.29f, 0.9f, false, false},
      {{100, 200}, {109.9f, 200}, 0.9f, 0.9f, false, false},  // 9.9 px
      {{100, 200}, {110, 200}, 0.9f, 0.9f, true, false},      // 10 px
      {{NAN, 200}, {110, 200}, 0.9f, 0.9f, false, false},
      {{100, INFINITY}, {110, 200}, 0.9f, 0.9f, false, false},
  };
  for (const auto& c : cases) {
    Pose p = shoulders(c.k5, c.k6, c.s5, c.s6);
    auto pair = shoulder_pair(p.k, p.s);
    // ASSERT rather than EXPECT, because dereferencing an empty optional below would be undefined.
    ASSERT_EQ(pair.has_value(), c.pair) << c.k5 << c.k6;
    if (!pair) continue;
    EXPECT_EQ((*pair)[0], c.row0_is_k6 ? c.k6 : c.k5);
    EXPECT_EQ((*pair)[1], c.row0_is_k6 ? c.k5 : c.k6);
  }
  // Six entries hold index 5 but not index 6, and the call is expected to throw std::out_of_range
  // rather than read past the end.
  EXPECT_THROW(shoulder_pair(std::vector<cv::Point2f>(6), std::vector<float>(6)),
               std::out_of_range);
}

// Cases on the threshold. Keypoint 5 must lie left of 6, and a distance of exactly 10 px is not
// enough but 10.5 px is. For (100, 200) and (103, 210) the distance is sqrt(9 + 100) ≈ 10.44, and
// 3 / 10.44 ≈ 0.29 is below a third, so there is no back view.
TEST(ShowsBack, NeedsMoreThanTenPixelsAndAThirdOffset) {
  struct Case {
    cv::Point2f k5, k6;
    float s;
    bool back;
  } cases[] = {
      {{100, 200}, {300, 200}, 0.9f, true},
      {{300, 200}, {100, 200}, 0.9f, false},
      {{100, 200}, {110, 200}, 0.9f, false},  // exactly 10 px
      {{100, 200}, {110.5f, 200}, 0.9f, true},
      {{100, 200}, {103, 210}, 0.9f, false},  // offset 3 / 10.44 < 0.3
      {{100, 200}, {300, 200}, 0.2f, false},
      {{NAN, 200}, {300, 200}, 0.9f, false},
  };
  for (const auto& c : cases) {
    Pose p = shoulders(c.k5, c.k6, c.s, c.s);
    EXPECT_EQ(shows_back(p.k, p.s), c.back) << c.k5 << c.k6;
  }
}

// Ears at (100, 50) and (140, 80) are sqrt(40² + 30²) = 50 px apart. Balance is the lower ear
// score over the higher, and 0 when both are zero. A balance of 0.8/0.9 ≈ 0.89 gives a span while
// 0.7/0.9 ≈ 0.78 does not. Scores of 0.29 fail even at balance 1.
TEST(EarSpan, BalanceAndThreshold) {
  Pose p;
  p.k[3] = {100, 50};
  p.k[4] = {140, 80};
  struct Case {
    float s3, s4;
    double balance;
    bool span;
  } cases[] = {
      {0.9f, 0.8f, 0.8f / 0.9f, true}, {0.9f, 0.7f, 0.7f / 0.9f, false}, {0.f, 0.f, 0.0, false},
      {0.3f, 0.3f, 1.0, true},         {0.29f, 0.29f, 1.0, false},
  };
  for (const auto& c : cases) {
    p.s[3] = c.s3;
    p.s[4] = c.s4;
    // ear_balance is checked on its own for every case, including those where ear_span gives no
    // result.
    EXPECT_NEAR(ear_balance(p.s), c.balance, 1e-7);
    auto e = ear_span(p.k, p.s);
    ASSERT_EQ(e.has_value(), c.span);
    if (e) {
      EXPECT_DOUBLE_EQ(e->span, 50.0);
      EXPECT_NEAR(e->balance, c.balance, 1e-7);
    }
  }
}

// Shoulders (100, 200) and (300, 200) give origin (200, 200), unit axis u = (1, 0), normal n = (0,
// 1) and scale S = 200. So (0.5, 0.25) maps to o + 0.5·S·u + 0.25·S·n = (300, 250).
TEST(ShoulderAxes, FrameAndRoundTrip) {
  auto ax = shoulder_axes({cv::Point2f(100, 200), cv::Point2f(300, 200)});
  ASSERT_TRUE(ax);
  EXPECT_EQ(ax->o, cv::Point2f(200, 200));
  EXPECT_EQ(ax->u, cv::Point2f(1, 0));
  EXPECT_EQ(ax->n, cv::Point2f(0, 1));
  EXPECT_DOUBLE_EQ(ax->S, 200.0);
  EXPECT_EQ(from_shoulder_axes(*ax, cv::Point2f(0.5f, 0.25f)), cv::Point2f(300, 250));
  EXPECT_EQ(to_shoulder_axes(*ax, cv::Point2f(300, 250)), cv::Point2f(0.5f, 0.25f));

  // Row 1 left of row 0: the normal still points down.
  auto flipped = shoulder_axes({cv::Point2f(300, 210), cv::Point2f(100, 190)});
  ASSERT_TRUE(flipped);
  EXPECT_GE(flipped->n.y, 0.f);
  EXPECT_NEAR(flipped->u.x * flipped->n.x + flipped->u.y * flipped->n.y, 0.0, 1e-6);

  const std::vector<cv::Point2d> pts = {{10, 20}, {250.5, -3}, {0, 0}};
  // The Point2d span overloads must invert each other to 1e-4, on points both inside and outside
  // the shoulder span.
  const auto ab = to_shoulder_axes(*flipped, std::span<const cv::Point2d>(pts));
  const auto back = from_shoulder_axes(*flipped, std::span<const cv::Point2d>(ab));
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_NEAR(back[i].x, pts[i].x, 1e-4);
    EXPECT_NEAR(back[i].y, pts[i].y, 1e-4);
  }
}

// Equal points or a NaN coordinate give no length to normalise by, so no frame is returned.
TEST(ShoulderAxes, CoincidingPointsGiveNoFrame) {
  EXPECT_FALSE(shoulder_axes({cv::Point2f(5, 5), cv::Point2f(5, 5)}));
  EXPECT_FALSE(shoulder_axes({cv::Point2f(NAN, 5), cv::Point2f(5, 5)}));
}

}  // namespace
}  // namespace lv::live
