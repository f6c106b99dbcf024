#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"

namespace cf = lv::clipforge;

namespace {

// A vertical edge at x = 200 between `lo` and `hi`, blurred with `sigma`;
// the mask is the bright side so its outline runs along the edge.
struct Edge {
  cv::Mat gray, mask;
};
Edge vertical_edge(double lo, double hi, double sigma) {
  Edge e;
  e.gray = cv::Mat(300, 400, CV_32F, cv::Scalar(lo));
  e.gray(cv::Rect(200, 0, 200, 300)).setTo(hi);
  if (sigma > 0) cv::GaussianBlur(e.gray, e.gray, cv::Size(0, 0), sigma);
  e.mask = cv::Mat(300, 400, CV_8U, cv::Scalar(0));
  e.mask(cv::Rect(200, 0, 200, 300)).setTo(1);
  return e;
}

const cv::Point2d kCentre(200, 150);

}  // namespace

TEST(EdgeBlur, RecoversKnownBlur) {
  for (double sigma : {2.0, 3.0}) {
    Edge e = vertical_edge(0.25, 0.75, sigma);
    const cf::EdgeBlur r = cf::measure_edge_blur(e.gray, e.mask, kCentre, 500);
    EXPECT_NEAR(r.defocus, sigma, 0.05) << sigma;
    EXPECT_FALSE(r.motion_length.has_value());
  }
  Edge sharp = vertical_edge(0.25, 0.75, 0);
  const double d = cf::measure_edge_blur(sharp.gray, sharp.mask, kCentre, 500).defocus;
  EXPECT_FALSE(std::isnan(d));
  EXPECT_GE(d, 0.0);
  EXPECT_LT(d, 1.0);
}

TEST(EdgeBlur, FailureResults) {
  Edge weak = vertical_edge(0.45, 0.55, 2);
  EXPECT_TRUE(std::isnan(cf::measure_edge_blur(weak.gray, weak.mask, kCentre, 500).defocus));

  cv::Mat gray(100, 100, CV_32F, cv::Scalar(0.5)), empty(100, 100, CV_8U, cv::Scalar(0));
  const cf::EdgeBlur none = cf::measure_edge_blur(gray, empty, {50, 50}, 100);
  EXPECT_TRUE(std::isnan(none.defocus));
  EXPECT_FALSE(none.motion_length);
  const cf::EdgeBlur none_m = cf::measure_edge_blur(gray, empty, {50, 50}, 100, cv::Point2d(3, 0));
  EXPECT_TRUE(std::isnan(none_m.defocus));
  ASSERT_TRUE(none_m.motion_length);
  EXPECT_TRUE(std::isnan(*none_m.motion_length));
  // A colour picture is refused, but only once there is an outline to measure.
  cv::Mat colour(100, 100, CV_32FC3, cv::Scalar::all(0.5));
  EXPECT_TRUE(std::isnan(cf::measure_edge_blur(colour, empty, {50, 50}, 100).defocus));
  Edge e = vertical_edge(0.25, 0.75, 2);
  cv::Mat colour_big(e.gray.size(), CV_32FC3, cv::Scalar::all(0.5));
  EXPECT_THROW(cf::measure_edge_blur(colour_big, e.mask, kCentre, 500), std::invalid_argument);
  // No outline point within the radius.
  EXPECT_TRUE(std::isnan(cf::measure_edge_blur(e.gray, e.mask, {10, 10}, 5).defocus));
}

TEST(EdgeBlur, MotionLength) {
  Edge e = vertical_edge(0.25, 0.75, 2);
  // Too short a motion: defocus with a NaN length, still a pair.
  const cf::EdgeBlur small =
      cf::measure_edge_blur(e.gray, e.mask, kCentre, 500, cv::Point2d(0.5, 0.5));
  EXPECT_NEAR(small.defocus, 2.0, 0.05);
  ASSERT_TRUE(small.motion_length);
  EXPECT_TRUE(std::isnan(*small.motion_length));
  // Motion across the edge, every profile equally blurred: no extra length.
  const cf::EdgeBlur across =
      cf::measure_edge_blur(e.gray, e.mask, kCentre, 500, cv::Point2d(5, 0));
  ASSERT_TRUE(across.motion_length);
  EXPECT_EQ(*across.motion_length, 0.0);
  // Motion along the edge: no profile runs along it.
  const cf::EdgeBlur along = cf::measure_edge_blur(e.gray, e.mask, kCentre, 500, cv::Point2d(0, 5));
  EXPECT_TRUE(std::isnan(*along.motion_length));
  // A box streaked along x: its vertical sides blur more than its horizontal
  // ones, which shows as a motion length.
  cv::Mat box(300, 400, CV_32F, cv::Scalar(0.2)), box_mask(300, 400, CV_8U, cv::Scalar(0));
  box(cv::Rect(100, 80, 200, 140)).setTo(0.8);
  box_mask(cv::Rect(100, 80, 200, 140)).setTo(1);
  cv::GaussianBlur(box, box, cv::Size(0, 0), 1.5);
  cv::blur(box, box, cv::Size(9, 1));
  const cf::EdgeBlur moving = cf::measure_edge_blur(box, box_mask, kCentre, 500, cv::Point2d(5, 0));
  ASSERT_TRUE(moving.motion_length);
  EXPECT_GT(*moving.motion_length, 1.0);
}

TEST(EdgeBlur, FastAndFullAgreeOnRandomShapes) {
  cv::RNG rng(7);
  for (int trial = 0; trial < 6; ++trial) {
    cv::Mat mask(240, 320, CV_8U, cv::Scalar(0));
    cv::ellipse(mask, cv::Point(rng.uniform(120, 200), rng.uniform(90, 150)),
                cv::Size(rng.uniform(40, 90), rng.uniform(30, 80)), rng.uniform(0, 180), 0, 360,
                cv::Scalar(1), cv::FILLED);
    cv::Mat gray(240, 320, CV_32F);
    mask.convertTo(gray, CV_32F, 0.6);
    gray += 0.2;
    cv::GaussianBlur(gray, gray, cv::Size(0, 0), rng.uniform(0.8, 3.0));
    const cv::Point2d motion(rng.uniform(-4.0, 4.0), rng.uniform(-4.0, 4.0));
    const cf::EdgeBlur a = cf::edge_blur_fast(gray, mask, {160, 120}, 150, motion);
    const cf::EdgeBlur b = cf::edge_blur_full(gray, mask, {160, 120}, 150, motion);
    ASSERT_FALSE(std::isnan(a.defocus)) << trial;
    EXPECT_NEAR(a.defocus, b.defocus, 1e-9) << trial;
    ASSERT_TRUE(a.motion_length && b.motion_length);
    if (std::isnan(*a.motion_length))
      EXPECT_TRUE(std::isnan(*b.motion_length));
    else
      EXPECT_NEAR(*a.motion_length, *b.motion_length, 1e-9);
  }
  // The module flag picks the implementation at every call.
  Edge e = vertical_edge(0.25, 0.75, 2);
  cf::set_fast_edge_blur(false);
  const double full = cf::measure_edge_blur(e.gray, e.mask, kCentre, 500).defocus;
  cf::set_fast_edge_blur(true);
  EXPECT_NEAR(full, cf::measure_edge_blur(e.gray, e.mask, kCentre, 500).defocus, 1e-9);
}

TEST(EdgeBlur, RobustSpreadStatistics) {
  // Seven estimates are too few; eight give the 30th percentile less the pre-blur.
  std::vector<double> seven(7, 2.0), eight(8, 2.0);
  EXPECT_TRUE(std::isnan(cf::robust_spread(seven, {}, false).defocus));
  EXPECT_NEAR(cf::robust_spread(eight, {}, false).defocus, std::sqrt(4.0 - 0.49), 1e-12);
  EXPECT_EQ(cf::robust_spread(std::vector<double>(8, 0.5), {}, false).defocus, 0.0);
  // Three along the motion: NaN length; four: sqrt(M^2 - P^2) * 3.46.
  const cf::EdgeBlur three = cf::robust_spread(eight, {3, 3, 3}, true);
  EXPECT_TRUE(std::isnan(*three.motion_length));
  const cf::EdgeBlur four = cf::robust_spread(eight, {3, 3, 3, 3}, true);
  EXPECT_NEAR(*four.motion_length, 3.46 * std::sqrt(9.0 - 4.0), 1e-12);
}

// The module's settings are all read by one call at program start: a malformed
// number ends the program there, naming the variable.
TEST(ClipforgeSettingsDeath, LoadingEndsTheProgramOnAMalformedNumber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, settings not yet read
  EXPECT_EXIT(
      {
        ::setenv("LUMIVARN_LOGO_WARP_SIGMA", "sharp", 1);
        cf::load_settings();
      },
      ::testing::ExitedWithCode(1), "LUMIVARN_LOGO_WARP_SIGMA");
}
