#include "engine/proto/live/sampler.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lv::live
