/*
 * Tests the colour choice with recolour off, so the chosen logo is the one written to disk. The
 * tests cover the 4000-row thinning with its kept ends, the crop to the opaque box, and the strict
 * Delta E 20 cut. They also cover clipping and the cases that give none. pick() runs the choice on
 * a flat grey frame that is wholly person. lab_of's 8-bit OpenCV conversion supplies the values
 * that the sample rows must match exactly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/feedstamp/feedstamp.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::feedstamp {
namespace {

// Recolour is off, so pick_recolour keeps this logo as the working one. The PNG round-trip keeps
// the 8-bit BGRA values unchanged.
PrintRenderer renderer_for(const cv::Mat& logo) {
  const auto dir = lv::testing::fresh_test_dir("feedstamp_colour");
  cv::imwrite((dir / "logo.png").string(), logo);
  return PrintRenderer((dir / "logo.png").string(), false);
}

const Quad kQuad = {cv::Point2d(10, 10), cv::Point2d(50, 10), cv::Point2d(50, 40),
                    cv::Point2d(10, 40)};

// With recolour off, the frame's content and the quad do not affect the result.
void pick(PrintRenderer& r) {
  r.pick_recolour(cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(90)),
                  cv::Mat(60, 80, CV_8UC1, cv::Scalar(255)), kQuad);
}

// Floats of the 8-bit Lab conversion, on the same scale as logo_lab_'s rows.
cv::Vec3f lab_of(cv::Vec3b bgr) {
  cv::Mat px(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), lab;
  cv::cvtColor(px, lab, cv::COLOR_BGR2Lab);
  const cv::Vec3b l = lab.at<cv::Vec3b>(0, 0);
  return {float(l[0]), float(l[1]), float(l[2])};
}

TEST(ColourChoice, SampleKeepsFirstAndLastOfManyColours) {
  // 100 x 100 solid pixels, each its own colour, on a transparent border.
  cv::Mat logo(104, 104, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // The 10000 distinct solid pixels exceed the 4000 cap. The first sample is then pixel (2,2) and
  // the last is (101,101).
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x)
      logo.at<cv::Vec4b>(y + 2, x + 2) =
          cv::Vec4b(uchar(x * 2), uchar(y * 2), uchar((x + y) % 256), 255);
  PrintRenderer r = renderer_for(logo);
  pick(r);
  ASSERT_EQ(r.logo_lab().rows, 4000);
  const cv::Vec4b first = logo.at<cv::Vec4b>(2, 2), last = logo.at<cv::Vec4b>(101, 101);
  EXPECT_EQ(cv::Vec3f(r.logo_lab().ptr<float>(0)), lab_of({first[0], first[1], first[2]}));
  EXPECT_EQ(cv::Vec3f(r.logo_lab().ptr<float>(3999)), lab_of({last[0], last[1], last[2]}));
  // The working logo is the opaque box as floats.
  EXPECT_EQ(r.logo().size(), cv::Size(100, 100));
  EXPECT_EQ(r.logo().type(), CV_32FC4);
  EXPECT_FLOAT_EQ(r.logo().at<cv::Vec4f>(99, 99)[0], last[0] / 255.0f);

  // Few colours: all kept.
  PrintRenderer small = renderer_for(cv::Mat(30, 40, CV_8UC4, cv::Scalar(1, 2, 3, 255)));
  pick(small);
  // 30 x 40 = 1200 solid pixels, which is under the cap.
  EXPECT_EQ(small.logo_lab().rows, 1200);
}

TEST(ColourChoice, ClashShare) {
  // Lab (5, 136, 111) against (5, 136, 131): a difference of exactly 20.
  const cv::Vec3b logo_colour(33, 0, 9), fabric(0, 0, 24);
  // The two colours differ only in b, by exactly 20, which lies on the boundary.
  ASSERT_EQ(lab_of(fabric) - lab_of(logo_colour), cv::Vec3f(0, 0, 20));
  PrintRenderer r = renderer_for(cv::Mat(20, 20, CV_8UC4, cv::Scalar(33, 0, 9, 255)));
  pick(r);
  auto share = [&](std::vector<double> bgr) { return r.colour_clash(bgr); };
  // Scaling back gives c + 0.5, which truncates to c.
  auto frac = [](cv::Vec3b c) {  // 8-bit level as 0..1 that converts back exactly
    return std::vector<double>{(c[0] + 0.5) / 255, (c[1] + 0.5) / 255, (c[2] + 0.5) / 255};
  };
  EXPECT_EQ(share(frac(logo_colour)), 1.0);
  // A distance of exactly 20 fails the strict < 20 test, so the share is 0.
  EXPECT_EQ(share(frac(fabric)), 0.0);
  EXPECT_EQ(share({std::nan(""), 0.1, 0.1}), std::nullopt);
  EXPECT_EQ(r.colour_clash(std::nullopt), std::nullopt);
  // After clipping, -4 and -1 become 0 and 2 becomes 255, the same pixel as (0, 0, 1).
  EXPECT_EQ(share({-4.0, -1.0, 2.0}), share({0.0, 0.0, 1.0}));  // clipped first

  PrintRenderer white = renderer_for(cv::Mat(20, 20, CV_8UC4, cv::Scalar::all(255)));
  pick(white);
  // Black against white differs by 100 in L*, far beyond 20.
  EXPECT_EQ(white.colour_clash(std::vector<double>{0, 0, 0}), 0.0);

  // Only semi-transparent pixels: a working logo, but no colours to compare.
  PrintRenderer faint = renderer_for(cv::Mat(20, 20, CV_8UC4, cv::Scalar(9, 9, 9, 150)));
  // Alpha 150 is above the opaque threshold of 10 but not above the solid threshold of 200.
  pick(faint);
  EXPECT_FALSE(faint.logo().empty());
  EXPECT_TRUE(faint.logo_lab().empty());
  EXPECT_EQ(faint.colour_clash(std::vector<double>{0.5, 0.5, 0.5}), std::nullopt);
}

TEST(ColourChoice, FabricLightness) {
  // Mid grey 0.5 gives L* of about 53.39.
  EXPECT_NEAR(detail::lightness_of({0.5, 0.5, 0.5}), 53.39, 0.01);
  EXPECT_NEAR(detail::lightness_of({2.0, 7.0, 1.0}), 100.0, 1e-3);  // clipped to white
}

}  // namespace
}  // namespace lv::feedstamp
