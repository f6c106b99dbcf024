// The heavy stand-in models (the real models' cost for benchmarks) answer as
// the light ones do, through the same sessions the engine runs.
#include <gtest/gtest.h>

#include "engine/proto/live/inference.hpp"
#include "engine/proto/live/pose_model.hpp"
#include "engine/proto/live/seg_model.hpp"
#include "engine/proto/live/testkit.hpp"
#include "support/process.hpp"

namespace lv::live {
namespace {

// Largest difference over all elements, after checking the shapes agree.
double max_diff(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.total() * a.channels(), b.total() * b.channels());
  if (a.total() * a.channels() != b.total() * b.channels()) return 1e9;
  return cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF);
}

TEST(HeavyStandIn, SegmentsTheSceneAsTheLightOne) {
  const testkit::Scene sc = testkit::person_scene(1.0, 8);
  const cv::Mat in = SegModel::preprocess(sc.bgr);
  const auto light = make_session(testkit::standin("standin_seg.onnx"), false, "");
  const auto heavy = make_session(testkit::standin("standin_seg_heavy.onnx"), false, "");
  const std::vector<cv::Mat> a = light->run(in), b = heavy->run(in);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Scores reach a few hundred; the heavy part adds at most 1e-6.
  EXPECT_LT(max_diff(a[0], b[0]), 1e-4);
  const SegProbs pa = SegModel::postprocess(a[0]), pb = SegModel::postprocess(b[0]);
  EXPECT_LT(max_diff(pa, pb), 1e-5);
  // The scene has every class: the comparison is not between empty maps.
  double top = 0;
  cv::minMaxLoc(pa.reshape(1, 1), nullptr, &top);
  EXPECT_GT(top, 0.99);
}

TEST(HeavyStandIn, FindsTheKeypointsAsTheLightOne) {
  const testkit::Scene sc = testkit::person_scene(1.0, 8);
  PoseModel light(testkit::standin("standin_pose.onnx"));
  PoseModel heavy(testkit::standin("standin_pose_heavy.onnx"));
  ASSERT_EQ(heavy.size(), light.size());
  const PoseBox box = {380, 120, 580, 540};
  const auto crop = PoseModel::crop(sc.bgr, box, light.size());
  ASSERT_TRUE(crop);
  const std::vector<cv::Mat> a = light.s().run(crop->blob), b = heavy.s().run(crop->blob);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_LT(max_diff(a[i], b[i]), 1e-5) << "output " << i;

  const auto ka = light(sc.bgr, box), kb = heavy(sc.bgr, box);
  ASSERT_TRUE(ka && kb);
  ASSERT_EQ(ka->pts.size(), kb->pts.size());
  int found = 0;
  for (size_t k = 0; k < ka->pts.size(); ++k) {
    EXPECT_EQ(ka->pts[k], kb->pts[k]) << "keypoint " << k;  // the same bins
    EXPECT_NEAR(ka->score[k], kb->score[k], 1e-5) << "keypoint " << k;
    if (sc.marked[k] && cv::norm(ka->pts[k] - sc.kps[k]) < 3) ++found;
  }
  EXPECT_EQ(found, 13);  // the light model does find the marks
}

// Their cost is counted from the graphs (convolutions and matrix products)
// when the build writes them; this counts the written files again.
TEST(HeavyStandIn, CostsTheRealModelsMultiplyAdds) {
  const auto r =
      process::run({LV_PYTHON, std::string(LV_SOURCE_DIR) + "/tests/fixtures/standin_models.py",
                    "--check", LV_STANDIN_DIR});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("standin_seg_heavy.onnx: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("standin_pose_heavy.onnx: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lv::live
