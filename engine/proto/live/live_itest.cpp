// One synthetic analysis frame through both stand-in models and every
// routine, the way the engine's analysis and tween stages chain them.
#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/flow_tracker.hpp"
#include "engine/proto/live/gamma.hpp"
#include "engine/proto/live/neckline.hpp"
#include "engine/proto/live/occlusion.hpp"
#include "engine/proto/live/person_mask.hpp"
#include "engine/proto/live/pose_geometry.hpp"
#include "engine/proto/live/pose_model.hpp"
#include "engine/proto/live/sampler.hpp"
#include "engine/proto/live/seg_model.hpp"
#include "engine/proto/live/settings.hpp"
#include "engine/proto/live/similarity.hpp"
#include "engine/proto/live/skin_cut.hpp"
#include "engine/proto/live/testkit.hpp"

namespace lv::live {
namespace {

// Runs a working-width frame through segmentation, person box, pose, shoulder geometry, neckline,
// a print mesh, the cloth map with occlusion taken out, full-size sampling and flow tracking,
// checking each stage's numbers against the scene. LIVE_OCCLUSION is set because OcclusionMask
// resets and returns nothing while that switch is off; LIVE_SKIN_CUT is unset so a value from
// outside cannot change skin_cut.
TEST(LivePipeline, SyntheticFrameThroughEveryRoutine) {
  ::setenv("LIVE_OCCLUSION", "1", 1);
  ::unsetenv("LIVE_SKIN_CUT");
  SegModel seg(testkit::standin("standin_seg.onnx"));
  PoseModel pose(testkit::standin("standin_pose.onnx"));
  GammaView gamma(0.25);
  const testkit::Scene sc = testkit::person_scene(1.0, 8);
  ASSERT_EQ(sc.bgr.cols, WORK_WIDTH);

  // The scene is bright enough: the view leaves it as it is.
  auto [view, probs] = gamma(sc.bgr, seg);
  // Same data pointer: the gamma view handed back the input picture without making a new one.
  EXPECT_EQ(view.data, sc.bgr.data);

  const cv::Mat person = person_mask(probs, view.size());
  const auto box = person_component(person);
  ASSERT_TRUE(box);
  EXPECT_NEAR((*box)[0], 380, 3);
  EXPECT_NEAR((*box)[2], 579, 3);
  EXPECT_NEAR((*box)[1], 115, 3);
  EXPECT_NEAR((*box)[3], 539, 1);

  const auto kp =
      pose(view, {double((*box)[0]), double((*box)[1]), double((*box)[2]), double((*box)[3])});
  ASSERT_TRUE(kp);
  const auto pair = shoulder_pair(kp->pts, kp->score);
  ASSERT_TRUE(pair);
  EXPECT_NEAR((*pair)[0].x, 400, 3);  // keypoint 6 (facing the camera)
  EXPECT_NEAR((*pair)[1].x, 560, 3);
  EXPECT_FALSE(shows_back(kp->pts, kp->score));
  const auto ear = ear_span(kp->pts, kp->score);
  ASSERT_TRUE(ear);
  EXPECT_NEAR(ear->span, 84, 4);
  const auto axes = shoulder_axes(*pair);
  ASSERT_TRUE(axes);
  EXPECT_NEAR(axes->S, 160, 4);
  // The neckline point must sit on the scene's known neckline row and at x 480, midway between the
  // shoulders at 400 and 560.
  const auto neck = torso_quad(probs, kp->pts, kp->score, *pair, view.size());
  ASSERT_TRUE(neck);
  EXPECT_NEAR(neck->y, sc.neckline_y, 6);
  EXPECT_NEAR(neck->x, 480, 4);

  // A print mesh in shoulder axes, placed and moved as the tracker would.
  std::vector<cv::Point2f> ab;
  // MESH_CELLS + 1 points per side, spanning -0.35..0.35 across and 0.2..0.8 down in shoulder
  // units; the 25-row matrix and corner index 24 below mean MESH_CELLS is 4, so index 12 is the
  // centre.
  for (int i = 0; i <= MESH_CELLS; ++i)
    for (int j = 0; j <= MESH_CELLS; ++j)
      ab.emplace_back(-0.35f + 0.7f * j / MESH_CELLS, 0.2f + 0.6f * i / MESH_CELLS);
  const auto pts = from_shoulder_axes(*axes, std::span<const cv::Point2f>(ab));
  const auto back = to_shoulder_axes(*axes, std::span<const cv::Point2f>(pts));
  EXPECT_NEAR(back[24].x, ab[24].x, 1e-5);
  const cv::Mat M = fit_similarity(ab, pts);
  // The square root of the 2x2 determinant is the similarity's scale; since ab is in shoulder
  // widths it must match S, about 160.
  EXPECT_NEAR(std::sqrt(std::abs(cv::determinant(M(cv::Rect(0, 0, 2, 2))))), axes->S, 0.5);
  // drop_scale about the centre point leaves a transform with determinant 1, a pure rotation and
  // shift.
  const cv::Mat R = drop_scale(M, cv::Point2d(pts[12]));
  const auto mesh_pts = live::apply(M, std::span<const cv::Point2f>(ab));
  EXPECT_NEAR(mesh_pts[12].x, pts[12].x, 0.01);
  EXPECT_NEAR(cv::determinant(R(cv::Rect(0, 0, 2, 2))), 1.0, 1e-5);

  // Cloth map: skin cut at the model's size, resized, occlusion taken out.
  const cv::Mat cut = skin_cut(probs);
  cv::Mat cloth;
  cv::resize(cut, cloth, view.size(), 0, 0, cv::INTER_LINEAR);
  EXPECT_GT(cloth.at<float>(450, 480), 0.9f);
  EXPECT_LT(cloth.at<float>(280, 480), 0.1f);  // neck skin
  // Corners in the order top-left, top-right, bottom-right, bottom-left, matching dst_ in
  // OcclusionMask.
  const Quad quad = {pts[0], pts[MESH_CELLS], pts[24], pts[MESH_CELLS * (MESH_CELLS + 1)]};
  // The mesh is 0.6 tall by 0.7 wide in shoulder units, so the canvas keeps that aspect.
  OcclusionMask occ(0.6 / 0.7);
  // The first call only stores the reference picture and returns nothing.
  EXPECT_FALSE(occ(sc.bgr, quad));
  cv::Mat hand = sc.bgr.clone();
  // A filled disc over the chest stands in for a hand; the second call compares it with the stored
  // reference.
  cv::circle(hand, cv::Point(480, 430), 25, cv::Scalar(60, 170, 230), -1);
  auto o = occ(hand, quad);
  ASSERT_TRUE(o);
  EXPECT_GT(o->at<float>(430, 480), 0.5f);
  // Multiplying by 1 - occlusion lowers the cloth value wherever the disc covers it.
  cloth = cloth.mul(1.0f - *o);
  EXPECT_LT(cloth.at<float>(430, 480), 0.5f);

  // Render side: the cloth map read at full size.
  const FrameSampler get = frame_sampler(cloth, FULL_WIDTH, 1080);
  EXPECT_EQ(get().size(), cv::Size(FULL_WIDTH, 1080));
  // The small region around (960, 900) is the full-size place of work pixel (480, 450); element
  // (2, 2) is its centre.
  EXPECT_NEAR(get({958, 898, 962, 902}).at<float>(2, 2), cloth.at<float>(450, 480), 0.05);

  // Tween side: the next camera frame moved by a few pixels.
  cv::Mat tex = sc.bgr.clone();
  // Fixed-seed noise gives the flat scene texture the flow can lock onto.
  cv::RNG rng(3);
  cv::Mat noise(tex.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
  tex += noise;
  cv::Mat key_grey, next_grey, next;
  cv::cvtColor(gamma.view(tex), key_grey, cv::COLOR_BGR2GRAY);
  // The next frame is the textured one shifted by 4 px right and 2 px down, so the carried mesh
  // centre must move by (4, 2).
  cv::warpAffine(tex, next, cv::Mat(cv::Matx23d(1, 0, 4, 0, 1, 2)), tex.size(), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  cv::cvtColor(gamma.view(next), next_grey, cv::COLOR_BGR2GRAY);
  // Wraps the mesh points' memory as a 25x2 float matrix without copying them.
  cv::Mat mesh(25, 2, CV_32F, const_cast<cv::Point2f*>(pts.data()));
  QuadFlowTracker flow;
  auto carried = flow(next_grey, 0.5, key_grey, mesh, cloth);
  ASSERT_TRUE(carried.carried);
  EXPECT_NEAR(carried.mesh.at<float>(12, 0), pts[12].x + 4, 0.5);
  EXPECT_NEAR(carried.mesh.at<float>(12, 1), pts[12].y + 2, 0.5);
  ::unsetenv("LIVE_OCCLUSION");
}

}  // namespace
}  // namespace lv::live
