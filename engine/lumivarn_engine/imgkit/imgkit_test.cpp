#include "engine/lumivarn_engine/imgkit/imgkit.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace lv::imgkit {
namespace {

const char* kGraf = "/usr/share/doc/opencv-doc/examples/data/graf1.png";

cv::Mat graf_gray() {
  cv::Mat img = cv::imread(kGraf, cv::IMREAD_GRAYSCALE);
  if (img.empty()) throw std::runtime_error(std::string("missing ") + kGraf);
  return img;
}

void expect_same_points(const cv::Mat& a, const cv::Mat& b) {
  ASSERT_EQ(a.rows, b.rows);
  if (a.empty()) return;
  ASSERT_EQ(a.type(), CV_32FC2);
  ASSERT_EQ(a.cols, 1);
  for (int i = 0; i < a.rows; ++i) {
    EXPECT_EQ(a.at<cv::Point2f>(i), b.at<cv::Point2f>(i)) << "point " << i;
  }
}

// The cropped search must find exactly the points of the whole-picture search
// with the same mask, wherever the mask lies: inside, against each edge, or
// covering everything (the crop then is the whole picture).
TEST(GoodFeaturesInMask, CroppedSearchEqualsWholeMaskedSearch) {
  const cv::Mat img = graf_gray();
  struct Case {
    const char* name;
    cv::Rect box;
  } cases[] = {
      {"inside", {300, 200, 180, 140}},
      {"near top-left", {5, 8, 150, 120}},
      {"near bottom-right", {img.cols - 160, img.rows - 130, 150, 125}},
      {"whole picture", {0, 0, img.cols, img.rows}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
    // An ellipse, so the bounding box is not the mask itself.
    cv::ellipse(
        mask,
        cv::RotatedRect(cv::Point2f(c.box.x + c.box.width / 2.0f, c.box.y + c.box.height / 2.0f),
                        cv::Size2f(c.box.width, c.box.height), 0),
        255, cv::FILLED);
    for (int block : {3, 7}) {
      cv::Mat cropped = good_features_in_mask(true, img, 200, 0.01, 5, mask, block);
      cv::Mat whole = good_features_in_mask(false, img, 200, 0.01, 5, mask, block);
      ASSERT_GT(whole.rows, 20);
      expect_same_points(cropped, whole);
      // Every point lies inside the mask, in whole-picture coordinates.
      for (int i = 0; i < cropped.rows; ++i) {
        cv::Point2f p = cropped.at<cv::Point2f>(i);
        EXPECT_GT(mask.at<uint8_t>(cv::Point(cvRound(p.x), cvRound(p.y))), 0);
      }
    }
  }
}

TEST(GoodFeaturesInMask, FallsBackToTheWholePicture) {
  const cv::Mat img = graf_gray();
  cv::Mat direct;
  cv::goodFeaturesToTrack(img, direct, 50, 0.01, 10);
  // No mask: the whole picture without a mask.
  expect_same_points(good_features_in_mask(true, img, 50, 0.01, 10, cv::Mat()),
                     direct.reshape(2, direct.total()));
  // A mask without any pixel: nothing found.
  EXPECT_TRUE(
      good_features_in_mask(true, img, 50, 0.01, 10, cv::Mat::zeros(img.size(), CV_8U)).empty());
  // A large block size with a mask, and a float picture.
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
  mask(cv::Rect(100, 100, 200, 200)).setTo(255);
  cv::Mat with_mask;
  cv::goodFeaturesToTrack(img, with_mask, 50, 0.01, 10, mask, 9);
  expect_same_points(good_features_in_mask(true, img, 50, 0.01, 10, mask, 9),
                     with_mask.reshape(2, with_mask.total()));
  cv::Mat fimg;
  img.convertTo(fimg, CV_32F, 1.0 / 255);
  expect_same_points(good_features_in_mask(true, fimg, 50, 0.01, 10, mask),
                     good_features_in_mask(false, fimg, 50, 0.01, 10, mask));
}

TEST(GoodFeaturesInMask, SwitchIsOffOnlyForExactlyZero) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"0", false}, {"", true},
               {"false", true}, {"0 ", true}, {"1", true}};
  for (const Case& c : cases)
    EXPECT_EQ(fast_features_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace lv::imgkit
