/*
 * Exercises ShirtTracker through its public calls and through state_for_tests, which hands back
 * the tracker's mutable state so cases can preset histories, notches and counters before a call
 * and read them after. Small helpers build shoulder axes with the shoulder line along x and the
 * normal pointing down, flat grey frames, full or empty cloth maps, seeded noise textures and
 * translated copies of them. The Placed fixture commits a print in a single step, and later cases
 * start from it to drive the recentring, pose, fabric, size-control and reset paths.
 */
#include "engine/proto/live/shirt_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <opencv2/imgproc.hpp>

namespace lv::live {
namespace {

// Returns a reference, so writes through it change the tracker under test.
TrackerState& st(ShirtTracker& t) {
  return t.state_for_tests();
}

// Origin at (cx, cy), shoulder line along +x, normal along +y (down the picture), width S in
// pixels.
ShoulderAxes ax(double cx, double cy, double S) {
  ShoulderAxes a;
  a.o = cv::Point2f(static_cast<float>(cx), static_cast<float>(cy));
  a.u = {1, 0};
  a.n = {0, 1};
  a.S = S;
  return a;
}

// Uniform 128 grey: a frame with no texture at all.
cv::Mat grey(int w = 960, int h = 540) {
  return cv::Mat(h, w, CV_8U, cv::Scalar(128));
}
// A float cloth map of constant value v: 1 covers the whole frame with cloth, 0 leaves none.
cv::Mat cloth_of(int w = 960, int h = 540, float v = 1.0f) {
  return cv::Mat(h, w, CV_32F, cv::Scalar(v));
}

// A textured picture (smoothed noise) for the fabric paths.
cv::Mat texture(int w, int h, uint64_t seed) {
  cv::Mat n(h, w, CV_32F);
  cv::RNG rng(seed);
  rng.fill(n, cv::RNG::NORMAL, 128, 40);
  // The blur spreads each noise value over its neighbours; convertTo then rounds and saturates
  // into 0..255.
  cv::GaussianBlur(n, n, cv::Size(0, 0), 1.5);
  cv::Mat g;
  n.convertTo(g, CV_8U);
  return g;
}

cv::Mat shifted(const cv::Mat& g, double dx, double dy) {
  cv::Mat out;
  const cv::Matx23d M(1, 0, dx, 0, 1, dy);
  // BORDER_REFLECT fills the strip uncovered by the shift with mirrored pixels rather than a
  // constant edge.
  cv::warpAffine(g, out, M, g.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

// Nodes run row by row over a 5×5 grid: column i % 5, row i / 5, so node 0 is top-left, 4
// top-right, 20 bottom-left, 24 bottom-right and 12 the centre; rect_mesh(10, 20, 100, 50) puts
// node 24 at (110, 70).
PrintMesh rect_mesh(double x0, double y0, double w, double h) {
  PrintMesh m{};
  for (int i = 0; i < MESH_NODES; ++i)
    m[i] = {static_cast<float>(x0 + w * (i % 5) / 4.0), static_cast<float>(y0 + h * (i / 5) / 4.0)};
  return m;
}

Settings no_fabric() {
  Settings s;
  s.fabric = false;
  return s;
}

TEST(ShirtTracker, NewTracker) {
  ShirtTracker t(0.5, Settings{});
  EXPECT_FALSE(st(t).mesh);
  EXPECT_FALSE(st(t).rest);
  EXPECT_EQ(st(t).facing, 1.0);
  EXPECT_EQ(st(t).vis, 1.0);
  EXPECT_EQ(st(t).stats.pose_steps, 0);
  EXPECT_EQ(st(t).stats.fabric_steps, 0);
  EXPECT_TRUE(st(t).stats.pts.empty());
  EXPECT_TRUE(st(t).track_pts.empty());
  EXPECT_TRUE(st(t).track_uv.empty());
  EXPECT_EQ(st(t).b_front, 1.85);
  // unit_grid uses the same node order over the unit square, so node 4 sits at (1, 0) and node 20
  // at (0, 1).
  EXPECT_EQ(t.unit_grid[4], cv::Point2d(1, 0));
  EXPECT_EQ(t.unit_grid[20], cv::Point2d(0, 1));
  const auto s = t.snapshot();
  EXPECT_FALSE(s->mesh);
  EXPECT_FALSE(s->reason);
}

TEST(ShirtTracker, MotionHistoryAndFarTest) {
  ShirtTracker t(0.5, no_fabric());
  const cv::Mat g = grey(), c = cloth_of(960, 540, 0.f);
  t.step(g, c, nullptr, ax(400, 300, 100));
  EXPECT_TRUE(st(t).motion_hist.empty());
  // The origin moved (3, 4), 5 px, at width 100, which gives 0.05 widths.
  t.step(g, c, nullptr, ax(403, 304, 100));
  ASSERT_EQ(st(t).motion_hist.size(), 1u);
  EXPECT_NEAR(st(t).motion_hist[0], 0.05, 1e-7);
  // Fifteen more steps fill the history to its cap; the oldest entries drop, so entry 0 is now
  // step 3's.
  for (int i = 3; i <= 17; ++i) t.step(g, c, nullptr, ax(400 + i, 300, 100));
  ASSERT_EQ(st(t).motion_hist.size(), 15u);
  EXPECT_NEAR(st(t).motion_hist[0], 0.04, 1e-7);  // step 3's entry: (403, 304) -> (403, 300)
  // A frame without axes measures nothing and keeps far.
  t.step(g, c, nullptr, std::nullopt);
  EXPECT_EQ(st(t).motion_hist.size(), 15u);

  struct Case {
    double S;
    bool far;
  };
  // Only the width differs: on this 960-wide frame the far flag switches between S = 115 and S =
  // 116.
  for (const Case k : {Case{115, true}, Case{116, false}}) {
    ShirtTracker u(0.5, no_fabric());
    u.step(g, c, nullptr, ax(480, 300, k.S));
    EXPECT_EQ(st(u).far.value_or(false), k.far) << k.S;
  }
}

TEST(ShirtTracker, FarFadeOutAndIn) {
  ShirtTracker t(0.5, no_fabric());
  const cv::Mat g = grey(), c = cloth_of(960, 540, 0.f);
  // Far frames lower far_vis by 0.15 per step down to 0, and near frames raise it by 0.15 up to 1.
  const double out[] = {0.85, 0.70, 0.55, 0.40, 0.25, 0.10, 0.0};
  for (double want : out) {
    t.step(g, c, nullptr, ax(480, 300, 100));
    EXPECT_NEAR(*st(t).far_vis, want, 1e-12);
    EXPECT_NEAR(st(t).vis, want * st(t).turn_vis, 1e-12);
  }
  EXPECT_EQ(st(t).reason, "far");
  const double in[] = {0.15, 0.30, 0.45, 0.60, 0.75, 0.90, 1.0};
  for (double want : in) {
    t.step(g, c, nullptr, ax(480, 300, 200));
    EXPECT_NEAR(*st(t).far_vis, want, 1e-12);
  }
  // Without axes, a far flag left by the last step keeps fading the print.
  t.step(g, c, nullptr, ax(480, 300, 100));
  t.step(g, c, nullptr, std::nullopt);
  EXPECT_NEAR(*st(t).far_vis, 0.7, 1e-12);
}

TEST(ShirtTracker, QuadStart) {
  ShirtTracker t(2.0, no_fabric());
  // The quad's corners become nodes 0, 4, 24 and 20, so the centre node lands at the quad's middle
  // (150, 200).
  t.init_quad = Quad{cv::Point2f(100, 100), {200, 100}, {200, 300}, {100, 300}};
  const cv::Mat g = grey(), c = cloth_of();
  EXPECT_FALSE(t.step(g, c, nullptr, std::nullopt));
  EXPECT_EQ(st(t).reason, "no_person");
  const auto m = t.step(g, c, nullptr, ax(150, 50, 120));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], cv::Point2f(100, 100));
  EXPECT_EQ((*m)[4], cv::Point2f(200, 100));
  EXPECT_EQ((*m)[24], cv::Point2f(200, 300));
  EXPECT_EQ((*m)[20], cv::Point2f(100, 300));
  EXPECT_NEAR((*m)[12].x, 150, 1e-4);
  EXPECT_NEAR((*m)[12].y, 200, 1e-4);
  EXPECT_EQ(pyjson::dumps(*st(t).stats.place), R"({"from": "init quad"})");
  EXPECT_EQ(st(t).wait_frames.value_or(0), 0);  // a frame without axes does not count
  EXPECT_EQ(st(t).reason, "no_person");
  // The returned array is a copy.
  PrintMesh copy = *m;
  copy[0].x = -5;
  EXPECT_EQ((*st(t).mesh)[0].x, 100);
}

TEST(ShirtTracker, WaitingReasons) {
  struct Case {
    bool axes, back, far, ready_turn;
    const char* reason;
  };
  // The rows check precedence: missing axes outrank back, back outranks far, and far outranks a
  // turned history whose last value is 0.87.
  const Case cases[] = {
      {false, true, true, true, "no_person"},
      {true, true, true, true, "back"},
      {true, false, true, true, "far"},
      {true, false, false, false, "turned"},
  };
  const cv::Mat g = grey(), empty = cloth_of(960, 540, 0.f);
  for (const Case& k : cases) {
    ShirtTracker t(0.5, no_fabric());
    if (!k.ready_turn) st(t).turn_hist = {0.9, 0.95, 0.87};
    st(t).back = k.back;
    const auto a = ax(480, 200, k.far ? 100 : 200);
    // For the no-axes row, a first step with axes sets far, so the row shows that missing axes
    // still win.
    if (!k.axes) t.step(g, empty, nullptr, a);  // sets far when wanted
    const auto m = t.step(g, empty, nullptr, k.axes ? std::optional(a) : std::nullopt);
    EXPECT_FALSE(m);
    EXPECT_EQ(st(t).reason, k.reason);
  }
  // A ready frame without any cloth: "looking"; a waiting step keeps only prev_gray.
  ShirtTracker t(0.5, Settings{});
  st(t).turn_hist = {1, 1};
  const cv::Mat g2 = grey();
  t.step(g2, empty, nullptr, ax(480, 200, 200), std::nullopt, cv::Point2d(480, 220));
  EXPECT_EQ(st(t).reason, "looking");
  EXPECT_TRUE(st(t).prev_cloth.empty());
  EXPECT_FALSE(st(t).prev_axes);
  EXPECT_FALSE(st(t).prev_gray.empty());
}

TEST(ShirtTracker, CanonicalMeshAndHomography) {
  ShirtTracker t(1.0, Settings{});
  // Centred on the origin with width equal to the scale and height scale × aspect: aspect 2.0 puts
  // node 24 at (0.5, 1.0), and scale 0 collapses every node onto the origin.
  const RestMesh m = t.canonical_mesh(1);
  EXPECT_EQ(m[0], cv::Point2f(-0.5f, -0.5f));
  EXPECT_EQ(m[4], cv::Point2f(0.5f, -0.5f));
  EXPECT_EQ(m[24], cv::Point2f(0.5f, 0.5f));
  EXPECT_EQ(m[20], cv::Point2f(-0.5f, 0.5f));
  EXPECT_EQ(m[12], cv::Point2f(0, 0));
  ShirtTracker t2(2.0, Settings{});
  EXPECT_EQ(t2.canonical_mesh(1)[24], cv::Point2f(0.5f, 1.0f));
  for (const auto& p : t.canonical_mesh(0)) EXPECT_EQ(p, cv::Point2f(0, 0));

  // mesh_homography maps the unit square onto the mesh corners; for an axis-aligned rectangle that
  // is a scale (w, h) plus the offset (x0, y0).
  const cv::Matx33d H = ShirtTracker::mesh_homography(rect_mesh(10, 20, 100, 50));
  const cv::Matx33d want(100, 0, 10, 0, 50, 20, 0, 0, 1);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(H.val[i], want.val[i], 1e-9);
}

TEST(ShirtTracker, ShoulderSmoothing) {
  struct Case {
    int64_t s_median;
    std::vector<double> widths, want;
  };
  // s_median 3 takes the median of the last three widths, averaging the middle pair while two are
  // held: 100, (100 + 200) / 2 = 150, 110, then median(200, 110, 300) = 200. s_median 1 passes
  // widths through; s_median 0 blends in 0.3 of each new width: 100 + 0.3·100 = 130, then 130 +
  // 0.3·70 = 151.
  const Case cases[] = {
      {3, {100, 200, 110, 300}, {100, 150, 110, 200}},
      {1, {100, 200, 110}, {100, 200, 110}},
      {0, {100, 200, 200}, {100, 130, 151}},
  };
  for (const Case& k : cases) {
    Settings s;
    s.s_median = k.s_median;
    ShirtTracker t(0.5, s);
    for (size_t i = 0; i < k.widths.size(); ++i)
      EXPECT_NEAR(t.smooth_axes(ax(100, 100, k.widths[i])).S, k.want[i], 1e-9) << k.s_median;
  }
  // The normal follows the smoothed direction and points down the picture.
  struct Dir {
    cv::Point2f d, n;
  };
  // Expected normals are u turned a quarter turn, (−u.y, u.x), flipped when that points up: u =
  // (−1, 0) turns to (0, −1) and flips to (0, 1).
  for (const Dir k :
       {Dir{{0, 1}, {-1, 0}}, Dir{{0, -1}, {1, 0}}, Dir{{1, 0}, {0, 1}}, Dir{{-1, 0}, {0, 1}}}) {
    ShirtTracker t(0.5, Settings{});
    ShoulderAxes a = ax(0, 0, 100);
    a.u = k.d;
    a.n = {0, -1};  // ignored after the first call
    t.smooth_axes(a);
    const ShoulderAxes r = t.smooth_axes(a);
    EXPECT_NEAR(r.n.x, k.n.x, 1e-6);
    EXPECT_NEAR(r.n.y, k.n.y, 1e-6);
  }
}

TEST(ShirtTracker, MeshSanity) {
  auto quad = [](std::array<cv::Point2f, 4> c) {
    PrintMesh m = rect_mesh(0, 0, 10, 10);
    m[0] = c[0], m[4] = c[1], m[24] = c[2], m[20] = c[3];
    return m;
  };
  auto rect = [&](float w, float h) { return quad({{{0, 0}, {w, 0}, {w, h}, {0, h}}}); };
  const float nan = NAN, inf = INFINITY;
  struct Case {
    double aspect;
    PrintMesh m;
    bool ok;
  };
  PrintMesh inner_nan = rect(100, 100);
  inner_nan[12].x = nan;
  // With aspect 0.75 an 8×6 rectangle passes and shrinking either side by 0.01 fails; with aspect
  // 1 a 3:1 side ratio fails either way while 299:100 passes. Corners must be finite but a NaN
  // centre node passes; a mirrored quad passes, while crossed, collinear or point-edged corners
  // fail.
  const Case cases[] = {
      {0.75, rect(8, 6), true},
      {0.75, rect(7.99f, 6), false},
      {0.75, rect(8, 5.99f), false},
      {1, rect(100, 300), false},
      {1, rect(100, 299), true},
      {1, rect(300, 100), false},
      {1, rect(299, 100), true},
      {1, quad({{{nan, 0}, {100, 0}, {100, 100}, {0, 100}}}), false},
      {1, quad({{{0, 0}, {100, inf}, {100, 100}, {0, 100}}}), false},
      {1, inner_nan, true},
      {1, quad({{{100, 0}, {0, 0}, {0, 100}, {100, 100}}}), true},   // mirrored
      {1, quad({{{0, 0}, {100, 0}, {0, 100}, {100, 100}}}), false},  // bow-tie
      {1, quad({{{0, 0}, {50, 0}, {100, 0}, {0, 100}}}), false},     // collinear
      {1, quad({{{10, 0}, {10, 0}, {20, 20}, {0, 20}}}), false},     // edge shrunk to a point
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ShirtTracker t(cases[i].aspect, Settings{});
    EXPECT_EQ(t.mesh_ok(cases[i].m), cases[i].ok) << "case " << i;
  }
}

TEST(ShirtTracker, TurnWeightNecklineAxesTurnedRest) {
  Settings off;
  off.turn = false;
  struct Case {
    bool turn;
    double facing, weight;
  };
  // In these rows turn_weight is facing / 0.85 up to 1 (0.425 gives 0.5), and 1 whenever the turn
  // knob is off.
  for (const Case k : {Case{true, 0.425, 0.5}, Case{true, 0.85, 1.0}, Case{false, 0.3, 1.0}}) {
    Settings s;
    s.turn = k.turn;
    ShirtTracker t(0.5, s);
    st(t).facing = k.facing;
    EXPECT_DOUBLE_EQ(t.turn_weight(), k.weight);
  }
  ShirtTracker t(0.5, Settings{});
  const auto a = ax(100, 100, 100);
  st(t).facing = 0.3;
  EXPECT_EQ(t.neckline_axes(a)->o, a.o);  // no notch yet: unchanged
  EXPECT_EQ(t.neckline_axes(a)->S, 100);
  // The notch is in shoulder-width units: (0.1, 0.2) at S = 100 moves the origin by (10, 20).
  st(t).notch = cv::Point2f(0.1f, 0.2f);
  st(t).facing = 1.0;
  auto n = t.neckline_axes(a);
  EXPECT_NEAR(n->o.x, 110, 1e-4);
  EXPECT_NEAR(n->o.y, 120, 1e-4);
  EXPECT_EQ(n->S, 100);
  st(t).facing = 0.17;  // weight 0.2, floored at 0.3
  EXPECT_NEAR(t.neckline_axes(a)->S, 100 / 0.3, 1e-9);

  RestMesh r = t.canonical_mesh(1.0);
  // Just below 0.85 the rest comes back unchanged; at 0.425 the top edge narrows from 1 to 0.5
  // while heights stay.
  st(t).facing = 0.8495;
  EXPECT_EQ(t.turned_rest(r), r);
  st(t).facing = 0.425;
  const RestMesh k = t.turned_rest(r);
  EXPECT_NEAR(k[4].x - k[0].x, 0.5, 1e-6);
  EXPECT_EQ(k[24].y, r[24].y);
}

TEST(ShirtTracker, FacingEstimate) {
  ShirtTracker t(0.5, Settings{});
  // Without axes no cue is measured and last_f stays empty.
  t.estimate_facing(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(st(t).last_f);
  // Neckline on the normal: q = 1; 0.2 widths aside: 0.7071.
  t.estimate_facing(ax(100, 100, 100), std::nullopt, cv::Point2d(100, 120));
  EXPECT_DOUBLE_EQ(*(*st(t).last_f)[1], 1.0);
  ShirtTracker t2(0.5, Settings{});
  // The neckline is 0.2 widths off the normal: 1 / sqrt(1 + 25·0.04) = 0.7071.
  t2.estimate_facing(ax(100, 100, 100), std::nullopt, cv::Point2d(80, 120));
  EXPECT_NEAR(*(*st(t2).last_f)[1], 0.70710678, 1e-6);

  // Ear measure: 150 / (1.85 * 100) and capped at 1.
  struct Ear {
    double S, span, balance, r;
    bool width_set;
  };
  // A span of 3 is refused, and so is S / span above 2.6: 260 over 100 passes, 261 does not.
  for (const Ear k :
       {Ear{150, 100, 1, 150 / 185.0, true}, Ear{200, 100, 1, 1.0, true},
        Ear{150, 3, 1, NAN, false}, Ear{260, 100, 1, 1.0, true}, Ear{261, 100, 1, NAN, false}}) {
    ShirtTracker u(0.5, Settings{});
    u.estimate_facing(ax(100, 100, k.S), EarSpan{k.span, k.balance});
    EXPECT_EQ(st(u).front_width.has_value(), k.width_set) << k.S << " " << k.span;
    if (k.width_set) {
      EXPECT_NEAR(*(*st(u).last_f)[0], k.r, 1e-12);
    }
  }
  ShirtTracker b1(0.5, Settings{}), b2(0.5, Settings{});
  b1.estimate_facing(ax(100, 100, 150), EarSpan{100, 0.9});
  b2.estimate_facing(ax(100, 100, 150), EarSpan{100, 0.89});
  // An ear balance of 0.9 adds the ratio to front_ratios and 0.89 does not, though front_width is
  // still set.
  EXPECT_EQ(st(b1).front_ratios.size(), 1u);
  EXPECT_TRUE(st(b2).front_ratios.empty());
  EXPECT_TRUE(st(b2).front_width);

  // b_front from the 75th percentile of 15 ratios, within 1.5..2.4 and at least the knob.
  struct Ratios {
    std::vector<double> r;
    double b_front;
  };
  std::vector<double> ramp;
  // Ramp 1.60..2.30 in 0.05 steps: the 75th percentile sits at index 10.5, so 1.60 + 0.05·10.5 =
  // 2.125. All 1.6 lifts to the 1.85 knob, all 2.55 caps at 2.4, and 14 ratios leave b_front at
  // its default.
  for (int i = 0; i < 15; ++i) ramp.push_back(1.60 + 0.05 * i);
  for (const auto& k :
       {Ratios{ramp, 2.125}, Ratios{std::vector<double>(15, 1.6), 1.85},
        Ratios{std::vector<double>(15, 2.55), 2.4}, Ratios{std::vector<double>(14, 2.3), 1.85}}) {
    ShirtTracker u(0.5, Settings{});
    for (double r : k.r) u.estimate_facing(ax(100, 100, 100 * r), EarSpan{100, 1});
    EXPECT_NEAR(st(u).b_front, k.b_front, 1e-9);
  }

  // Back frames: facing 0.6, 0.36, 0.216; turn_vis 1, 0.00725, 0.
  ShirtTracker bk(0.5, Settings{});
  st(bk).back = true;
  // Each back frame multiplies facing by 0.6, starting from 1.
  const double facing[] = {0.6, 0.36, 0.216}, vis[] = {1.0, 0.00725, 0.0};
  for (int i = 0; i < 3; ++i) {
    bk.estimate_facing(ax(100, 100, 100), EarSpan{50, 1}, cv::Point2d(100, 110));
    EXPECT_NEAR(st(bk).facing, facing[i], 1e-12);
    EXPECT_NEAR(st(bk).turn_vis, vis[i], 1e-9);
  }
  // A median of two entries.
  ShirtTracker md(0.5, Settings{});
  st(md).turn_hist = {1.0};
  // An offset of 0.3464 widths gives q = 1 / sqrt(1 + 25·0.12) = 0.5; the median of {1.0, 0.5} is
  // 0.75, and one 0.4 step from facing 1 gives 0.9.
  md.estimate_facing(ax(100, 100, 100), std::nullopt, cv::Point2d(100 + 100 * 0.34641016, 110));
  EXPECT_NEAR(st(md).facing, 1.0 + 0.4 * (0.75 - 1.0), 1e-6);
}

TEST(ShirtTracker, TurnVisTable) {
  struct Case {
    double facing, vis;
  };
  // turn_vis follows a smoothstep between facing 0.35 and 0.55: at 0.5, t = 0.75 and 3t² − 2t³ =
  // 0.84375; at 0.45, t = 0.5 gives 0.5.
  for (const Case k : {Case{0.45, 0.5}, Case{0.5, 0.84375}, Case{0.35, 0}, Case{0.2, 0},
                       Case{0.55, 1}, Case{0.9, 1}}) {
    ShirtTracker t(0.5, Settings{});
    // One step of 0.4 towards m from facing f0 lands on k.facing when m = k.facing.
    st(t).facing = k.facing;
    st(t).turn_hist = {k.facing, k.facing};
    st(t).back = false;
    // A neckline value equal to facing: q = 1 / sqrt(1 + 25 t^2).
    const double a = std::sqrt(1 / (k.facing * k.facing) - 1) / 5;
    t.estimate_facing(ax(0, 0, 100), std::nullopt, cv::Point2d(100 * a, 10));
    EXPECT_NEAR(st(t).facing, k.facing, 1e-6);
    EXPECT_NEAR(st(t).turn_vis, k.vis, 1e-5);
  }
}

TEST(ShirtTracker, WaitingRulesPatience) {
  struct Case {
    int64_t wait;
    bool far, ready;
  };
  // wait_frames is incremented during the step: 58 becomes 59 and the turned history still blocks,
  // 59 becomes 60 and the step goes on to looking, but far still wins at 60.
  for (const Case k : {Case{58, false, false}, Case{59, false, true}, Case{59, true, false}}) {
    ShirtTracker t(0.5, no_fabric());
    st(t).turn_hist = {0.9, 0.95, 0.87};
    st(t).notch = cv::Point2f(0, 0);
    st(t).wait_frames = k.wait;
    // The frame's own turn value lands in turn_hist first: a neckline 0.12
    // widths aside gives 0.857, so the last three stay below 0.88.
    const auto m = t.step(grey(), cloth_of(960, 540, 0.f), nullptr, ax(480, 200, k.far ? 100 : 200),
                          std::nullopt, cv::Point2d(480 + 200 * 0.12, 220));
    EXPECT_FALSE(m);
    EXPECT_EQ(st(t).reason, k.far ? "far" : (k.ready ? "looking" : "turned")) << k.wait;
    EXPECT_EQ(*st(t).wait_frames, k.wait + 1);
  }
}

TEST(ShirtTracker, PlacementPacingAndRecords) {
  // Whole frame on cloth, a notch: the first neckline candidate wins.
  ShirtTracker t(1.0, Settings{});
  // The first neckline candidate is scale 1, centred, 0.55 widths down and fully inside, which
  // puts the rest centre node at y 0.55.
  st(t).notch = cv::Point2f(0, 0);
  const cv::Mat c = cloth_of();
  const auto a = ax(480, 150, 200);
  auto r = t.place_print(c, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      pyjson::dumps(*st(t).stats.place),
      R"({"scale": 1.0, "side": 0.0, "down": 0.55, "inside": 1.0, "from": "neckline", "tries": 1})");
  EXPECT_EQ(*st(t).place_scale, 1.0);
  EXPECT_NEAR((*r)[12].y, 0.55, 1e-6);
  // With tries at 2 and 3 nothing is searched; at 4 the search runs again and places.
  EXPECT_FALSE(t.place_print(c, a));  // 2nd and 3rd counted calls: paced out
  EXPECT_FALSE(t.place_print(c, a));
  EXPECT_EQ(*st(t).place_tries, 3);
  EXPECT_TRUE(t.place_print(c, a));
  EXPECT_EQ(st(t).stats.place->at("tries").as_int(), 4);
  // canon_only: no count, no record.
  const auto before = pyjson::dumps(*st(t).stats.place);
  EXPECT_TRUE(t.place_print(c, a, true));
  EXPECT_EQ(*st(t).place_tries, 4);
  EXPECT_EQ(pyjson::dumps(*st(t).stats.place), before);

  // Height shift: the full user offset when it fits.
  ShirtTracker h(1.0, Settings{});
  st(h).notch = cv::Point2f(0, 0);
  // user_down −0.2 moves the neckline candidate from 0.55 to 0.35 widths down.
  h.user_down = -0.2;
  ASSERT_TRUE(h.place_print(c, a));
  EXPECT_EQ(st(h).stats.place->at("down").as_double(), 0.35);

  // Grid search before a notch: the first candidate in the frame.
  ShirtTracker g(1.0, Settings{});
  // Without a notch the grid search's first candidate sits 0.4 down with cover 0.97, and
  // place_scale stays unset.
  ASSERT_TRUE(g.place_print(c, a));
  EXPECT_EQ(pyjson::dumps(*st(g).stats.place),
            R"({"scale": 1.0, "side": 0.0, "down": 0.4, "cover": 0.97, "tries": 1})");
  EXPECT_FALSE(st(g).no_room.value_or(true));
  EXPECT_FALSE(st(g).place_scale);
  st(g).place_tries = 30;  // the 31st counted call searches with cover 0.8
  ASSERT_TRUE(g.place_print(c, a));
  EXPECT_EQ(st(g).stats.place->at("cover").as_double(), 0.8);
}

TEST(ShirtTracker, PlacementCutByTheFrame) {
  // A person so close that the print runs off the bottom: nothing until the
  // 91st counted call, then the cut-by-frame pass.
  ShirtTracker t(1.0, Settings{});
  st(t).notch = cv::Point2f(0, 0);
  const cv::Mat c = cloth_of();
  // The origin is 61.5 px above the bottom of a 540-px frame at width 300, so a full print runs
  // past the edge.
  const auto a = ax(480, 478.5, 300);
  EXPECT_FALSE(t.place_print(c, a));
  EXPECT_TRUE(st(t).no_room.has_value() && !*st(t).no_room);
  // With tries at 90 the next counted call, the 91st, also accepts a print partly outside the
  // frame, between 0.6 and 0.98 of it inside.
  st(t).place_tries = 90;
  ASSERT_TRUE(t.place_print(c, a));
  const auto& rec = *st(t).stats.place;
  EXPECT_EQ(rec.at("from").as_string(), "neckline, cut by the frame");
  EXPECT_GE(rec.at("inside").as_double(), 0.6);
  EXPECT_LT(rec.at("inside").as_double(), 0.98);
  // Nothing fits at all: no_room.
  ShirtTracker n(1.0, Settings{});
  st(n).notch = cv::Point2f(0, 0);
  st(n).place_tries = 90;
  // With no cloth at all even that pass fails, and no_room becomes true.
  EXPECT_FALSE(n.place_print(cloth_of(960, 540, 0.f), a));
  EXPECT_TRUE(*st(n).no_room);
}

TEST(ShirtTracker, SwapFactorAndSettled) {
  ShirtTracker t(0.5, Settings{});
  EXPECT_EQ(t.swap_factor(), 1.0);
  struct Case {
    int k;
    double f;
  };
  for (const Case c :
       {Case{0, 1}, Case{1, 5.0 / 6}, Case{3, 0.5}, Case{6, 0}, Case{9, 0.5}, Case{12, 1}}) {
    st(t).swap = SwapState{RestMesh{}, c.k};
    EXPECT_NEAR(t.swap_factor(), c.f, 1e-12) << c.k;
  }
  struct Settle {
    std::vector<double> h;
    bool settled;
  };
  for (const auto& c :
       {Settle{std::vector<double>(14, 0.0), false}, Settle{std::vector<double>(15, 0.0119), true},
        Settle{std::vector<double>(15, 0.012), false}}) {
    st(t).motion_hist = c.h;
    EXPECT_EQ(t.is_settled(), c.settled);
  }
}

// A tracker placed on a still, textured frame by hand (fabric off unless asked).
struct Placed {
  ShirtTracker t;
  cv::Mat g, c;
  ShoulderAxes a = ax(480, 200, 200);
  // A turn history of 1s and a notch let the first step place at once; the neckline point (480,
  // 220) lies 0.1 widths below the origin, level with the notch.
  explicit Placed(const Settings& s, double aspect = 0.5) : t(aspect, s) {
    g = texture(960, 540, 5);
    c = cloth_of();
    st(t).turn_hist = {1, 1, 1};
    st(t).notch = cv::Point2f(0, 0.1f);
    EXPECT_TRUE(t.step(g, c, nullptr, a, std::nullopt, cv::Point2d(480, 220)));
  }
};

TEST(ShirtTracker, PlacementCommitAndStepsWithoutAxes) {
  Placed p(no_fabric());
  ShirtTracker& t = p.t;
  // prev_axes: the smoothed axes; the mesh: the rest on the neckline axes, turned.
  EXPECT_EQ(st(t).prev_axes->o, st(t).last_axes->o);
  const ShoulderAxes na = *t.neckline_axes(st(t).last_axes);
  for (int i = 0; i < MESH_NODES; ++i) {
    const cv::Point2f want = from_shoulder_axes(na, t.turned_rest(*st(t).rest)[i]);
    EXPECT_EQ((*st(t).mesh)[i], want);
  }
  // While placed, a frame without axes tracks on the last smoothed axes.
  st(t).far = false;
  const auto hist = st(t).motion_hist;
  const ShoulderAxes smooth = *st(t).smooth_state;
  ASSERT_TRUE(t.step(p.g, p.c, nullptr, std::nullopt));
  EXPECT_EQ(st(t).motion_hist, hist);
  EXPECT_EQ(st(t).smooth_state->S, smooth.S);
  EXPECT_EQ(t.log.back().shoulder, st(t).last_axes->S);

  // After a rejected mesh with init_quad set, the next frame with axes starts from the quad.
  t.init_quad = Quad{cv::Point2f(400, 300), {520, 300}, {520, 360}, {400, 360}};
  // Collapsing every node onto node 0 makes the next step reject the mesh; the step after that
  // restarts from init_quad.
  for (auto& q : *st(t).mesh) q = (*st(t).mesh)[0];
  EXPECT_FALSE(t.step(p.g, p.c, nullptr, *st(t).last_axes));
  const auto m = t.step(p.g, p.c, nullptr, *st(t).last_axes);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[24], cv::Point2f(520, 360));
}

TEST(ShirtTracker, RecentringOnGrowthAndWithoutRoom) {
  Placed p(no_fabric());
  ShirtTracker& t = p.t;
  st(t).motion_hist.assign(15, 0.0);
  // The print was placed at 0.75 of the size a fresh placement finds now.
  const RestMesh small = t.canonical_mesh(0.45 * 0.75);
  for (int i = 0; i < MESH_NODES; ++i)
    (*st(t).rest)[i] = {small[i].x + (*st(t).rest)[12].x, small[i].y + (*st(t).rest)[12].y};
  // At 29 the call's own increment reaches the 30-step check. A fresh fit about 1 / 0.75 ≈ 1.33
  // times wider counts as growth, and only a second growth check in a row starts the swap.
  st(t).since_check = 29;
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_EQ(*st(t).grow_seen, 1);
  EXPECT_FALSE(st(t).swap);
  st(t).since_check = 29;
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_TRUE(st(t).swap);
  EXPECT_EQ(*st(t).grow_seen, 0);

  // No room for a fresh placement: only the count starts over.
  Placed q(no_fabric());
  st(q.t).motion_hist.assign(15, 0.0);
  st(q.t).since_check = 29;
  st(q.t).grow_seen = 1;
  // The fresh placement is canon_only, so a failed one leaves the place record untouched.
  const auto place = pyjson::dumps(*st(q.t).stats.place);
  q.t.maybe_recentre(q.g, cloth_of(960, 540, 0.f), *st(q.t).last_axes);
  EXPECT_EQ(*st(q.t).since_check, 0);
  EXPECT_EQ(*st(q.t).grow_seen, 1);
  EXPECT_FALSE(st(q.t).swap);
  EXPECT_EQ(pyjson::dumps(*st(q.t).stats.place), place);
}

TEST(ShirtTracker, RecentringGatesAndSwap) {
  Placed p(no_fabric());
  ShirtTracker& t = p.t;
  st(t).motion_hist.assign(15, 0.0);
  // 28 + 1 stays below 30, so there is no check; the next call reaches 30, checks, finds the print
  // in place and resets the count.
  st(t).since_check = 28;
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_EQ(*st(t).since_check, 29);
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_EQ(*st(t).since_check, 0);  // checked: in place, no swap
  EXPECT_FALSE(st(t).swap);

  // Drift: move the mesh 0.15 widths sideways, the check starts a swap.
  for (auto& q : *st(t).mesh) q.x += 30;
  st(t).since_check = 29;
  // Only the last three turn values count: 0.88, 0.9 and 0.95 clear the floor, and the older 0.5
  // plays no part.
  st(t).turn_hist = {0.5, 0.88, 0.9, 0.95};
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  ASSERT_TRUE(st(t).swap);
  EXPECT_EQ(*st(t).stats.recentred, 1);
  EXPECT_EQ(st(t).stats.place->at("recentred_from").as_double(), 0.15);
  EXPECT_EQ(st(t).stats.place->at("from").as_string(), "neckline");
  // Re-anchored at the midpoint, over after twelve steps.
  for (int k = 1; k <= 5; ++k) t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  const float before = (*st(t).mesh)[12].x;
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_NEAR((*st(t).mesh)[12].x, before - 30, 0.5);
  EXPECT_TRUE(st(t).track_pts.empty());
  EXPECT_FALSE(st(t).size_ratio0);
  // Six more calls take k to 12, where the swap ends.
  for (int k = 7; k <= 12; ++k) t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_FALSE(st(t).swap);

  // A blocked turn history keeps the count.
  st(t).since_check = 40;
  // 0.87 is below the floor, so the gate returns before the reset and the count goes on to 41.
  st(t).turn_hist = {0.95, 0.9, 0.87};
  t.maybe_recentre(p.g, p.c, *st(t).last_axes);
  EXPECT_EQ(*st(t).since_check, 41);
}

TEST(ShirtTracker, PoseStepFollowsTheShoulders) {
  struct Case {
    bool pose_scale;
    double dx, grow, scale;
  };
  // A 12 px shift moves every node by 12; a 10% wider shoulder scales the mesh about the new
  // origin when pose_scale is on, and leaves step_scale at 1 when it is off.
  for (const Case k :
       {Case{true, 12, 1.0, 1.0}, Case{true, 0, 1.1, 1.1}, Case{false, 0, 1.1, 1.0}}) {
    Settings s = no_fabric();
    s.pose_scale = k.pose_scale;
    s.alpha = 0;
    Placed p(s);
    ShirtTracker& t = p.t;
    // Feed the smoothed axes directly: the pose step reads prev_axes and the step's axes.
    const PrintMesh before = *st(t).mesh;
    ShoulderAxes moved = *st(t).last_axes;
    moved.o.x += static_cast<float>(k.dx);
    moved.S *= k.grow;
    st(t).smooth_state = moved;  // so that smoothing returns the moved axes
    const auto m = t.step(p.g, p.c, nullptr, moved);
    ASSERT_TRUE(m);
    EXPECT_EQ(t.log.back().kind, "pose");
    EXPECT_NEAR(t.log.back().step_scale, k.scale, 1e-5);
    EXPECT_EQ(st(t).stats.pose_steps, 1);
    EXPECT_EQ(st(t).stats.pts, std::vector<int64_t>{0});
    const cv::Point2f C = moved.o;
    for (int i = 0; i < MESH_NODES; ++i) {
      cv::Point2f want = before[i] + cv::Point2f(static_cast<float>(k.dx), 0);
      if (k.grow != 1) {
        want = k.pose_scale ? C + (before[i] - C) * k.grow : before[i] - 0.1f * C;
      }
      EXPECT_NEAR((*m)[i].x, want.x, 0.02) << i;
      EXPECT_NEAR((*m)[i].y, want.y, 0.02) << i;
    }
  }
}

TEST(ShirtTracker, AnchorPullAndShapePull) {
  Placed p(no_fabric());
  ShirtTracker& t = p.t;
  const PrintMesh anchor = *st(t).mesh;
  for (auto& q : *st(t).mesh) q.x += 10;
  const auto m = t.step(p.g, p.c, nullptr, *st(t).last_axes);
  ASSERT_TRUE(m);
  // The anchor pull takes back 0.4 of the 10 px offset, leaving 9.6.
  for (int i = 0; i < MESH_NODES; ++i) EXPECT_NEAR((*m)[i].x, anchor[i].x + 9.6, 1e-3);

  // One node 10 pixels off: the shape pull brings it 0.6 back, the rest stay.
  Settings s = no_fabric();
  s.alpha = 0;
  Placed q(s);
  const PrintMesh rest_shape = *st(q.t).mesh;
  (*st(q.t).mesh)[12].y += 10;
  const auto m2 = q.t.step(q.g, q.c, nullptr, *st(q.t).last_axes);
  ASSERT_TRUE(m2);
  EXPECT_NEAR((*m2)[12].y, rest_shape[12].y + 9.4, 0.05);
  EXPECT_NEAR((*m2)[0].y, rest_shape[0].y, 0.05);
}

TEST(ShirtTracker, SizeControl) {
  struct Case {
    double ratio, k;
  };
  // Beyond the 0.05 dead zone a tenth of the remaining log error is corrected per step: ln 1.2 =
  // 0.1823, (0.1823 − 0.05)·0.1 = 0.0132, so k = e^−0.0132 = 0.986855; 0.8 gives e^+0.0173 =
  // 1.017465; e^0.049 lies inside the zone and gives 1.
  for (const Case c : {Case{1.2, 0.986855}, Case{0.8, 1.017465}, Case{std::exp(0.049), 1.0}}) {
    Settings s = no_fabric();
    s.size_dz = 0.05;
    s.alpha = 0;
    Placed p(s);
    ShirtTracker& t = p.t;
    const double L = first_row_length(*st(t).mesh);
    // The reference is set so the current top-edge-to-shoulder ratio reads as c.ratio times it.
    st(t).size_ratio0 = L / st(t).last_axes->S / c.ratio;
    st(t).track_pts = {{470, 330}, {490, 340}};
    st(t).track_uv = {{0, 0}, {0, 0}};
    const PrintMesh before = *st(t).mesh;
    const auto m = t.step(p.g, p.c, nullptr, *st(t).last_axes);
    ASSERT_TRUE(m);
    EXPECT_NEAR(first_row_length(*m) / first_row_length(before), c.k, 1e-4) << c.ratio;
    if (c.k != 1.0) {
      // The points keep their picture positions under new unit-square ones.
      const cv::Matx33d H = ShirtTracker::mesh_homography(*m);
      const cv::Vec3d v = H * cv::Vec3d(st(t).track_uv[0].x, st(t).track_uv[0].y, 1);
      EXPECT_NEAR(v[0] / v[2], 470, 0.1);
      EXPECT_NEAR(v[1] / v[2], 330, 0.1);
    } else {
      EXPECT_EQ(st(t).track_uv[0], cv::Point2f(0, 0));
    }
  }
  // A print with no top edge: neither a reference nor a correction.
  Settings s = no_fabric();
  s.size_dz = 0.05;
  Placed p(s);
  // A mesh collapsed to one point has no top edge: the step rejects it, counts a reset and sets no
  // reference.
  for (auto& q : *st(p.t).mesh) q = (*st(p.t).mesh)[0];
  EXPECT_FALSE(p.t.step(p.g, p.c, nullptr, *st(p.t).last_axes));
  EXPECT_FALSE(st(p.t).size_ratio0);
  EXPECT_EQ(st(p.t).stats.resets, 1);
}

TEST(ShirtTracker, FeatureVariantFollowsATranslation) {
  // For both point-based steps, a (3, −2) shift of the textured frame should move every node by
  // that shift within 0.1, at step scale 1 and from at least 16 points.
  for (const std::string step : {"affine", "similarity"}) {
    Settings s;
    s.step = step;
    s.alpha = 0;
    Placed p(s);
    const PrintMesh before = *st(p.t).mesh;
    const cv::Mat g2 = shifted(p.g, 3.0, -2.0);
    const auto m = p.t.step(g2, p.c, nullptr, *st(p.t).last_axes);
    ASSERT_TRUE(m);
    EXPECT_EQ(p.t.log.back().kind, "fabric");
    EXPECT_NEAR(p.t.log.back().step_scale, 1.0, 1e-3);
    EXPECT_GE(st(p.t).stats.pts.back(), 16);
    for (int i = 0; i < MESH_NODES; ++i) {
      EXPECT_NEAR((*m)[i].x, before[i].x + 3, 0.1);
      EXPECT_NEAR((*m)[i].y, before[i].y - 2, 0.1);
    }
  }
  // A top edge of no length gives the correction no width: no fabric candidate.
  {
    Settings s;
    s.alpha = 0;
    Placed p(s);
    (*st(p.t).mesh)[MESH_CELLS] = (*st(p.t).mesh)[0];
    p.t.step(shifted(p.g, 1.0, 0), p.c, nullptr, *st(p.t).last_axes);
    EXPECT_EQ(st(p.t).stats.fabric_steps, 0);
    EXPECT_EQ(st(p.t).stats.pose_steps, 1);
  }
  // Fabric off: the pose step moves the mesh.
  Settings s;
  s.fabric = false;
  Placed p(s);
  p.t.step(shifted(p.g, 3.0, 0), p.c, nullptr, *st(p.t).last_axes);
  EXPECT_EQ(st(p.t).stats.fabric_steps, 0);
}

TEST(ShirtTracker, PersistentPoints) {
  Settings s;
  s.step = "persist";
  s.alpha = 0;
  Placed p(s);
  ShirtTracker& t = p.t;
  // First tracked step: no points yet, the pose step moves; up to 300 seeded on cloth.
  ASSERT_TRUE(t.step(p.g, p.c, nullptr, *st(t).last_axes));
  EXPECT_EQ(t.log.back().kind, "pose");
  // Seeding puts between 200 and 300 points on cloth, each paired with a unit-square coordinate in
  // track_uv.
  EXPECT_GT(st(t).track_pts.size(), 200u);
  EXPECT_LE(st(t).track_pts.size(), 300u);
  ASSERT_EQ(st(t).track_pts.size(), st(t).track_uv.size());
  const PrintMesh before = *st(t).mesh;
  const auto m = t.step(shifted(p.g, 2.0, 1.0), p.c, nullptr, *st(t).last_axes);
  ASSERT_TRUE(m);
  EXPECT_EQ(t.log.back().kind, "fabric");
  EXPECT_EQ(st(t).stats.pts.back(), static_cast<int64_t>(st(t).track_pts.size()));
  for (int i = 0; i < MESH_NODES; ++i) {
    EXPECT_NEAR((*m)[i].x, before[i].x + 2, 0.15);
    EXPECT_NEAR((*m)[i].y, before[i].y + 1, 0.15);
  }
  // Refill below 210 points held, not at 210.
  for (const size_t held : {size_t{210}, size_t{209}}) {
    const cv::Matx33d inv = ShirtTracker::mesh_homography(*st(t).mesh).inv();
    st(t).track_pts.clear();
    st(t).track_uv.clear();
    // A 15-column grid at 8 px spacing from (400, 280); each track_uv entry is its point mapped
    // back through the inverse mesh homography, so the set agrees with the current mesh.
    for (size_t k = 0; k < held; ++k) {
      const cv::Point2f q(static_cast<float>(400 + 8 * (k % 15)),
                          static_cast<float>(280 + 8 * (k / 15)));
      const cv::Vec3d v = inv * cv::Vec3d(q.x, q.y, 1);
      st(t).track_pts.push_back(q);
      st(t).track_uv.emplace_back(static_cast<float>(v[0] / v[2]), static_cast<float>(v[1] / v[2]));
    }
    st(t).prev_gray = p.g.clone();
    // prev_gray is the same frame, so the points stay put and only the refill rule changes their
    // count.
    ASSERT_TRUE(t.fabric_flow(p.g, p.c, cv::Vec4i(300, 200, 700, 500)));
    if (held == 210) {
      EXPECT_EQ(st(t).track_pts.size(), 210u);
    } else {
      EXPECT_GT(st(t).track_pts.size(), 209u);
      EXPECT_LE(st(t).track_pts.size(), 300u);
    }
  }
  // Points on no cloth drop; the set refills only on cloth (none here).
  const size_t n = st(t).track_pts.size();
  // With all-zero cloth every point is dropped and none are seeded again.
  t.fabric_flow(p.g, cloth_of(960, 540, 0.f), cv::Vec4i(300, 200, 700, 500));
  EXPECT_TRUE(st(t).track_pts.empty());
  EXPECT_GT(n, 0u);
}

// fabric_flow called directly, as the offline runner does: each call follows
// the frames it is given, never a pyramid left from an earlier call.
TEST(ShirtTracker, DirectFabricFlowCallsFollowTheirOwnFrames) {
  Settings s;
  s.step = "persist";
  s.alpha = 0;
  Placed p(s);
  ShirtTracker& t = p.t;
  ASSERT_TRUE(t.step(p.g, p.c, nullptr, *st(t).last_axes));  // seeds the fabric points
  const auto pts = st(t).track_pts;
  const auto uv = st(t).track_uv;
  const PrintMesh before = *st(t).mesh;
  const cv::Vec4i box(300, 200, 700, 500);
  // Each pass restores the points and prev_gray, so the mesh must follow only that call's shift:
  // 0, 3 or −2.
  for (const double dx : {0.0, 3.0, -2.0}) {
    st(t).track_pts = pts;
    st(t).track_uv = uv;
    st(t).prev_gray = p.g.clone();
    const auto m = t.fabric_flow(shifted(p.g, dx, 0.0), p.c, box);
    ASSERT_TRUE(m) << dx;
    for (int i = 0; i < MESH_NODES; ++i) {
      EXPECT_NEAR((*m)[i].x, before[i].x + dx, 0.15) << dx << " node " << i;
      EXPECT_NEAR((*m)[i].y, before[i].y, 0.15) << dx << " node " << i;
    }
  }
}

TEST(ShirtTracker, RejectedMeshAndLogs) {
  Placed p(no_fabric());
  ShirtTracker& t = p.t;
  // With history_limit 3, the logs end at 4 rows for log and 3 for facing_log and stats.pts.
  t.history_limit = 3;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.step(p.g, p.c, nullptr, *st(t).last_axes));
  EXPECT_EQ(t.log.size(), 4u);  // the 8th step trimmed to 3, then added its row
  EXPECT_EQ(t.facing_log.size(), 3u);
  EXPECT_EQ(st(t).stats.pts.size(), 3u);
  // No ear span was given, so the ear cue is logged as NaN.
  EXPECT_TRUE(std::isnan(t.facing_log.back().ear));
  EXPECT_DOUBLE_EQ(t.log.back().shoulder, st(t).last_axes->S);

  // A collapsed mesh is dropped.
  const auto prev_axes = st(t).prev_axes;
  // Swap, tries and points are preset so the reset can be seen clearing each of them.
  st(t).swap = SwapState{};
  st(t).place_tries = 7;
  st(t).track_pts = {{1, 1}};
  st(t).track_uv = {{0, 0}};
  for (auto& q : *st(t).mesh) q = (*st(t).mesh)[0];
  const cv::Mat g2 = grey();
  // The rejected step clears the mesh, swap and points, zeroes place_tries, takes the new grey
  // frame as prev_gray, keeps prev_axes and adds no log row.
  EXPECT_FALSE(t.step(g2, p.c, nullptr, *st(t).last_axes));
  EXPECT_EQ(*st(t).stats.resets, 1);
  EXPECT_FALSE(st(t).mesh);
  EXPECT_FALSE(st(t).swap);
  EXPECT_TRUE(st(t).track_pts.empty());
  EXPECT_EQ(*st(t).place_tries, 0);
  EXPECT_EQ(st(t).prev_gray.data[0], 128);
  EXPECT_EQ(st(t).prev_axes->o, prev_axes->o);
  EXPECT_EQ(t.log.size(), 4u);
}

TEST(ShirtTracker, FrameSizeChangeDropsTheTrack) {
  Placed p(no_fabric());
  ShirtTracker& t = p.t;
  const cv::Mat g = grey(640, 360), c = cloth_of(640, 360, 0.f);
  // A 640×360 frame after 960×540 ones drops the mesh, and prev_gray takes the new size.
  EXPECT_FALSE(t.step(g, c, nullptr, ax(320, 150, 150)));
  EXPECT_FALSE(st(t).mesh);
  EXPECT_EQ(st(t).prev_gray.size(), g.size());
  // And the next frames of the new size work.
  EXPECT_FALSE(t.step(g, c, nullptr, ax(320, 150, 150)));
  // A grey frame and a cloth map of different sizes throw invalid_argument.
  EXPECT_THROW(t.step(grey(), cloth_of(640, 360), nullptr, std::nullopt), std::invalid_argument);
}

TEST(ShirtTracker, SnapshotWhileStepping) {
  Placed p(no_fabric());
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  // The reader polls snapshots while the main thread steps; one with a mesh and one pts entry per
  // pose step shows both fields from the same moment.
  std::thread reader([&] {
    while (!done) {
      const auto s = p.t.snapshot();
      if (s->mesh && static_cast<int64_t>(s->stats.pts.size()) == s->stats.pose_steps) ++seen;
    }
  });
  for (int i = 0; i < 30; ++i) p.t.step(p.g, p.c, nullptr, *st(p.t).last_axes);
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  const auto s = p.t.snapshot();
  // All 30 steps were pose steps, and the last snapshot matches the live state.
  EXPECT_EQ(s->stats.pose_steps, 30);
  EXPECT_EQ(*s->mesh, *st(p.t).mesh);
  EXPECT_EQ(s->reason, st(p.t).reason);
}

}  // namespace
}  // namespace lv::live
