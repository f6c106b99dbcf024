#include "engine/proto/live/warp_linear.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace lv::live {
namespace {

// Pixel for pixel what cv::warpAffine gives, inside and along every border
// (motions that pull the picture's edges far into view), and for odd sizes
// and a region of a larger map.
TEST(WarpAffineReplicate, SameAsOpenCv) {
  cv::RNG rng(11);
  cv::Mat big(300, 400, CV_32F);
  rng.fill(big, cv::RNG::UNIFORM, 0.0, 1.0);
  const cv::Mat maps[] = {big(cv::Rect(0, 0, 320, 240)).clone(), big(cv::Rect(3, 5, 97, 61)),
                          big(cv::Rect(0, 0, 1, 7)).clone()};
  for (const cv::Mat& m : maps)
    for (int i = 0; i < 12; ++i) {
      const double ang = rng.uniform(-0.5, 0.5), sc = rng.uniform(0.6, 1.5);
      const double tx = rng.uniform(-80.0, 80.0), ty = rng.uniform(-80.0, 80.0);
      const cv::Matx23d A(sc * std::cos(ang), -sc * std::sin(ang), tx, sc * std::sin(ang),
                          sc * std::cos(ang), ty);
      cv::Mat want, got;
      cv::warpAffine(m, want, cv::Mat(A), m.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      warp_affine_replicate(m, got, cv::Mat(A));
      ASSERT_EQ(got.size(), m.size());
      ASSERT_EQ(got.type(), CV_32F);
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << m.size() << " " << cv::Mat(A);
      // A part only: those pixels as the whole gives them, the rest 0.
      const cv::Rect part(m.cols / 3, m.rows / 4, m.cols / 2 + 1, m.rows);  // runs off the bottom
      cv::Mat piece;
      warp_affine_replicate(m, piece, cv::Mat(A), part);
      ASSERT_EQ(piece.size(), m.size());
      const cv::Rect in = part & cv::Rect(0, 0, m.cols, m.rows);
      EXPECT_EQ(cv::norm(piece(in), want(in), cv::NORM_INF), 0.0) << m.size();
      EXPECT_EQ(cv::norm(piece, cv::NORM_L1), cv::norm(piece(in), cv::NORM_L1)) << m.size();
    }
}

TEST(WarpAffineReplicate, OtherPicturesAndSingularMotion) {
  const cv::Mat A(cv::Matx23d(1, 0, 2.5, 0, 1, -1.25));
  cv::Mat m8(40, 50, CV_8UC3, cv::Scalar(1, 2, 3)), want, got;
  cv::randu(m8, 0, 256);
  cv::warpAffine(m8, want, A, m8.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  warp_affine_replicate(m8, got, A);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
  // A motion that collapses the picture still gives OpenCV's answer.
  const cv::Mat flat(cv::Matx23d(0, 0, 3, 0, 0, 4));
  cv::Mat f(20, 30, CV_32F);
  cv::randu(f, 0.0, 1.0);
  cv::warpAffine(f, want, flat, f.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  warp_affine_replicate(f, got, flat);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
  // So do ones that throw the picture beyond 16-bit positions, or far away.
  for (const double t : {-1e5, 1e5, 5e6}) {
    const cv::Mat far(cv::Matx23d(1, 0, t, 0, 1, -t / 2));
    cv::warpAffine(f, want, far, f.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    warp_affine_replicate(f, got, far);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << t;
    warp_affine_replicate(f, got, far, cv::Rect(2, 3, 5, 4));
    EXPECT_EQ(cv::norm(got(cv::Rect(2, 3, 5, 4)), want(cv::Rect(2, 3, 5, 4)), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::countNonZero(got), cv::countNonZero(got(cv::Rect(2, 3, 5, 4)))) << t;
  }
}

}  // namespace
}  // namespace lv::live
