/*
 * Checks SegModel end to end on one model that all tests share, and checks its preprocess and
 * postprocess halves on hand-made inputs. A labelled scene must come out as its painted classes
 * wherever a grid pixel's source area holds one class. Any frame size must give probabilities
 * summing to one. Extreme scores must stay finite, the input tensor must be RGB on 0..1, and bad
 * frames or paths must throw.
 */
#include "engine/proto/live/seg_model.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/testkit.hpp"

namespace lv::live {
namespace {

// Function-local static, so the model is built once and reused by every test in the process.
SegModel& model() {
  static SegModel m(testkit::standin("standin_seg.onnx"));
  return m;
}

// Turns probabilities into per-pixel labels; on a tie, std::max_element picks the lowest class
// index.
cv::Mat argmax(const SegProbs& p) {
  cv::Mat lab(p.size(), CV_8U);
  const int c = p.channels();
  for (int y = 0; y < p.rows; ++y)
    for (int x = 0; x < p.cols; ++x) {
      // Channels are interleaved, so pixel x of a row starts at float x * c.
      const float* s = p.ptr<float>(y) + x * c;
      lab.at<uint8_t>(y, x) = static_cast<uint8_t>(std::max_element(s, s + c) - s);
    }
  return lab;
}

TEST(SegModel, StandInGivesThePaintedClassesOnTheSqueezedGrid) {
  const testkit::Scene sc = testkit::person_scene(1.0, 0);
  const SegProbs p = model()(sc.bgr);
  ASSERT_EQ(p.rows, 256);
  ASSERT_EQ(p.cols, 256);
  ASSERT_EQ(p.channels(), 6);
  const cv::Mat lab = argmax(p);
  // Pixels whose whole source area is one class must come out as that class.
  int pure = 0, wrong = 0;
  for (int c = 0; c < 6; ++c) {
    cv::Mat one, share;
    // The comparison gives 255 where the label is c, so scaling by 1/255 makes a 0/1 mask.
    cv::Mat(sc.labels == c).convertTo(one, CV_32F, 1.0 / 255);
    // Area resizing gives each grid pixel the share of its source area labelled c; above 0.999
    // means the area is wholly that class.
    cv::resize(one, share, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x)
        if (share.at<float>(y, x) > 0.999f) {
          ++pure;
          wrong += lab.at<uint8_t>(y, x) != c;
          EXPECT_GT(p.ptr<float>(y)[x * 6 + c], 0.99f);
        }
  }
  // More than 90% of the 65536 grid pixels, that is over 58982, must be pure.
  EXPECT_GT(pure, 256 * 256 * 9 / 10);
  EXPECT_EQ(wrong, 0);
}

TEST(SegModel, ProbabilitiesSumToOneForAnyFrame) {
  // A wide frame, a thin odd one and a single pixel, since every frame is squeezed to 256 x 256.
  for (cv::Size sz : {cv::Size(960, 540), cv::Size(31, 200), cv::Size(1, 1)}) {
    cv::Mat black(sz, CV_8UC3, cv::Scalar(0, 0, 0));
    const SegProbs p = model()(black);
    ASSERT_EQ(p.size(), cv::Size(256, 256));
    for (int y = 0; y < 256; y += 17)
      for (int x = 0; x < 256; x += 13) {
        float sum = 0;
        for (int c = 0; c < 6; ++c) sum += p.ptr<float>(y)[x * 6 + c];
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
      }
  }
}

TEST(SegModel, SoftmaxStaysFiniteForHugeScores) {
  const int sz[4] = {1, 2, 1, 3};
  cv::Mat out(4, sz, CV_32F);
  // Pixel one scores 1000, 999, -1000; after subtracting the maximum these become 0, -1, -2000,
  // giving a[0] = 1 / (1 + e^-1). Pixel two is all zeros, giving 1/3 each.
  const float v[6] = {1000.f, 999.f, -1000.f, 0.f, 0.f, 0.f};
  std::copy(v, v + 6, out.ptr<float>());
  const SegProbs p = SegModel::postprocess(out);
  // Shape 1 x 2 x 1 x 3 reads as h = 2, w = 1, so cv::Size(1, 2).
  ASSERT_EQ(p.size(), cv::Size(1, 2));
  const float* a = p.ptr<float>(0);
  EXPECT_NEAR(a[0], 1.0f / (1.0f + std::exp(-1.0f)), 1e-6f);
  EXPECT_NEAR(a[0] + a[1] + a[2], 1.0f, 1e-6f);
  const float* b = p.ptr<float>(1);
  EXPECT_NEAR(b[0], 1.0f / 3, 1e-6f);
}

TEST(SegModel, PreprocessIsRgbOnTheUnitScale) {
  // 51 / 255 = 0.2, so the blob starts 0.2, 0, 1 once blue and red swap.
  cv::Mat px(4, 4, CV_8UC3, cv::Scalar(255, 0, 51));  // B, G, R
  const cv::Mat blob = SegModel::preprocess(px);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(blob.size[1], 256);
  EXPECT_EQ(blob.size[3], 3);
  const float* f = blob.ptr<float>();
  EXPECT_FLOAT_EQ(f[0], 0.2f);  // R first
  EXPECT_FLOAT_EQ(f[1], 0.0f);
  EXPECT_FLOAT_EQ(f[2], 1.0f);
}

TEST(SegModel, BadFramesAreRefused) {
  EXPECT_THROW(model()(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(model()(cv::Mat(10, 10, CV_8UC1)), std::invalid_argument);
  EXPECT_THROW(SegModel("/nonexistent/model.onnx"), std::runtime_error);
}

}  // namespace
}  // namespace lv::live
