/*
 * Checks canvas sizing and its rounding, that warping a quad equal to the canvas's own logo
 * rectangle copies the picture unchanged, that to_lab yields L* only, and that canvas_lightness,
 * which converts only the warp's source box, matches converting the whole frame.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/picture/lab.hpp"
#include "engine/picture/logo_canvas.hpp"

namespace lv::picture {
namespace {

TEST(LogoCanvas, SizesRoundHalvesToEven) {
  struct Case {
    double aspect;
    Canvas want;
  };
  // Aspect 1 gives a 192x192 logo with 48-pixel margins and aspect 4 gives 48 rows with 12-row
  // margins; aspect -2 asks for -96 rows, which the 8-row floor lifts, as it does the 1.92 rows of
  // aspect 100.
  const std::vector<Case> cases = {
      {1.0, {192, 192, 48, 48}},      {4.0, {192, 48, 48, 12}},
      {3.84, {192, 50, 48, 12}},       // 12.5 -> 12
      {192 / 10.5, {192, 10, 48, 2}},  // 10.5 -> 10, 2.5 -> 2
      {100.0, {192, 8, 48, 2}},        // at least 8 rows
      {-2.0, {192, 8, 48, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect);
    EXPECT_EQ(logo_canvas(c.aspect), c.want);
  }
  // 288 = 192 + 2 * 48.
  EXPECT_EQ(logo_canvas(1.0).width(), 288);
  EXPECT_THROW(logo_canvas(0.0), std::invalid_argument);
  EXPECT_THROW(logo_canvas(std::nan("")), std::invalid_argument);
  // 1e-300 asks for a height far beyond INT_MAX / 4.
  EXPECT_THROW(logo_canvas(1e-300), std::invalid_argument);
}

TEST(WarpLogo, TargetCornersAreTheIdentity) {
  cv::Mat img(100, 400, CV_8U);
  cv::randu(img, 1, 255);
  const Canvas c = logo_canvas(4.0);  // 288 x 72 canvas, logo at (48, 12) 192 x 48
  // The quad is exactly the canvas's logo rectangle, so the homography is the identity and nearest
  // sampling copies the picture's top-left 288x72.
  const QuadD q = {cv::Point2d(48, 12), cv::Point2d(240, 12), cv::Point2d(240, 60),
                   cv::Point2d(48, 60)};
  const cv::Mat w = warp_logo(img, q, 4.0, cv::INTER_NEAREST);
  ASSERT_EQ(w.size(), cv::Size(c.width(), c.height()));
  EXPECT_EQ(cv::norm(w, img(cv::Rect(0, 0, 288, 72)), cv::NORM_INF), 0.0);

  // A picture smaller than the canvas reads 0 beyond its edges.
  const cv::Mat small(50, 100, CV_32F, cv::Scalar(7.5f));
  const cv::Mat ws = warp_logo(small, q, 4.0);
  EXPECT_EQ(ws.type(), CV_32F);
  EXPECT_FLOAT_EQ(ws.at<float>(10, 10), 7.5f);
  // Canvas point (200, 60) maps to itself, past the 100x50 picture on both axes, so the constant
  // border gives 0.
  EXPECT_FLOAT_EQ(ws.at<float>(60, 200), 0.0f);
}

TEST(ToLab, LightnessOnly) {
  cv::Mat bgr(1, 3, CV_8UC3);
  bgr.at<cv::Vec3b>(0, 0) = {255, 255, 255};
  bgr.at<cv::Vec3b>(0, 1) = {0, 0, 0};
  bgr.at<cv::Vec3b>(0, 2) = {0, 0, 255};
  const cv::Mat L = to_lab(bgr);
  ASSERT_EQ(L.type(), CV_32F);
  EXPECT_FLOAT_EQ(L.at<float>(0, 0), 100.0f);
  EXPECT_FLOAT_EQ(L.at<float>(0, 1), 0.0f);
  // 8-bit L for pure red scales back to about 53.3.
  EXPECT_NEAR(L.at<float>(0, 2), 53.3, 0.5);  // pure red
  EXPECT_THROW(to_lab(cv::Mat(2, 2, CV_32FC3)), std::invalid_argument);
}

}  // namespace
}  // namespace lv::picture

namespace lv::picture {
namespace {

// The recorded canvas lightness equals the warp of the whole frame's lightness, rounded.
TEST(CanvasLightness, SameAsTheWholeFrame) {
  cv::Mat frame(240, 320, CV_8UC3);
  cv::randu(frame, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(5, 5), 1.5);
  // One quad inside the frame, one partly off its left and top, one off its right and bottom with
  // fractional corners, a skewed one, and a one-pixel square that the canvas magnifies greatly.
  const std::vector<QuadD> quads = {
      {cv::Point2d(100, 80), cv::Point2d(220, 80), cv::Point2d(220, 130), cv::Point2d(100, 130)},
      {cv::Point2d(-40, -10), cv::Point2d(60, 5), cv::Point2d(55, 70), cv::Point2d(-35, 50)},
      {cv::Point2d(250.3, 180.7), cv::Point2d(340, 170), cv::Point2d(335, 260),
       cv::Point2d(240, 250)},
      {cv::Point2d(120, 60), cv::Point2d(200, 90), cv::Point2d(190, 200), cv::Point2d(110, 150)},
      {cv::Point2d(10, 10), cv::Point2d(11, 10), cv::Point2d(11, 11), cv::Point2d(10, 11)},
  };
  for (const QuadD& q : quads) {
    for (double aspect : {1.0, 2.4, 0.5}) {
      // The reference converts the whole frame before warping, so any pixel the source box misses
      // shows up as a difference.
      const cv::Mat full = warp_logo(to_lab(frame), q, aspect);
      cv::Mat want(full.size(), CV_8U);
      for (int r = 0; r < full.rows; ++r) {
        for (int c = 0; c < full.cols; ++c) {
          // nearbyint in the default rounding mode rounds halves to even as rint does; values stay
          // within 0..100, so no clamp is needed.
          want.at<uint8_t>(r, c) = static_cast<uint8_t>(std::nearbyint(full.at<float>(r, c)));
        }
      }
      // Exact equality: the box must hold every pixel the bilinear warp reads.
      EXPECT_EQ(cv::norm(canvas_lightness(frame, q, aspect), want, cv::NORM_INF), 0.0)
          << q[0] << " aspect " << aspect;
    }
  }
}

}  // namespace
}  // namespace lv::picture
