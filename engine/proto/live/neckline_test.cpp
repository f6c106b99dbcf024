#include "engine/proto/live/neckline.hpp"

#include <gtest/gtest.h>

#include "engine/proto/live/testkit.hpp"

namespace lv::live {
namespace {

// One-hot probabilities of a label picture, at the label picture's size.
SegProbs one_hot(const cv::Mat& labels) {
  SegProbs p(labels.size(), CV_32FC(6), cv::Scalar::all(0));
  for (int y = 0; y < labels.rows; ++y)
    for (int x = 0; x < labels.cols; ++x) p.ptr<float>(y)[x * 6 + labels.at<uint8_t>(y, x)] = 1.f;
  return p;
}

struct Kp {
  std::vector<cv::Point2f> k;
  std::vector<float> s;
};

Kp scene_kps(const testkit::Scene& sc, float head_score) {
  Kp kp{sc.kps, std::vector<float>(17, 0.9f)};
  for (int i : {0, 1, 2, 3, 4}) kp.s[i] = head_score;
  return kp;
}

ShoulderPair pair_of(const testkit::Scene& sc) {
  return {sc.kps[6], sc.kps[5]};
}

TEST(TorsoQuad, FindsTheBottomOfTheCrewNeck) {
  const testkit::Scene sc = testkit::person_scene(1.0, 0);
  const Kp kp = scene_kps(sc, 0.9f);
  auto p = torso_quad(one_hot(sc.labels), kp.k, kp.s, pair_of(sc), sc.bgr.size());
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, 480, 2.5);
  EXPECT_NEAR(p->y, sc.neckline_y, 2.0);
  // Through the squeezed 256 x 256 grid, as the models deliver it.
  cv::Mat small;
  cv::resize(sc.labels, small, cv::Size(256, 256), 0, 0, cv::INTER_NEAREST);
  auto q = torso_quad(one_hot(small), kp.k, kp.s, pair_of(sc), sc.bgr.size());
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->y, sc.neckline_y, 5.0);
}

TEST(TorsoQuad, WithoutHeadPointsSearchesAboveTheShoulders) {
  const testkit::Scene sc = testkit::person_scene(1.0, 0);
  const Kp kp = scene_kps(sc, 0.25f);  // below the threshold: no head point
  auto p = torso_quad(one_hot(sc.labels), kp.k, kp.s, pair_of(sc), sc.bgr.size());
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->y, sc.neckline_y, 2.0);
}

// A hand-made label picture (half resolution = 100 x 60) with cloth starting
// at chosen rows in chosen columns, skin above them.
struct Strip {
  cv::Mat labels = cv::Mat(120, 200, CV_8U, cv::Scalar(0));
  void column(int x2, int row2, bool skin = true) {  // in half-resolution pixels
    labels(cv::Rect(2 * x2, 2 * row2, 2, 120 - 2 * row2)).setTo(kClothes);
    if (skin) labels(cv::Rect(2 * x2, 2 * row2 - 6, 2, 6)).setTo(kFaceSkin);
  }
};

TEST(TorsoQuad, CountsAndKeepsTheLowestEdgePoints) {
  // Shoulders at (40, 60) and (160, 60): S = 120, window columns 39..60 (half
  // scale) around hx = 100, from the head top at y 0.
  const ShoulderPair pair = {cv::Point2f(40, 60), cv::Point2f(160, 60)};
  std::vector<cv::Point2f> k(17, cv::Point2f(100, 0));
  std::vector<float> s(17, 0.9f);
  const cv::Size size(200, 120);
  {
    Strip st;
    for (int x : {45, 47, 49}) st.column(x, 40);
    EXPECT_FALSE(torso_quad(one_hot(st.labels), k, s, pair, size));  // 3 points
    st.column(51, 41);
    auto p = torso_quad(one_hot(st.labels), k, s, pair, size);  // 4 are enough
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->y, 82.0);
    EXPECT_DOUBLE_EQ(p->x, 96.0);  // rows 40 and 41 are both within 1.5 of the lowest
  }
  {
    Strip st;
    st.column(45, 39);
    st.column(47, 40);
    st.column(49, 41);
    st.column(53, 41);
    auto p = torso_quad(one_hot(st.labels), k, s, pair, size);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->y, 82.0);
    EXPECT_DOUBLE_EQ(p->x, 2.0 * (47 + 49 + 53) / 3);  // row 39 dropped
  }
  {
    Strip st;  // no skin above the cloth: no edge points
    for (int x : {45, 47, 49, 51, 53}) st.column(x, 40, false);
    EXPECT_FALSE(torso_quad(one_hot(st.labels), k, s, pair, size));
  }
}

TEST(TorsoQuad, CandidatesAwayFromTheShouldersAreRejected) {
  const ShoulderPair pair = {cv::Point2f(40, 60), cv::Point2f(160, 60)};
  std::vector<float> s(17, 0.9f);
  const cv::Size size(200, 120);
  // Head 0.5 shoulder widths to the side: the window and the point follow it.
  std::vector<cv::Point2f> side(17, cv::Point2f(160, 0));
  Strip st;
  for (int x : {75, 77, 79, 81}) st.column(x, 35);
  EXPECT_FALSE(torso_quad(one_hot(st.labels), side, s, pair, size));
  // Too far below the shoulder line (across >= 0.6).
  std::vector<cv::Point2f> mid(17, cv::Point2f(100, 0));
  Strip low;
  for (int x : {45, 47, 49, 51}) low.column(x, 50);  // y = 100, 40 px = 0.33 S below: accepted
  EXPECT_TRUE(torso_quad(one_hot(low.labels), mid, s, pair, size));
  const ShoulderPair high = {cv::Point2f(40, 20), cv::Point2f(160, 20)};  // 80 px = 0.67 S
  EXPECT_FALSE(torso_quad(one_hot(low.labels), mid, s, high, size));
  // Cloth at half-resolution rows 0..2 never qualifies.
  Strip top;
  for (int x : {45, 47, 49, 51, 53}) top.labels(cv::Rect(2 * x, 0, 2, 120)).setTo(kClothes);
  EXPECT_FALSE(torso_quad(one_hot(top.labels), mid, s, pair, size));
  // Coinciding shoulders: no frame to judge in.
  EXPECT_FALSE(
      torso_quad(one_hot(low.labels), mid, s, {cv::Point2f(5, 5), cv::Point2f(5, 5)}, size));
}

}  // namespace
}  // namespace lv::live
