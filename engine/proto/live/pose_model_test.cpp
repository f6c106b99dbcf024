/*
 * Tests PoseModel against the test ONNX files from testkit. They cover the input size and name
 * read from the file, and construction failing on a symbolic size. They also check the crop's zoom
 * and offsets for tall, wide and zero-width boxes, and its B, G, R normalisation with a black
 * border. decode is checked for its first-peak, half-bin rule, and the packaged network must find
 * the keypoints marked in the synthetic person scene. One model is loaded lazily and shared by
 * every test.
 */
#include "engine/proto/live/pose_model.hpp"

#include <gtest/gtest.h>

#include "engine/proto/live/person_mask.hpp"
#include "engine/proto/live/testkit.hpp"

namespace lv::live {
namespace {

PoseModel& model() {
  // Function-local static: the file is loaded once, on first use, and reused by the later tests.
  static PoseModel m(testkit::standin("standin_pose.onnx"));
  return m;
}

TEST(PoseModel, ReadsTheInputSizeFromTheFile) {
  // cv::Size is (width, height), so the network input is 192 wide and 256 high.
  EXPECT_EQ(model().size(), cv::Size(192, 256));
  EXPECT_EQ(model().name(), "input");
  EXPECT_EQ(model().s().providers(), std::vector<std::string>{"CPUExecutionProvider"});
}

TEST(PoseModel, SymbolicInputSizeFailsConstruction) {
  EXPECT_THROW(PoseModel(testkit::standin("standin_symbolic.onnx")), std::runtime_error);
}

TEST(PoseModel, CropFitsTheBoxToTheNetworkAspect) {
  cv::Mat f(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  struct Case {
    PoseBox box;
    double z;
  } cases[] = {
      {{50, 50, 150, 250}, 192 / 187.5},  // tall: bh kept at 250, bw grows to 187.5
      {{50, 50, 350, 250}, 0.512},        // wide: bw kept at 375, bh grows to 500
      {{50, 50, 50, 250}, 192 / 187.5},   // zero width alone is widened
  };
  for (const auto& c : cases) {
    auto crop = PoseModel::crop(f, c.box, cv::Size(192, 256));
    ASSERT_TRUE(crop);
    EXPECT_NEAR(crop->z, c.z, 1e-9);
    const double cx = (c.box[0] + c.box[2]) / 2, cy = (c.box[1] + c.box[3]) / 2;
    // 96 and 128 are half of 192 and 256: the box centre must land on the network centre.
    EXPECT_NEAR(crop->M(0, 2), 96 - c.z * cx, 1e-4);
    EXPECT_NEAR(crop->M(1, 2), 128 - c.z * cy, 1e-4);
  }
  // Empty in both directions: no result instead of an infinite zoom.
  EXPECT_FALSE(PoseModel::crop(f, {10, 10, 10, 10}, cv::Size(192, 256)));
  EXPECT_FALSE(model()(f, {10, 10, 10, 10}));
  EXPECT_FALSE(PoseModel::crop(f, {0, 0, NAN, 10}, cv::Size(192, 256)));
}

TEST(PoseModel, CropNormalisesInBgrOrder) {
  cv::Mat f(100, 100, CV_8UC3, cv::Scalar(10, 120, 250));
  auto crop = PoseModel::crop(f, {0, 0, 100, 100}, cv::Size(192, 256));
  ASSERT_TRUE(crop);
  const float* b = crop->blob.ptr<float>();
  // The centre pixel is row 128, column 96 of a 192-wide plane. Channel k sits k planes further
  // on.
  const size_t plane = 192 * 256, centre = 128 * 192 + 96;
  EXPECT_NEAR(b[centre], (10 - 123.675f) / 58.395f, 1e-5);
  EXPECT_NEAR(b[plane + centre], (120 - 116.28f) / 57.12f, 1e-5);
  EXPECT_NEAR(b[2 * plane + centre], (250 - 103.53f) / 57.375f, 1e-5);
  // Box 0..100 gives z = 1.536, so network pixel (0, 0) comes from frame x = −12.5, outside the
  // frame. It is black, so it normalises from value 0.
  EXPECT_FLOAT_EQ(b[0], -123.675f / 58.395f);  // black border outside the frame
}

TEST(PoseModel, DecodeTakesTheFirstPeakAtHalfBins) {
  // One batch, two keypoints, 8 x bins and 6 y bins. Keypoint 0 owns x[0..7] and y[0..5].
  const int K = 2, sx[3] = {1, K, 8}, sy[3] = {1, K, 6};
  cv::Mat ox(3, sx, CV_32F, cv::Scalar(0)), oy(3, sy, CV_32F, cv::Scalar(0));
  float* x = ox.ptr<float>();
  float* y = oy.ptr<float>();
  x[5] = 0.8f;
  x[7] = 0.8f;  // a tie: the first wins
  y[3] = 0.4f;
  // keypoint 1 stays all zero: bin 0, the crop's corner
  const cv::Matx23f M(2.f, 0.f, -10.f, 0.f, 2.f, 4.f);
  const PoseKeypoints kp = PoseModel::decode({ox, oy}, M, 2.0);
  ASSERT_EQ(kp.pts.size(), 2u);
  // Peaks at x bin 5 (the first of the tie at 5 and 7) and y bin 3 give (2.5, 1.5). Then ((2.5 +
  // 10)/2, (1.5 − 4)/2) = (6.25, −1.25), with score (0.8 + 0.4)/2 = 0.6.
  EXPECT_FLOAT_EQ(kp.pts[0].x, (2.5f + 10.f) / 2);
  EXPECT_FLOAT_EQ(kp.pts[0].y, (1.5f - 4.f) / 2);
  EXPECT_FLOAT_EQ(kp.score[0], 0.6f);
  EXPECT_FLOAT_EQ(kp.pts[1].x, 5.f);  // -M02 / z
  EXPECT_FLOAT_EQ(kp.pts[1].y, -2.f);
  EXPECT_FLOAT_EQ(kp.score[1], 0.f);
  // Only one output instead of the required two.
  EXPECT_THROW(PoseModel::decode({ox}, M, 2.0), std::runtime_error);
}

TEST(PoseModel, StandInFindsTheMarkedKeypoints) {
  // A person scene with keypoint marks. The box comes from its labels, the same way a live run
  // would find it.
  const testkit::Scene sc = testkit::person_scene(1.0, 8);
  const auto box = person_component(sc.labels);
  ASSERT_TRUE(box);
  const PoseBox pb = {double((*box)[0]), double((*box)[1]), double((*box)[2]), double((*box)[3])};
  const auto kp = model()(sc.bgr, pb);
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->pts.size(), 17u);
  for (int k = 0; k < 17; ++k) {
    if (sc.marked[k]) {
      // Marked keypoints must score at least 0.3 and lie within 3 px of their true place; unmarked
      // ones must score below 0.3.
      EXPECT_GE(kp->score[k], 0.3f) << k;
      EXPECT_NEAR(kp->pts[k].x, sc.kps[k].x, 3.0) << k;
      EXPECT_NEAR(kp->pts[k].y, sc.kps[k].y, 3.0) << k;
    } else {
      EXPECT_LT(kp->score[k], 0.3f) << k;
    }
  }
}

}  // namespace
}  // namespace lv::live
