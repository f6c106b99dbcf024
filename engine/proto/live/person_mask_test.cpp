#include "engine/proto/live/person_mask.hpp"

#include <gtest/gtest.h>

namespace lv::live {
namespace {

cv::Mat blank() {
  return cv::Mat::zeros(200, 300, CV_8U);
}

TEST(PersonComponent, SmallOrNoRegionsGiveNothing) {
  EXPECT_FALSE(person_component(blank()));
  cv::Mat m = cv::Mat::zeros(200, 600, CV_8U);
  m(cv::Rect(10, 10, 499, 1)).setTo(1);  // 499 pixels
  m(cv::Rect(10, 50, 1, 150)).setTo(1);
  EXPECT_FALSE(person_component(m));
  m(cv::Rect(50, 100, 20, 25)).setTo(1);  // exactly 500 counts
  EXPECT_EQ(person_component(m), (PersonBox{50, 100, 69, 124}));
}

TEST(PersonComponent, BoxIsInclusive) {
  cv::Mat m = blank();
  m(cv::Rect(5, 7, 10, 60)).setTo(255);
  EXPECT_EQ(person_component(m), (PersonBox{5, 7, 14, 66}));
  // Boolean-like float masks: any non-zero integer part is foreground.
  cv::Mat f;
  m.convertTo(f, CV_32F, 1.0 / 255);
  EXPECT_EQ(person_component(f), (PersonBox{5, 7, 14, 66}));
}

TEST(PersonComponent, ChoosesAmongLargeRegions) {
  cv::Mat m = blank();
  m(cv::Rect(0, 0, 40, 40)).setTo(1);      // 1600, label 1
  m(cv::Rect(200, 0, 30, 30)).setTo(1);    // 900, label 2 (>= 0.35 of 1600)
  m(cv::Rect(100, 150, 25, 25)).setTo(1);  // 625 < 0.35 * 1600 = 560? no: 625 >= 560, kept
  const PersonBox big{0, 0, 39, 39}, mid{200, 0, 229, 29};
  EXPECT_EQ(person_component(m), big);
  // prev overlapping the smaller region clearly: follow it.
  EXPECT_EQ(person_component(m, PersonBox{198, 0, 228, 29}), mid);
  // Every overlap at most 0.1: the largest.
  EXPECT_EQ(person_component(m, PersonBox{280, 180, 299, 199}), big);
  // Overlap of exactly 0.1 is not enough (strictly greater).
  cv::Mat two = blank();
  two(cv::Rect(0, 0, 40, 40)).setTo(1);
  two(cv::Rect(200, 0, 11, 101)).setTo(1);  // 1111 px, box 200..210 x 0..100, corner area 1000
  const PersonBox prev{200, 0, 210, 10};    // inter 100, union 1000 + 100 - 100 = 1000
  EXPECT_DOUBLE_EQ(prev_overlap({200, 0, 210, 100}, prev), 0.1);
  EXPECT_EQ(person_component(two, prev), (PersonBox{0, 0, 39, 39}));
}

TEST(PersonComponent, EqualAreasPreferTheHigherLabelAndOnlyOneLargeIgnoresPrev) {
  cv::Mat m = blank();
  m(cv::Rect(0, 0, 30, 30)).setTo(1);
  m(cv::Rect(100, 100, 30, 30)).setTo(1);
  EXPECT_EQ(person_component(m), (PersonBox{100, 100, 129, 129}));
  cv::Mat one = blank();
  one(cv::Rect(0, 0, 60, 60)).setTo(1);      // 3600
  one(cv::Rect(200, 100, 30, 30)).setTo(1);  // 900 < 0.35 * 3600
  EXPECT_EQ(person_component(one, PersonBox{200, 100, 229, 129}), (PersonBox{0, 0, 59, 59}));
}

TEST(PersonComponent, OneColumnRegionFloorsTheUnion) {
  EXPECT_DOUBLE_EQ(prev_overlap({5, 0, 5, 600}, {5, 0, 5, 600}), 0.0);
  cv::Mat m = cv::Mat::zeros(700, 20, CV_8U);
  m(cv::Rect(5, 0, 1, 600)).setTo(1);
  m(cv::Rect(15, 0, 1, 600)).setTo(1);
  // Both boxes have zero corner area: overlap 0 for each, so the largest (higher label).
  EXPECT_EQ(person_component(m, PersonBox{5, 0, 5, 600}), (PersonBox{15, 0, 15, 599}));
}

TEST(PersonMask, ThresholdsOneMinusBackground) {
  SegProbs p(2, 2, CV_32FC(6), cv::Scalar::all(0));
  const float bg[4] = {0.2f, 0.5f, 0.6f, 0.0f};
  for (int i = 0; i < 4; ++i) p.ptr<float>(i / 2)[(i % 2) * 6] = bg[i];
  const cv::Mat m = person_mask(p, cv::Size(2, 2));
  EXPECT_EQ(m.at<uint8_t>(0, 0), 255);
  EXPECT_EQ(m.at<uint8_t>(0, 1), 0);  // exactly 0.5 is not a person
  EXPECT_EQ(m.at<uint8_t>(1, 0), 0);
  EXPECT_EQ(m.at<uint8_t>(1, 1), 255);
}

}  // namespace
}  // namespace lv::live
