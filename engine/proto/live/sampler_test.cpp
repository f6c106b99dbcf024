#include "engine/proto/live/sampler.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "engine/proto/live/warp_linear.hpp"

namespace lv::live {
namespace {

cv::Mat ramp(int rows, int cols) {
  cv::Mat p(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) p.at<float>(y, x) = static_cast<float>(x + 1000 * y);
  return p;
}

TEST(FrameSampler, HalfResolutionMapReadAtFullSize) {
  const cv::Mat p = ramp(540, 960);
  const FrameSampler get = frame_sampler(p, 1920, 1080);
  EXPECT_DOUBLE_EQ(get.sx(), 0.5);
  EXPECT_DOUBLE_EQ(get.sy(), 0.5);
  EXPECT_EQ(get().size(), cv::Size(1920, 1080));
  const cv::Mat r = get({100, 200, 164, 264});
  ASSERT_EQ(r.size(), cv::Size(64, 64));
  // The ramp is linear, so bilinear reading at (49.75, 99.75) is exact.
  EXPECT_NEAR(r.at<float>(0, 0), 49.75f + 1000 * 99.75f, 0.05f);
  // The box read agrees with the whole-picture resize.
  const cv::Mat whole = get();
  EXPECT_NEAR(cv::norm(r, whole(cv::Rect(100, 200, 64, 64)), cv::NORM_INF), 0.0, 0.1);
}

TEST(FrameSampler, SameSizeIsACutAndEdgesRepeat) {
  const cv::Mat p = ramp(20, 30);
  const FrameSampler get = frame_sampler(p, 30, 20);
  EXPECT_EQ(cv::norm(get({3, 4, 13, 9}), p(cv::Rect(3, 4, 10, 5)), cv::NORM_INF), 0.0);
  const cv::Mat past = get({25, 15, 35, 25});
  EXPECT_EQ(past.at<float>(9, 9), p.at<float>(19, 29));  // replicated, not zero
  EXPECT_EQ(past.at<float>(0, 9), p.at<float>(15, 29));
}

TEST(FrameSampler, RefusesBadMapsAndBoxes) {
  EXPECT_THROW(frame_sampler(cv::Mat(4, 4, CV_8UC3), 8, 8), std::invalid_argument);
  const FrameSampler get = frame_sampler(ramp(4, 4), 8, 8);
  EXPECT_THROW(get({0, 0, 0, 4}), std::invalid_argument);
  EXPECT_THROW(get({0, 0, 2.5, 4}), std::invalid_argument);
  EXPECT_THROW(get({3, 0, 1, 4}), std::invalid_argument);
  EXPECT_EQ(get({0.5, 0, 2.5, 1}).size(), cv::Size(2, 1));  // whole sizes from fractional corners
}

// Box reads of a moved map give what the whole moved map gives, to the bit:
// inside, along and past every edge, at fractional corners and scales that
// do not divide evenly; and so do whole reads, before or after box reads.
TEST(MovedSampler, ReadsAsTheWholeMovedMap) {
  cv::RNG rng(5);
  cv::Mat p(54, 96, CV_32F);
  rng.fill(p, cv::RNG::UNIFORM, 0.0, 1.0);
  const std::vector<cv::Matx23d> motions = {
      {1.02 * std::cos(0.05), -1.02 * std::sin(0.05), 3.3, 1.02 * std::sin(0.05),
       1.02 * std::cos(0.05), -2.7},
      {1, 0, -40, 0, 1, 30}};  // pulls the edges far into view
  const std::vector<std::array<double, 4>> boxes = {
      {40, 30, 104, 94},   {0, 0, 17, 9},       {180, 100, 193, 108}, {-20, -15, 12, 20},
      {150, 90, 260, 140}, {0.5, 3, 2.5, 4},    {191, 107, 192, 108}, {-300, -300, -280, -290},
      {0, 0, 193, 108},    {1e9, 5, 1e9 + 8, 9}};
  for (const cv::Matx23d& A : motions) {
    cv::Mat moved;
    warp_affine_replicate(p, moved, cv::Mat(A));
    const FrameSampler want(moved, 193, 108);  // 96 / 193: no even scale
    const MovedSampler lazy(p, A, 193, 108);
    for (const auto& b : boxes)
      EXPECT_EQ(cv::norm(lazy(b), want(b), cv::NORM_INF), 0.0)
          << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
    EXPECT_EQ(cv::norm(lazy(), want(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(lazy(boxes[0]), want(boxes[0]), cv::NORM_INF), 0.0);
  }
  const MovedSampler lazy(p, motions[0], 193, 108);
  EXPECT_THROW(lazy({0, 0, 2.5, 4}), std::invalid_argument);
  EXPECT_THROW(lazy({3, 0, 1, 4}), std::invalid_argument);
}

}  // namespace
}  // namespace lv::live
