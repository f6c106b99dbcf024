#include <gtest/gtest.h>

#include "engine/picture/logo_letters.hpp"

namespace lv::picture {
namespace {

struct Block {
  int x, y, w, h;
  int value = 255;
};

cv::Mat alpha_of(int rows, int cols, std::initializer_list<Block> blocks) {
  cv::Mat a = cv::Mat::zeros(rows, cols, CV_8U);
  for (const Block& b : blocks) a(cv::Rect(b.x, b.y, b.w, b.h)).setTo(b.value);
  return a;
}

struct FracCase {
  const char* name;
  cv::Mat alpha;
  std::optional<double> want;
};

TEST(LetterFrac, RowsOfLetters) {
  const std::vector<FracCase> cases = {
      {"fully transparent", cv::Mat::zeros(50, 50, CV_8U), std::nullopt},
      {"two letters are no row", alpha_of(60, 100, {{5, 5, 10, 20}, {25, 5, 10, 20}}),
       std::nullopt},
      // 3 blocks 20 high with equal tops beside a bar spanning the whole 100-row height.
      {"bar forms a row of one",
       alpha_of(120, 200, {{5, 10, 10, 20}, {25, 10, 10, 20}, {45, 10, 10, 20}, {80, 10, 8, 100}}),
       0.2},
      // 3 tall (40) letters and 5 short (20) letters: the 5-member row wins.
      {"most populated row",
       alpha_of(100, 300,
                {{5, 0, 10, 40},
                 {20, 0, 10, 40},
                 {35, 0, 10, 40},
                 {5, 60, 10, 20},
                 {20, 60, 10, 20},
                 {35, 60, 10, 20},
                 {50, 60, 10, 20},
                 {65, 60, 10, 20}}),
       20.0 / 80},
      // Two rows of 4 with heights 30 and 24: the smaller height wins the tie.
      {"equal rows take the smaller height",
       alpha_of(100, 300,
                {{5, 0, 10, 30},
                 {20, 0, 10, 30},
                 {35, 0, 10, 30},
                 {50, 0, 10, 30},
                 {5, 50, 10, 24},
                 {20, 50, 10, 24},
                 {35, 50, 10, 24},
                 {50, 50, 10, 24}}),
       24.0 / 74},
      // A 3-pixel speck (below the area floor of 4) does not complete a row of 3.
      {"speck neither seeds nor joins",
       alpha_of(20, 40, {{2, 2, 2, 3}, {8, 2, 2, 3}, {14, 2, 1, 3}}), std::nullopt},
      // Beside a 200-row bar, 5-row parts cannot seed but join the 6-row one's row.
      {"small parts join a row",
       alpha_of(210, 120, {{100, 0, 10, 200}, {5, 0, 6, 6}, {20, 0, 6, 5}, {35, 0, 6, 5}}),
       6.0 / 200},
      {"alpha 128 is transparent",
       alpha_of(40, 100, {{5, 5, 10, 20, 128}, {25, 5, 10, 20, 128}, {45, 5, 10, 20, 128}}),
       std::nullopt},
      {"alpha 129 is opaque",
       alpha_of(40, 100, {{5, 5, 10, 20, 129}, {25, 5, 10, 20, 129}, {45, 5, 10, 20, 129}}), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = letter_frac(c.alpha);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

cv::Mat bgra(const cv::Mat& alpha, cv::Scalar colour = {30, 40, 50}) {
  cv::Mat bgr(alpha.size(), CV_8UC3, colour);
  std::vector<cv::Mat> ch;
  cv::split(bgr, ch);
  ch.push_back(alpha);
  cv::Mat out;
  cv::merge(ch, out);
  return out;
}

TEST(LetterMask, CropsToTheVisibleBoxAndMarksLetters) {
  // Faint rows (alpha 11) above the letters widen the visible box but not the opaque height.
  cv::Mat a = alpha_of(100, 200,
                       {{20, 30, 10, 20},
                        {40, 30, 10, 20},
                        {60, 30, 10, 20},
                        {90, 30, 8, 40},
                        {20, 26, 100, 4, 11}});
  const LogoLetters lm = letter_mask(bgra(a));
  EXPECT_EQ(lm.alpha.size(), cv::Size(100, 44));  // columns 20..119, rows 26..69
  EXPECT_EQ(lm.bgr.size(), cv::Size(100, 44));
  EXPECT_EQ(lm.bgr.type(), CV_8UC3);
  EXPECT_DOUBLE_EQ(lm.aspect, 100.0 / 44);
  ASSERT_TRUE(lm.letter_frac);
  EXPECT_DOUBLE_EQ(*lm.letter_frac, 0.5);  // 20 of the 40 opaque rows
  // Letter height = 0.5 * 44 box rows = 22: the 20-row blocks are within 0.15*22+1, the bar is not.
  ASSERT_FALSE(lm.letters.empty());
  EXPECT_EQ(lm.letters.at<uint8_t>(10, 5), 255);  // inside the first block
  EXPECT_EQ(lm.letters.at<uint8_t>(10, 72), 0);   // the bar
  EXPECT_EQ(cv::countNonZero(lm.letters), 3 * 200);

  const LogoLetters full = letter_mask(bgra(a), /*crop=*/false);
  EXPECT_EQ(full.alpha.size(), a.size());
  EXPECT_EQ(full.letters.size(), a.size());
  EXPECT_DOUBLE_EQ(full.aspect, 100.0 / 44);
  EXPECT_EQ(cv::countNonZero(full.letters), 3 * 200);
}

TEST(LetterMask, PictureKinds) {
  // Opaque 3-channel picture: the whole picture is the box; one solid part has no letters.
  const LogoLetters colour = letter_mask(cv::Mat(30, 90, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_DOUBLE_EQ(colour.aspect, 3.0);
  EXPECT_EQ(cv::countNonZero(colour.alpha), 30 * 90);
  EXPECT_FALSE(colour.letter_frac);
  EXPECT_TRUE(colour.letters.empty());

  const LogoLetters grey = letter_mask(cv::Mat(20, 10, CV_8UC1, cv::Scalar(7)));
  EXPECT_EQ(grey.bgr.type(), CV_8UC3);
  EXPECT_DOUBLE_EQ(grey.aspect, 0.5);

  // Alpha exactly 10 is outside the visible box.
  cv::Mat a = alpha_of(40, 40, {{10, 10, 5, 5}, {0, 0, 40, 2, 10}});
  EXPECT_EQ(letter_mask(bgra(a)).alpha.size(), cv::Size(5, 5));
  EXPECT_THROW(letter_mask(bgra(alpha_of(10, 10, {{0, 0, 10, 10, 10}}))), std::invalid_argument);
}

}  // namespace
}  // namespace lv::picture
