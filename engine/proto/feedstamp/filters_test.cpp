#include "engine/proto/feedstamp/filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lv::feedstamp {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(MedianFilter, MedianThenEasing) {
  struct Case {
    double tau;
    std::vector<double> inputs;
    std::vector<double> outputs;  // NaN: no output yet
  };
  const Case cases[] = {
      // A single wild value is thrown out; the median flips once three 9s are held.
      {4, {1, 1, 1, 9, 9, 9, 9}, {1, 1, 1, 1, 1, 2.6, 2.6 + 0.2 * (9 - 2.6)}},
      // Non-finite values are ignored whole, also before the first value.
      {4, {NaN, 3, NaN, INFINITY}, {NaN, 3, 3, 3}},
      // tau 0: a plain running median over the last five.
      {0, {5, 1, 4, 2, 3, 0}, {5, 3, 4, 3, 3, 2}},
  };
  for (const Case& c : cases) {
    MedianFilter f(c.tau);
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const auto& y = f(c.inputs[i]);
      if (std::isnan(c.outputs[i])) {
        EXPECT_FALSE(y.has_value()) << "tau " << c.tau << " step " << i;
      } else {
        ASSERT_TRUE(y.has_value()) << "tau " << c.tau << " step " << i;
        EXPECT_NEAR((*y)[0], c.outputs[i], 1e-12) << "tau " << c.tau << " step " << i;
      }
    }
  }
}

TEST(MedianFilter, WindowAndVectors) {
  MedianFilter f(4);
  for (double v : {10.0, 20.0, 30.0, 40.0, 50.0, 60.0}) f(v);
  ASSERT_EQ(f.recent().size(), 5u);
  EXPECT_EQ(f.recent().front()[0], 20.0);  // the sixth pushed out the first

  MedianFilter colour(4);
  const std::vector<double> a{0.2, 0.3, 0.4}, b{0.4, 0.5, 0.6}, bad{0.2, NaN, 0.4};
  colour(a);
  colour(b);
  EXPECT_NEAR((*colour.y())[1], 0.3 + 0.2 * (0.4 - 0.3), 1e-12);  // element-wise median 0.4
  const auto before = *colour.y();
  colour(bad);
  EXPECT_EQ(*colour.y(), before);
  EXPECT_EQ(colour.recent().size(), 2u);
  EXPECT_THROW(colour(std::vector<double>{1, 2}), std::invalid_argument);
}

TEST(SmoothFilter, EasesInTheValuesDepth) {
  SmoothFilter f(2.0);
  cv::Mat x0 = (cv::Mat_<float>(1, 2) << 0.f, 6.f), x1 = (cv::Mat_<float>(1, 2) << 3.f, 0.f);
  const cv::Mat first = f(x0).clone();
  x0.at<float>(0) = 100.f;  // the filter keeps its own copy
  EXPECT_EQ(first.at<float>(0), 0.f);
  EXPECT_EQ(f.y().at<float>(0), 0.f);
  const cv::Mat& y = f(x1);
  EXPECT_EQ(y.type(), CV_32F);
  EXPECT_FLOAT_EQ(y.at<float>(0), 1.f);
  EXPECT_FLOAT_EQ(y.at<float>(1), 4.f);

  SmoothFilter pass(0.0);
  pass(cv::Mat(1, 1, CV_64F, cv::Scalar(2.0)));
  EXPECT_EQ(pass(cv::Mat(1, 1, CV_64F, cv::Scalar(7.5))).at<double>(0), 7.5);
  EXPECT_THROW(pass(cv::Mat(1, 2, CV_64F, cv::Scalar(1.0))), std::invalid_argument);
}

}  // namespace
}  // namespace lv::feedstamp
