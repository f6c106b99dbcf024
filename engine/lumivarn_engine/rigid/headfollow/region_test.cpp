// Logo region, grid and control points, quad thickness.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

namespace lv::headfollow {
namespace {

cv::Mat rect_mask(cv::Size size, cv::Rect r) {
  cv::Mat m = cv::Mat::zeros(size, CV_8U);
  m(r).setTo(1);
  return m;
}

QuadF centred(float cx, float cy) {
  return picture::rect_quad(cx - 10.f, cy - 10.f, 20.f, 20.f);
}

TEST(RegionMask, Modes) {
  // A light object (eroded: 14..105 x 14..85) with a dark patch under the
  // logo (40..59), a larger dark patch (75..104 x 15..44) and a 3 x 3 speck.
  const cv::Size size(120, 100);
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  mask(cv::Rect(10, 10, 100, 80)).setTo(255);
  cv::Mat image(size, CV_8UC3, cv::Scalar(190, 200, 180));
  image(cv::Rect(40, 40, 20, 20)).setTo(cv::Scalar(30, 20, 25));
  image(cv::Rect(75, 15, 30, 30)).setTo(cv::Scalar(10, 40, 30));
  image(cv::Rect(20, 70, 3, 3)).setTo(cv::Scalar(0, 0, 0));
  const cv::Mat area = rect_mask(size, cv::Rect(14, 14, 92, 72));
  const cv::Mat under_logo = rect_mask(size, cv::Rect(40, 40, 20, 20));
  const cv::Mat largest = rect_mask(size, cv::Rect(75, 15, 30, 30));
  const cv::Mat all = cv::Mat::ones(size, CV_8U);
  cv::Mat all_dark(size, CV_8UC3, cv::Scalar(20, 20, 20)),
      all_light(size, CV_8UC3, cv::Scalar::all(200));

  struct Case {
    const char* what;
    cv::Mat image;
    QuadF quad;
    const char* region;
    cv::Mat want;
  } cases[] = {
      {"no picture", cv::Mat(), centred(50, 50), "dark", area},
      {"mask", image, centred(50, 50), "mask", area},
      {"dark under the logo", image, centred(50, 50), "dark", under_logo},
      {"auto on dark", image, centred(50, 50), "auto", under_logo},
      {"dark, centre on light: the largest", image, centred(30, 60), "dark", largest},
      {"auto on light", image, centred(30, 60), "auto", area},
      {"auto, centre far off the frame", image, centred(-20, 50), "auto", area},
      {"auto, most of the object dark", all_dark, centred(50, 50), "auto", area},
      {"no dark component: the whole frame", all_light, centred(50, 50), "dark", all},
      {"unknown mode", image, centred(50, 50), "other", area},
  };
  for (const auto& c : cases) {
    const cv::Mat got = region_mask(mask, c.quad, c.image, c.region);
    ASSERT_EQ(got.type(), CV_8UC1) << c.what;
    EXPECT_EQ(cv::countNonZero(got != c.want), 0) << c.what;
  }
}

TEST(RegionMask, CentreOffTheFrameReadsTheEdge) {
  // The object fills the frame (not eroded at the frame's edge); the patch at
  // the left edge is the smaller one, yet the clamped centre lands on it.
  const cv::Size size(120, 100);
  const cv::Mat mask(size, CV_8U, cv::Scalar(255));
  cv::Mat image(size, CV_8UC3, cv::Scalar::all(200));
  image(cv::Rect(0, 40, 20, 20)).setTo(cv::Scalar::all(10));
  image(cv::Rect(60, 30, 40, 40)).setTo(cv::Scalar::all(10));
  const cv::Mat got = region_mask(mask, centred(-30, 50), image, "dark");
  EXPECT_EQ(cv::countNonZero(got != rect_mask(size, cv::Rect(0, 40, 20, 20))), 0);
}

TEST(SeedPoints, LatticesAndRings) {
  const cv::Mat full = cv::Mat::ones(80, 100, CV_8U);
  const QuadF quad = picture::rect_quad(30.f, 20.f, 40.f, 40.f);  // centre (50, 40), size 40

  const Points g = grid_points(full, 30);
  ASSERT_EQ(g.size(), 900u);
  EXPECT_EQ(g.front(), cv::Point2f(0, 0));
  EXPECT_EQ(g[1].y, 0.f);  // x runs inside, y outside
  EXPECT_EQ(g.back(), cv::Point2f(99, 79));

  const Points s = seed_points(full, quad, 30);
  ASSERT_EQ(s.size(), 913u);
  const double hx = 99.0 / 29 / 2, hy = 79.0 / 29 / 2;
  EXPECT_FLOAT_EQ(s[0].x, static_cast<float>(hx));
  EXPECT_FLOAT_EQ(s[0].y, static_cast<float>(hy));
  // Rings start right of the centre and turn clockwise on screen; the outer
  // ones leave the frame and keep their coordinates.
  EXPECT_FLOAT_EQ(s[841].x, 50.f + 1.2f * 20.f);
  EXPECT_FLOAT_EQ(s[841].y, 40.f);
  EXPECT_GT(s[842].y, 40.f);
  EXPECT_FLOAT_EQ(s[841 + 48].x, 50.f + 2.2f * 20.f);
  EXPECT_FLOAT_EQ(s.back().x, static_cast<float>(50 + 2.2 * 20 * std::cos(2 * M_PI * 23 / 24)));

  // 19 pixels lay nothing, 20 do.
  cv::Mat zone = cv::Mat::zeros(80, 100, CV_8U);
  zone(cv::Rect(10, 10, 19, 1)).setTo(1);
  EXPECT_TRUE(grid_points(zone, 30).empty());
  EXPECT_TRUE(seed_points(zone, quad, 30).empty());
  zone.at<uint8_t>(11, 10) = 1;
  EXPECT_FALSE(grid_points(zone, 30).empty());
  EXPECT_FALSE(seed_points(zone, quad, 30).empty());

  // n = 1: the one corner (xmin, ymin) where the zone holds it; control points only on rings.
  EXPECT_EQ(grid_points(zone, 1), (Points{{10.f, 10.f}}));
  cv::Mat no_corner = zone.clone();
  no_corner.at<uint8_t>(10, 10) = 0;
  no_corner.at<uint8_t>(12, 10) = 1;
  no_corner.at<uint8_t>(10, 40) = 1;
  EXPECT_TRUE(grid_points(no_corner, 1).empty());
  EXPECT_EQ(seed_points(full, quad, 1).size(), 72u);

  // Counts below 1.
  EXPECT_TRUE(grid_points(full, 0).empty());
  EXPECT_THROW(grid_points(full, -1), std::invalid_argument);
  EXPECT_THROW(seed_points(full, quad, 0), std::invalid_argument);

  // Points between two pieces of a zone are dropped from the joint lattice.
  cv::Mat pieces = cv::Mat::zeros(80, 100, CV_8U);
  pieces(cv::Rect(0, 0, 20, 80)).setTo(1);
  pieces(cv::Rect(80, 0, 20, 80)).setTo(1);
  for (const auto& p : grid_points(pieces, 30)) EXPECT_TRUE(p.x < 20 || p.x >= 80) << p;
}

TEST(QuadThickness, Cases) {
  EXPECT_DOUBLE_EQ(quad_thickness(picture::rect_quad(5.f, 5.f, 30.f, 10.f)), 10.0);
  EXPECT_DOUBLE_EQ(quad_thickness(QuadF{cv::Point2f(3, 4), cv::Point2f(3, 4), cv::Point2f(3, 4),
                                        cv::Point2f(3, 4)}),
                   0.0);
  // A self-crossing quad: the two lobes cancel.
  EXPECT_DOUBLE_EQ(quad_thickness(QuadF{cv::Point2f(0, 0), cv::Point2f(10, 10), cv::Point2f(10, 0),
                                        cv::Point2f(0, 10)}),
                   0.0);
}

}  // namespace
}  // namespace lv::headfollow
