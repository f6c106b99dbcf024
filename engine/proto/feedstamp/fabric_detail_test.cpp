#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/proto/feedstamp/feedstamp.hpp"

namespace lv::feedstamp {
namespace {

Quad box_quad(double x0, double y0, double x1, double y1) {
  return {cv::Point2d(x0, y0), cv::Point2d(x1, y0), cv::Point2d(x1, y1), cv::Point2d(x0, y1)};
}

cv::Mat noisy(int w, int h) {
  cv::Mat f(h, w, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(f, cv::RNG::UNIFORM, cv::Scalar::all(60), cv::Scalar::all(200));
  return f;
}

TEST(FabricDetail, BoxSizeClothShareAndSamples) {
  const cv::Mat frame = noisy(200, 120), all = cv::Mat(120, 200, CV_8U, cv::Scalar(255));
  struct Case {
    const char* name;
    Quad q;
    cv::Mat mask;
    bool measured;
  };
  // Half the box (columns) is cloth / one column less than half.
  cv::Mat half = cv::Mat::zeros(120, 200, CV_8U), under = half.clone();
  // Box of quad (50..150) x (20..100) widened by 15 / 12: columns 35..164, rows 8..111.
  half(cv::Rect(35, 0, 65, 120)).setTo(255);
  under(cv::Rect(35, 0, 64, 120)).setTo(255);
  // A 96 x 8 box (no resize) with hole columns every fourth: 25 columns of
  // 8 samples survive the erosion (200); a hole at column 1 leaves 184.
  cv::Mat stripes(120, 200, CV_8U, cv::Scalar(255)), fewer;
  for (int x = 89 + 3; x < 89 + 96; x += 4) stripes.col(x).setTo(0);
  fewer = stripes.clone();
  fewer.col(89 + 1).setTo(0);
  const Case cases[] = {
      {"outside the frame", box_quad(-500, -500, -300, -300), all, false},
      {"7 px wide", box_quad(-3, 20, 6, 100), all, false},
      {"8 px wide", box_quad(-3, 20, 7, 100), all, true},
      {"half cloth", box_quad(50, 20, 150, 100), half, true},
      {"under half cloth", box_quad(50, 20, 150, 100), under, false},
      {"200 samples", box_quad(100, -5, 174, 7), stripes, true},
      {"184 samples", box_quad(100, -5, 174, 7), fewer, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fabric_detail(frame, c.mask, c.q).has_value(), c.measured) << c.name;
}

TEST(FabricDetail, PlainTexturedAndColourPattern) {
  const cv::Mat mask(200, 300, CV_8U, cv::Scalar(255));
  const Quad q = box_quad(60, 40, 240, 160);
  const cv::Mat plain(200, 300, CV_8UC3, cv::Scalar(90, 120, 150));
  EXPECT_NEAR(*fabric_detail(plain, mask, q), 0.0, 1e-6);

  // Equal-lightness colour checks: the colour term alone.
  cv::Mat a(1, 1, CV_32FC3, cv::Scalar(0.2f, 0.5f, 0.6f)), lab;
  cv::cvtColor(a, lab, cv::COLOR_BGR2Lab);
  cv::Mat checks(200, 300, CV_8UC3);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x)
      checks.at<cv::Vec3b>(y, x) =
          ((x / 24 + y / 24) % 2) ? cv::Vec3b(60, 128, 150) : cv::Vec3b(150, 128, 60);
  const double colour = *fabric_detail(checks, mask, q);
  EXPECT_GT(colour, 1.0);

  // Fine grey noise: the texture term.
  const double texture = *fabric_detail(noisy(300, 200), mask, q);
  EXPECT_GT(texture, 0.5);
}

}  // namespace
}  // namespace lv::feedstamp
