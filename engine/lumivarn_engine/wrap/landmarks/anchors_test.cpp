#include "engine/lumivarn_engine/wrap/landmarks/anchors.hpp"

#include <gtest/gtest.h>

#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"

namespace lv::landmarks {
namespace {

// Quads: the rectangle (100, 50)..(300, 150) in frames 0..n-1, frame 4 unusable.
pyjson::Value quads(int n) {
  pyjson::Value q = pyjson::Value::object();
  for (int f = 0; f < n; ++f)
    q.set(std::to_string(f),
          f == 4 ? pyjson::Value(nullptr)
                 : testing::quad_json(picture::rect_quad(100.0, 50.0, 200.0, 100.0)));
  return q;
}

// Corner shifts: TL (1, 0), TR (3, 0), BR (3, 2), BL (1, 2) in every frame.
ObjectMotion motion(int n) {
  const CornerMotion m{cv::Point2d(1, 0), {3, 0}, {3, 2}, {1, 2}};
  return ObjectMotion(static_cast<size_t>(n), m);
}

// An anchor at `start` moving by the object's shift at its place plus `extra`
// (x) per frame, tracked in `frames`.
LandmarkEntry anchor(cv::Point2d start, double extra, std::initializer_list<int64_t> frames) {
  LandmarkEntry a{"v", 0, {}};
  cv::Point2d p = start;
  int64_t prev = -1;
  for (int64_t f : frames) {
    if (prev >= 0)
      for (int64_t g = prev; g < f; ++g) {
        const double u = (p.x - 100) / 200, v = (p.y - 50) / 100;
        p += cv::Point2d(1 + 2 * u + extra, 2 * v);  // bilinear mix of the corner shifts
      }
    a.pos.emplace_back(f, p);
    prev = f;
  }
  return a;
}

TEST(RigidAnchors, DropsOnlyAnchorsThatMoveAgainstTheObject) {
  const int n = 16;
  const auto q = quads(n);
  const auto m = motion(n);
  // Pairs 0-1 .. 3-4 and 5-6 .. 12-13 (frame 4 has no usable Quad): 12.
  const std::initializer_list<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const LandmarkEntry still = anchor({150, 80}, 0.0, all);
  const LandmarkEntry outside = anchor({20, 300}, 0.0, all);  // extrapolated beyond the decal
  const LandmarkEntry sliding = anchor({150, 80}, 1.1, all);
  // A gap after 3 and no motion past 15: 1-2, 2-3, 5-6 .. 8-9 = 6 pairs.
  const LandmarkEntry few = anchor({150, 80}, 5.0, {1, 2, 3, 5, 6, 7, 8, 9});
  const std::vector<LandmarkEntry> anchors{still, sliding, outside, few};
  const auto kept = rigid_anchors(q, anchors, &m);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], still);
  EXPECT_EQ(kept[1], outside);
  EXPECT_EQ(kept[2], few) << "too little evidence to drop it";

  const ObjectMotion none;
  EXPECT_EQ(rigid_anchors(q, anchors, &none), anchors);
  EXPECT_EQ(rigid_anchors(q, anchors, nullptr), anchors);
  EXPECT_TRUE(rigid_anchors(q, {}, nullptr).empty());
}

TEST(RigidAnchors, ResidualOfExactlyTheLimitStays) {
  // A still object predicts no shift anywhere, so the residuals are the
  // anchor's own whole-pixel steps.
  const int n = 12;
  CornerMotion zero;
  zero.fill(cv::Point2d(0, 0));
  const ObjectMotion still(static_cast<size_t>(n), zero);
  auto walk = [](double step) {
    LandmarkEntry a{"v", 0, {}};
    for (int64_t f = 0; f < 12; ++f) a.pos.emplace_back(f, cv::Point2d(120 + step * f, 90));
    return a;
  };
  const std::vector<LandmarkEntry> anchors{walk(1.0), walk(1.0 + 1.0 / 1024)};
  const auto kept = rigid_anchors(quads(n), anchors, &still);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], anchors[0]);
  EXPECT_EQ(rigid_anchors(quads(n), anchors, &still, 2.0).size(), 2u);
  EXPECT_EQ(rigid_anchors(quads(n), anchors, &still, 1.0, 11).size(), 2u) << "10 pairs only";
}

TEST(RigidAnchors, PairsThatCannotBeJudged) {
  const int n = 12;
  auto q = quads(n);
  ObjectMotion m = motion(n);
  // Nine usable pairs stay whatever they say; a tenth makes the anchor droppable.
  const LandmarkEntry wild = anchor({150, 80}, 9.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(rigid_anchors(q, std::vector<LandmarkEntry>{wild}, &m).size(), 0u) << "10 pairs";
  m[7].reset();  // no motion for pair 7-8: nine pairs
  EXPECT_EQ(rigid_anchors(q, std::vector<LandmarkEntry>{wild}, &m).size(), 1u);
  m = motion(7);  // motion ends at frame 7: pairs 0-1 .. 5-6 less 4-5 = 5
  EXPECT_EQ(rigid_anchors(q, std::vector<LandmarkEntry>{wild}, &m).size(), 1u);
  m = motion(n);
  q.set("2", testing::quad_json({cv::Point2d(5, 5), {5, 5}, {5, 5}, {5, 5}}));
  EXPECT_EQ(rigid_anchors(q, std::vector<LandmarkEntry>{wild}, &m).size(), 1u)
      << "a degenerate Quad's pair is skipped";
  q.erase("3");
  EXPECT_THROW(rigid_anchors(q, std::vector<LandmarkEntry>{wild}, &m), std::out_of_range);
}

}  // namespace
}  // namespace lv::landmarks
