#include "engine/proto/feedstamp/plate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace lv::feedstamp {
namespace {

cv::Mat transparent(int w, int h) {
  return cv::Mat(h, w, CV_8UC4, cv::Scalar(0, 0, 0, 0));
}

// Black (or white) letter-like bars on transparency.
cv::Mat letters(int w, int h, uchar grey) {
  cv::Mat m = transparent(w, h);
  for (int x = 10; x + 8 < w; x += 20)
    cv::rectangle(m, cv::Rect(x, 10, 8, h - 20), cv::Scalar(grey, grey, grey, 255), -1);
  return m;
}

cv::Vec4b at(const cv::Mat& m, int x, int y) {
  return m.at<cv::Vec4b>(y, x);
}

TEST(BuildPlate, SizeAndRoundedCorners) {
  const cv::Mat out = build_plate(cv::Mat(50, 100, CV_8UC4, cv::Scalar(90, 120, 30, 255)), "white");
  ASSERT_EQ(out.cols, 132);
  ASSERT_EQ(out.rows, 82);
  // Radius 18: the top edge is fully covered from x = 18 on, the corner pixel is not.
  EXPECT_EQ(at(out, 66, 0)[3], 255);
  EXPECT_EQ(at(out, 41, 40)[3], 255);
  EXPECT_LT(at(out, 0, 0)[3], 10);
  EXPECT_EQ(at(out, 19, 0)[3], 255);
  EXPECT_LT(at(out, 2, 0)[3], 255);
  // Logo colour inside, plate grey in the margin (alpha 255 over the whole plate).
  EXPECT_EQ(at(out, 16, 16), cv::Vec4b(90, 120, 30, 255));
  EXPECT_EQ(at(out, 8, 40), cv::Vec4b(242, 242, 242, 255));
}

TEST(BuildPlate, CornerTilesMatchTheWholeCanvas) {
  for (const cv::Size s :
       {cv::Size(132, 82), cv::Size(9, 7), cv::Size(301, 1017), cv::Size(40, 40)}) {
    const int R = static_cast<int>(std::nearbyint(0.22 * std::min(s.width, s.height) * 4));
    cv::Mat canvas = cv::Mat::zeros(4 * s.height, 4 * s.width, CV_8U), expect;
    const int W4 = canvas.cols, H4 = canvas.rows;
    cv::rectangle(canvas, {R, 0}, {W4 - 1 - R, H4 - 1}, 255, -1);
    cv::rectangle(canvas, {0, R}, {W4 - 1, H4 - 1 - R}, 255, -1);
    for (const cv::Point c : {cv::Point(R, R), cv::Point(W4 - 1 - R, R), cv::Point(R, H4 - 1 - R),
                              cv::Point(W4 - 1 - R, H4 - 1 - R)})
      cv::circle(canvas, c, R, 255, -1);
    cv::resize(canvas, expect, s, 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(detail::plate_coverage(s.width, s.height), expect, cv::NORM_INF), 0) << s;
  }
}

TEST(BuildPlate, TransparentBorderIsCutAway) {
  const cv::Mat logo = letters(120, 60, 0);
  cv::Mat framed = transparent(200, 130);
  logo.copyTo(framed(cv::Rect(37, 21, 120, 60)));
  framed(cv::Rect(0, 0, 200, 3)).setTo(cv::Scalar(0, 0, 0, 10));  // alpha 10 is cut too
  const cv::Mat before = framed.clone();
  const cv::Mat a = build_plate(logo), b = build_plate(framed);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(framed, before, cv::NORM_INF), 0);  // input untouched
}

TEST(BuildPlate, PlateChoiceAndClashRecolour) {
  struct Case {
    const char* name;
    cv::Mat logo;
    const char* mode;
    uchar plate_grey;
    uchar letter_grey;  // colour of a letter pixel afterwards
  };
  // Dark text in a white badge: on a black plate the text keeps its colour.
  cv::Mat badge(60, 120, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  cv::rectangle(badge, cv::Rect(30, 20, 60, 20), cv::Scalar(0, 0, 0, 255), -1);
  const Case cases[] = {
      {"black letters auto", letters(120, 60, 0), "auto", 242, 0},
      {"white letters auto", letters(120, 60, 255), "auto", 22, 255},
      {"black letters on black", letters(120, 60, 0), "black", 22, 242},
      {"white letters on white", letters(120, 60, 255), "white", 242, 22},
      {"dark text in a badge", badge, "black", 22, 0},
  };
  for (const Case& c : cases) {
    const cv::Mat out = build_plate(c.logo, c.mode);
    const int pad = static_cast<int>(std::nearbyint(0.16 * 120));
    const cv::Rect box = cv::boundingRect([&] {
      cv::Mat a;
      cv::extractChannel(c.logo, a, 3);
      return a > 10;
    }());
    // A margin pixel shows the plate; the first letter's (or text's) middle the letter.
    EXPECT_EQ(at(out, out.cols / 2, 2)[0], c.plate_grey) << c.name;
    const cv::Point letter = std::string(c.name).find("badge") != std::string::npos
                                 ? cv::Point(60, 30)
                                 : cv::Point(14, 30);
    EXPECT_EQ(at(out, letter.x - box.x + pad, letter.y - box.y + pad)[1], c.letter_grey) << c.name;
  }
}

TEST(BuildPlate, SemiTransparentPixelsKeepTheirColour) {
  // Black at alpha 150 on a black plate: blended with the plate, never recoloured.
  cv::Mat logo(40, 40, CV_8UC4, cv::Scalar(0, 0, 0, 150));
  const cv::Mat out = build_plate(logo, "black");
  const cv::Vec4b p = at(out, 26, 26);
  EXPECT_EQ(p[0], static_cast<uchar>(22 * (1 - 150 / 255.0)));
}

TEST(BuildPlate, RefusesWhatItCannotUse) {
  EXPECT_THROW(build_plate(transparent(20, 20)), std::invalid_argument);  // nothing opaque
  EXPECT_THROW(build_plate(cv::Mat(20, 20, CV_8UC3, cv::Scalar(0, 0, 0))), std::invalid_argument);
  EXPECT_THROW(build_plate(letters(60, 40, 0), "grey"), std::invalid_argument);
  EXPECT_THROW(build_plate(cv::Mat(8193, 2, CV_8UC4, cv::Scalar::all(255))), std::invalid_argument);
}

TEST(BuildPlate, WritesAnArtifact) {
  cv::Mat logo = letters(240, 100, 0);
  cv::circle(logo, {200, 50}, 30, cv::Scalar(40, 40, 220, 255), -1);
  const cv::Mat out = build_plate(logo);
  // A red disc on a light plate neither clashes nor blends: every one of its
  // pixels keeps its colour, and nothing else on the plate has it.
  cv::Mat red;
  cv::inRange(out, cv::Scalar(40, 40, 220, 255), cv::Scalar(40, 40, 220, 255), red);
  cv::Mat disc = cv::Mat::zeros(logo.size(), CV_8U);
  cv::circle(disc, {200, 50}, 30, cv::Scalar(255), -1);
  EXPECT_EQ(cv::countNonZero(red), cv::countNonZero(disc));
  EXPECT_EQ(at(out, out.cols / 2, 2), cv::Vec4b(242, 242, 242, 255));
  const std::filesystem::path dir = std::filesystem::path(LV_BINARY_DIR) / "tests" / "artifacts";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "feedstamp_plate.png").string();
  ASSERT_TRUE(cv::imwrite(path, out));
  // The picture a person looks at is the plate itself, alpha included.
  const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC4);
  EXPECT_EQ(cv::norm(back, out, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace lv::feedstamp
