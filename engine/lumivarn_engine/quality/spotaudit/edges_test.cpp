#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"

namespace lv::spotaudit {
namespace {

// Axis-aligned quad of size w x h centred at (cx, cy), turned by `deg` (clockwise on screen).
Quad turned_quad(double cx, double cy, double w, double h, double deg) {
  const double a = deg * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  Quad q;
  const double xs[4] = {-w / 2, w / 2, w / 2, -w / 2}, ys[4] = {-h / 2, -h / 2, h / 2, h / 2};
  for (int i = 0; i < 4; ++i) q[i] = {cx + xs[i] * c - ys[i] * s, cy + xs[i] * s + ys[i] * c};
  return q;
}

TEST(EdgeLines, AngleAgainstTheObjectsOutline) {
  cv::Mat mask = cv::Mat::zeros(400, 600, CV_8U);
  mask(cv::Rect(100, 80, 400, 240)).setTo(255);
  const auto straight = edge_lines(mask, turned_quad(300, 200, 160, 60, 0));
  ASSERT_TRUE(straight);
  EXPECT_DOUBLE_EQ(*straight, 0.0);
  const auto cw = edge_lines(mask, turned_quad(300, 200, 160, 60, 5));
  ASSERT_TRUE(cw);
  EXPECT_NEAR(*cw, -5.0, 1e-9);
  const auto ccw = edge_lines(mask, turned_quad(300, 200, 160, 60, -5));
  ASSERT_TRUE(ccw);
  EXPECT_NEAR(*ccw, 5.0, 1e-9);
  // Outline edges 40 degrees from both logo axes are ignored.
  EXPECT_FALSE(edge_lines(mask, turned_quad(300, 200, 160, 60, 40)));
}

TEST(EdgeLines, TooLittleObject) {
  const Quad q = turned_quad(50, 50, 40, 20, 0);
  EXPECT_FALSE(edge_lines(cv::Mat::zeros(100, 100, CV_8U), q));
  cv::Mat few = cv::Mat::zeros(100, 100, CV_8U);
  few(cv::Rect(10, 10, 14, 14)).setTo(255);  // 49 pixels on the half grid
  EXPECT_FALSE(edge_lines(few, q));
}

TEST(EdgeLines, ATiltedEdgeNearTheVerticalAxis) {
  // A long straight mask edge 29.5 degrees from the logo's vertical axis.
  cv::Mat mask = cv::Mat::zeros(600, 600, CV_8U);
  const double a = 29.5 * std::numbers::pi / 180.0;
  std::vector<cv::Point> poly = {{100, 50},
                                 {100 + static_cast<int>(std::lround(500 * std::tan(a))), 550},
                                 {590, 550},
                                 {590, 50}};
  cv::fillConvexPoly(mask, poly, cv::Scalar(255));
  const auto t = edge_lines(mask, turned_quad(400, 300, 100, 40, 0));
  ASSERT_TRUE(t);
  EXPECT_NEAR(std::abs(*t), 29.5, 0.6);
}

cv::Mat split_picture(const Canvas& c, int split_x, double left, double right) {
  cv::Mat L(c.height(), c.width(), CV_8U, cv::Scalar(left));
  L(cv::Rect(split_x, 0, c.width() - split_x, c.height())).setTo(right);
  return L;
}

TEST(EdgeStep, StepAcrossAStraightBoundary) {
  const Canvas c = logo_canvas(1.0);
  const cv::Mat ones(c.height(), c.width(), CV_8U, cv::Scalar(1));
  const int mid = c.mx + c.w / 2;

  const EdgeStep none =
      edge_step(split_picture(c, mid, 40, 60), cv::Mat::zeros(ones.size(), CV_8U), 1.0);
  EXPECT_EQ(none.step, 0.0);
  EXPECT_FALSE(none.where);
  EXPECT_LT(edge_step(split_picture(c, mid, 50, 50), ones, 1.0).step, 0.001);

  const EdgeStep v = edge_step(split_picture(c, mid, 40, 60), ones, 1.0);
  EXPECT_NEAR(v.step, 20.0, 0.001);
  ASSERT_TRUE(v.where);
  EXPECT_EQ(v.where->orientation, "v");
  EXPECT_EQ(v.where->tilt, 0.0);
  // Offsets 94, 96 and 98 all sample clear of the blurred boundary; the first found stays.
  EXPECT_EQ(v.where->offset, 94);

  cv::Mat turned;
  cv::rotate(split_picture(c, mid, 40, 60), turned, cv::ROTATE_90_CLOCKWISE);
  const EdgeStep h = edge_step(turned, ones, 1.0);
  EXPECT_NEAR(h.step, 20.0, 0.001);
  ASSERT_TRUE(h.where);
  EXPECT_EQ(h.where->orientation, "h");

  // The object ends 10 px before the lightness changes: no boundary has both sides.
  cv::Mat ends = ones.clone();
  ends(cv::Rect(mid - 10, 0, c.width() - mid + 10, c.height())).setTo(0);
  EXPECT_LT(edge_step(split_picture(c, mid, 40, 60), ends, 1.0).step, 0.001);
}

TEST(EdgeStep, InconsistentBoundariesAreNeverChosen) {
  // Lighter on the left at the top, darker on the left at the bottom.
  const Canvas c = logo_canvas(1.0);
  const cv::Mat ones(c.height(), c.width(), CV_8U, cv::Scalar(1));
  const int mid = c.mx + c.w / 2;
  cv::Mat L = split_picture(c, mid, 60, 40);
  L(cv::Rect(0, c.height() / 2, c.width(), c.height() - c.height() / 2)) =
      split_picture(c, mid, 40,
                    60)(cv::Rect(0, c.height() / 2, c.width(), c.height() - c.height() / 2)) *
      1;
  const EdgeStep r = edge_step(L, ones, 1.0);
  EXPECT_LT(r.step, 1.0);
}

TEST(EdgeStep, FlatLogosAreSearchedAcrossTheirWidthOnly) {
  // A logo rectangle 20 rows high (aspect 9.6) skips "h" boundaries.
  const double aspect = 9.6;
  const Canvas c = logo_canvas(aspect);
  ASSERT_EQ(c.h, 20);
  const cv::Mat ones(c.height(), c.width(), CV_8U, cv::Scalar(1));
  cv::Mat horiz(c.height(), c.width(), CV_8U, cv::Scalar(40));
  horiz(cv::Rect(0, c.my + c.h / 2, c.width(), c.height() - c.my - c.h / 2)).setTo(60);
  const EdgeStep across = edge_step(horiz, ones, aspect);
  EXPECT_TRUE(!across.where || across.where->orientation == "v");
  const EdgeStep v = edge_step(split_picture(c, c.mx + 96, 40, 60), ones, aspect);
  ASSERT_TRUE(v.where);
  EXPECT_EQ(v.where->orientation, "v");
  EXPECT_NEAR(v.step, 20.0, 0.001);
}

}  // namespace
}  // namespace lv::spotaudit
