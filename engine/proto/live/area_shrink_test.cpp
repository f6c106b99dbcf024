#include "engine/proto/live/area_shrink.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace lv::live {
namespace {

// The shrink must give OpenCV's INTER_AREA pixels exactly wherever it
// takes over, on noise (every rounding edge) and on flat-ish pictures.
TEST(AreaShrink, SameAsOpenCvWhereItApplies) {
  struct Case {
    cv::Size from, to;
    bool applies;
  };
  const Case cases[] = {
      {{960, 540}, {256, 256}, true},   {{1280, 720}, {256, 256}, true},
      {{1920, 1080}, {256, 256}, true}, {{854, 480}, {256, 256}, true},
      {{960, 540}, {64, 36}, true},     {{300, 300}, {256, 256}, true},
      {{768, 259}, {256, 256}, true},   // column sums beyond 16 bits
      {{512, 300}, {256, 256}, false},  // even denominator: ties possible
      {{777, 333}, {256, 256}, false},  // too fine a ratio for OpenCV's float sums
      {{200, 540}, {256, 256}, false},  // grows in one direction
  };
  cv::RNG rng(3);
  for (const Case& c : cases)
    for (int cn : {1, 3, 4})
      for (int flat : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << c.from << " -> " << c.to << " cn " << cn << " flat " << flat);
        cv::Mat src(c.from, CV_MAKETYPE(CV_8U, cn));
        rng.fill(src, cv::RNG::UNIFORM, flat ? 100 : 0, flat ? 103 : 256);
        cv::Mat want, got;
        cv::resize(src, want, c.to, 0, 0, cv::INTER_AREA);
        ASSERT_EQ(area_shrink(src, c.to, got), c.applies);
        if (!c.applies) continue;
        ASSERT_EQ(got.size(), c.to);
        ASSERT_EQ(got.type(), src.type());
        EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
      }
}

TEST(AreaShrink, RegionsAndFallback) {
  cv::RNG rng(4);
  cv::Mat big(600, 1000, CV_8UC3);
  rng.fill(big, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat roi = big(cv::Rect(17, 30, 960, 540));  // not continuous
  cv::Mat want, got;
  cv::resize(roi, want, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  resize_area(roi, got, cv::Size(256, 256));
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
  // Growing falls back to OpenCV.
  cv::Mat small(4, 4, CV_8UC3, cv::Scalar(255, 0, 51));
  resize_area(small, got, cv::Size(256, 256));
  cv::resize(small, want, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
  EXPECT_FALSE(area_shrink(cv::Mat(), cv::Size(4, 4), got));
  EXPECT_FALSE(area_shrink(cv::Mat(8, 8, CV_32F), cv::Size(4, 4), got));
}

}  // namespace
}  // namespace lv::live
