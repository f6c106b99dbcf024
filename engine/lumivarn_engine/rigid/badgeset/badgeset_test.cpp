#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "support/pyfmt.hpp"

namespace bs = lv::badgeset;
using lv::npz::Array;

namespace {

Array f8v(std::vector<size_t> shape, std::vector<double> v) {
  return Array::f8(std::move(shape), v);
}

// A tilted, slightly rough plane with every tenth point lifted off it.
bs::Points rough_plane() {
  bs::Points P(300, 3);
  for (int i = 0; i < 300; ++i) {
    const double x = (i % 20) * 0.1, y = (i / 20) * 0.13;
    double z = 0.3 * x - 0.2 * y + 1.0 + 0.001 * (((i * 37) % 11) - 5) / 5;
    if (i % 10 == 3) z += 0.5 + 0.01 * i;
    P.row(i) << x, y, z;
  }
  return P;
}

}  // namespace

TEST(BadgesetInputs, SrcSizeAndExpand) {
  EXPECT_EQ(bs::src_size({}), (std::vector<int64_t>{1920, 1080}));
  EXPECT_EQ(bs::src_size({{"src_size", f8v({2}, {1919.9, 1080})}}),
            (std::vector<int64_t>{1919, 1080}));
  EXPECT_EQ(bs::src_size({{"src_size", f8v({3}, {1, 2, 3})}}).size(), 3u);
  const std::vector<std::vector<double>> q = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_EQ(bs::expand(q, 1.8),
            (std::vector<std::vector<double>>{{-4, -4}, {14, -4}, {14, 14}, {-4, 14}}));
  EXPECT_EQ(bs::expand(q, 1.0), q);
  EXPECT_EQ(bs::expand(q, 0.0), (std::vector<std::vector<double>>(4, {5, 5})));
  EXPECT_THROW(bs::expand({{0, 0}, {1}}, 2.0), std::invalid_argument);
}

TEST(BadgesetGeometry, BackProjectAndTransformAreInverse) {
  bs::Mat3 K;
  K << 400, 0, 240, 0, 410, 135, 0, 0, 1;
  bs::Mat34 E;
  const double a = 0.3;
  E << std::cos(a), 0, std::sin(a), 0.5, 0, 1, 0, -0.2, -std::sin(a), 0, std::cos(a), 6.0;
  const std::vector<double> u = {10.5, 300.25, 0.0}, v = {20.5, 7.0, 269.0}, z = {3.0, 8.5, -1.0};
  const bs::Points X = bs::back_project(u, v, z, K, E);
  const bs::Projection p = bs::transform_points(X, K, E);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(p.px(i, 0), u[static_cast<size_t>(i)], 1e-9);
    EXPECT_NEAR(p.px(i, 1), v[static_cast<size_t>(i)], 1e-9);
    EXPECT_NEAR(p.z(i), z[static_cast<size_t>(i)], 1e-12);
  }
  // Depth 0 is the camera centre.
  const std::vector<double> z0 = {0.0};
  EXPECT_TRUE(bs::back_project({u.data(), 1}, {v.data(), 1}, z0, K, E)
                  .row(0)
                  .transpose()
                  .isApprox(bs::camera_centre(E), 1e-12));
}

// Reference values computed once with Debian's python3-numpy 1.24: the same
// fit written with np.random.default_rng, Generator.choice and np.linalg.svd.
TEST(BadgesetGeometry, RansacPlaneMatchesNumPy) {
  const bs::Points P = rough_plane();
  struct Case {
    uint64_t seed;
    int iters;
    double threshold;
    double c[3], n[3], frac;
  };
  const Case cases[] = {
      {0,
       500,
       0.0,
       {0.966666666666666, 0.9100000000000001, 1.1079985185185186},
       {0.2822267266139499, -0.18814515336945326, -0.9407175325507436},
       0.9},
      {7,
       50,
       0.0005,
       {0.9651162790697677, 0.883798449612403, 1.112421705426356},
       {0.2822719583252314, -0.18850742750068816, -0.9406314322412959},
       0.43},
  };
  for (const Case& c : cases) {
    lv::nprandom::Generator g(c.seed);
    const std::optional<bs::Plane> pl = bs::ransac_plane(P, c.iters, c.threshold, &g);
    ASSERT_TRUE(pl);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(pl->c(a), c.c[a], 1e-14);
      EXPECT_NEAR(pl->n(a), c.n[a], 1e-13);  // the sign too
    }
    EXPECT_EQ(pl->inlier_frac, c.frac);
  }
  // The generator goes on where the fit left it, as NumPy's does.
  lv::nprandom::Generator g(0);
  bs::ransac_plane(P, 500, 0.0, &g);
  EXPECT_EQ(g.choice(300, 3), (std::vector<int64_t>{64, 180, 169}));
}

TEST(BadgesetGeometry, RansacPlaneEdges) {
  bs::Points flat(40, 3);
  for (int i = 0; i < 40; ++i) flat.row(i) << i % 7, i / 7, 2.0;
  lv::nprandom::Generator g(1);
  const auto pl = bs::ransac_plane(flat, 100, 0.0, &g);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->inlier_frac, 1.0);
  EXPECT_NEAR(std::fabs(pl->n.z()), 1.0, 1e-12);
  // Every sample degenerate: no plane at all.
  EXPECT_FALSE(bs::ransac_plane(bs::Points::Ones(10, 3), 20, 0.0, &g));
  EXPECT_THROW(bs::ransac_plane(bs::Points::Ones(2, 3)), std::invalid_argument);
}

TEST(BadgesetContext, LiftAndCoverage) {
  bs::Context ctx;
  ctx.K << 100, 0, 50, 0, 100, 50, 0, 0, 1;
  ctx.E << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0;  // camera at the origin looking along +z
  ctx.cam_centre = bs::camera_centre(ctx.E);
  ctx.c = bs::Vec3(0, 0, 5);
  ctx.n = bs::Vec3(0, 0, -1);
  ctx.scale = {1.0, 1.0};
  ctx.seed_mask = cv::Mat::zeros(100, 100, CV_8U);
  ctx.seed_mask(cv::Rect(0, 0, 50, 100)).setTo(1);  // the left half
  EXPECT_TRUE(ctx.lift_to_plane(50, 50).isApprox(bs::Vec3(0, 0, 5)));
  EXPECT_GT(ctx.ray_param(10, 10), 0);
  // Footprints in source pixels: x = 20 X + 50, y = 20 Y + 50.
  auto square = [](double x0, double x1) {
    bs::Corners c;
    c << x0, -0.5, 5, x1, -0.5, 5, x1, 0.5, 5, x0, 0.5, 5;
    return c;
  };
  EXPECT_EQ(ctx.mask_coverage(square(-2.0, -1.0)), 1.0);  // wholly on the mask
  EXPECT_EQ(ctx.mask_coverage(square(1.0, 2.0)), 0.0);    // wholly off it
  EXPECT_EQ(ctx.mask_coverage(square(40.0, 50.0)), 0.0);  // outside the picture
  const double half = ctx.mask_coverage(square(-1.0, 1.0));
  EXPECT_GT(half, 0.45);
  EXPECT_LT(half, 0.55);
  bs::Corners bad = square(-1, 1);
  bad(0, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ctx.mask_coverage(bad), 0.0);
}

namespace {

// A camera at the origin looking along +z at the plane z = 1: world (x, y, 1)
// is pixel (x, y), and pixel (x, y) lifts to (x, y, 1).
bs::Context unit_camera() {
  bs::Context ctx;
  ctx.E << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0;
  ctx.c = bs::Vec3(0, 0, 1);
  ctx.n = bs::Vec3(0, 0, 1);
  return ctx;
}

// The seed coverage and the stay-on-object factor of the square (0, 0)..(19, 19)
// (400 pixels) over a mask that misses the first `holes` of column 19, then (18, 0).
std::string cover(int holes) {
  bs::Context ctx = unit_camera();
  ctx.seed_mask = cv::Mat::ones(40, 40, CV_8U);
  for (int i = 0; i < holes; ++i)
    ctx.seed_mask.at<uint8_t>(i < 20 ? cv::Point(19, i) : cv::Point(18, i - 20)) = 0;
  bs::Corners c;
  c << 0, 0, 1, 19, 0, 1, 19, 19, 1, 0, 19, 1;
  return lv::pyfmt::repr(ctx.mask_coverage(c)) + " " + lv::pyfmt::repr(bs::cover_shrink(ctx, c));
}

// The number of depth samples for a surface core of `core` pixels, whose
// first `on_object` pixels (row-major) are on the object, confidences equal.
std::string samples(int core, int on_object) {
  cv::Mat c = cv::Mat::zeros(10, 10, CV_8U), o = c.clone();
  for (int i = 0; i < core; ++i) c.at<uint8_t>(i / 10, i % 10) = 1;
  for (int i = 0; i < on_object; ++i) o.at<uint8_t>(i / 10, i % 10) = 1;
  const cv::Mat conf(10, 10, CV_64F, cv::Scalar(0.5));
  return std::to_string(bs::depth_samples(c, o, conf, false).size());
}

// The pixels kept of ten with confidences 0..9 at the given cut.
std::string confident_of_ten(double cut) {
  std::vector<cv::Point> px;
  std::vector<double> conf;
  for (int i = 0; i < 10; ++i) px.emplace_back(i, 0), conf.push_back(i);
  return std::to_string(bs::confident_part(px, conf, cut, true).size());
}

std::string moves(double best, double before, double size) {
  return bs::outline_moves_plane(best, before, size) ? "moved" : "kept";
}

// The printed line and whether the width axis (1, 0, 0) turned onto the
// in-plane length axis deg degrees away.
std::string length_turn(double deg, double max_deg = 15.0) {
  const double a = deg * M_PI / 180.0;
  const bs::Vec3 u(1, 0, 0), L(std::cos(a), std::sin(a), 0);
  std::ostringstream out;
  const bs::Vec3 got = bs::align_to_axis(L, bs::Vec3(0, 0, 1), u, out, max_deg);
  return out.str() + (got.isApprox(L, 1e-12) ? "turned" : got == u ? "kept" : "elsewhere");
}

// The printed line and whether a width axis deg degrees off the one straight
// edge (0, 0)-(100, 0) turned onto it.
std::string edge_turn(double deg) {
  const double a = deg * M_PI / 180.0;
  const bs::Vec3 w(std::cos(a), std::sin(a), 0);
  std::ostringstream out;
  const bs::Vec3 got =
      bs::align_to_segments({cv::Vec4i(0, 0, 100, 0)}, {1.0, 1.0}, unit_camera(), w, out);
  return out.str() + (got == bs::Vec3(1, 0, 0) ? "turned" : got == w ? "kept" : "elsewhere");
}

}  // namespace

// Every threshold of the placement at its edge, on the side that must hold.
TEST(BadgesetBoundaries, EachRuleAtItsEdge) {
  const double below = std::nextafter(0.7 * 10.0, 0.0), small = std::nextafter(0.03 * 100, 0.0);
  struct Case {
    const char* what;
    std::function<std::string()> got;
    std::string want;
  } cases[] = {
      {"a footprint wholly on the object keeps its size", [] { return cover(0); }, "1.0 1.0"},
      {"coverage exactly 0.95 keeps the size", [] { return cover(20); }, "0.95 1.0"},
      {"coverage 379/400 shrinks once", [] { return cover(21); }, "0.9475 0.9"},
      {"29 on the object of a core of 40: the core alone", [] { return samples(40, 29); }, "40"},
      {"30 on the object: those 30", [] { return samples(40, 30); }, "30"},
      {"a core of exactly 30 without the object is fitted", [] { return samples(30, 0); }, "30"},
      {"a core of 29 without the object: the camera-facing plane", [] { return samples(29, 0); },
       "0"},
      {"exactly half confident replaces the support", [] { return confident_of_ten(5); }, "5"},
      {"one fewer than half leaves it whole", [] { return confident_of_ten(6); }, "10"},
      {"a cut that is not a number leaves it whole", [] { return confident_of_ten(NAN); }, "10"},
      {"outline error exactly 0.7 x before keeps the plane",
       [] { return moves(0.7 * 10.0, 10, 1e6); }, "kept"},
      {"just below 0.7 x before moves it", [=] { return moves(below, 10, 1e6); }, "moved"},
      {"outline error exactly 0.03 x size keeps the plane",
       [] { return moves(0.03 * 100, 1e6, 100); }, "kept"},
      {"just below 0.03 x size moves it", [=] { return moves(small, 1e6, 100); }, "moved"},
      {"a length turn of 15.0 is applied", [] { return length_turn(15.0 - 1e-9); },
       "logo aligned with the car's length: turned 15.0 deg\nturned"},
      {"a length turn of 15.04, printed 15.0 too, is refused", [] { return length_turn(15.04); },
       "kept"},
      {"a length turn equal to the limit is applied", [] { return length_turn(0.0, 0.0); },
       "logo aligned with the car's length: turned 0.0 deg\nturned"},
      {"an edge turn of 0.96 is not applied", [] { return edge_turn(0.96); }, "kept"},
      {"an edge turn of 1.0 is applied", [] { return edge_turn(1.0 + 1e-9); },
       "logo axis aligned with the object's edge: turned 1.0 deg\nturned"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got(), c.want) << c.what;
}

TEST(BadgesetAlign, IsVehicle) {
  struct Case {
    const char* json;
    bool vehicle;
  };
  const Case cases[] = {
      {R"({"auto": {"object": "white sedan"}})", true},
      {R"({"object": "МАШИНА"})", true},
      {R"({"object": "trucks and vans"})", false},
      {R"({"auto": {"object": ""}, "object": "van"})", true},
      {R"({"auto": null, "object": "sedan"})", true},
      {R"({"auto": {"hint": {}}})", false},
      {R"({})", false},
      {R"({"object": 7})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bs::is_vehicle(lv::pyjson::loads(c.json)), c.vehicle) << c.json;
  EXPECT_THROW(bs::is_vehicle(lv::pyjson::loads(R"({"auto": "car"})")), std::runtime_error);
}

TEST(BadgesetAlign, LengthAxisWithoutMasksIsNone) {
  lv::npz::Archive a;
  const int64_t size[2] = {4, 3}, frames[1] = {0};
  a.push_back({"size", Array::i8({2}, size)});
  a.push_back({"frames", Array::i8({1}, frames)});
  a.push_back({"depth", f8v({1, 3, 4}, std::vector<double>(12, 1.0))});
  const bs::Recon r(a);
  EXPECT_FALSE(bs::length_axis(r, "/nonexistent/masks"));
  std::ostringstream out;
  const bs::Vec3 u(1, 0, 0);
  EXPECT_EQ(bs::align_to_length(r, "/nonexistent/masks", bs::Vec3(0, 0, 1), u, out), u);
  EXPECT_EQ(out.str(), "");
}

// The texts below are what Python's json.dump(..., indent=1) wrote for the
// same values (computed once with Debian's python3).
TEST(BadgesetTracks, TextIsJsonDumpIndentOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN(),
               inf = std::numeric_limits<double>::infinity();
  bs::Corners c;
  c << 1.0, -2.5, 1e-05, 0.1, 2.0, 3.0, nan, inf, -inf, 1234.0, 0.0, -0.0;
  const bs::FrameQuads quads = {
      {5, {cv::Point2d(1.5, 2.0), {3.0, 4.0}, {5.0, 6.0}, {7.0, 8.25}}},
      {3, {cv::Point2d(9, 9), {9, 9}, {9, 9}, {9, 9}}},
      {3, {cv::Point2d(0.0, 0.0), {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}}},  // repeated: last quad,
                                                                         // first place
  };
  EXPECT_EQ(bs::tracks_text(7, 0.87349, c, quads), R"JSON({
 "seed_frame": 7,
 "plane_inlier_frac": 0.87349,
 "corners3d": [
  [
   1.0,
   -2.5,
   1e-05
  ],
  [
   0.1,
   2.0,
   3.0
  ],
  [
   NaN,
   Infinity,
   -Infinity
  ],
  [
   1234.0,
   0.0,
   -0.0
  ]
 ],
 "quads": {
  "5": [
   [
    1.5,
    2.0
   ],
   [
    3.0,
    4.0
   ],
   [
    5.0,
    6.0
   ],
   [
    7.0,
    8.25
   ]
  ],
  "3": [
   [
    0.0,
    0.0
   ],
   [
    1.0,
    0.0
   ],
   [
    1.0,
    1.0
   ],
   [
    0.0,
    1.0
   ]
  ]
 }
})JSON");
  EXPECT_EQ(bs::tracks_text(0, 0.0, c, {}), R"JSON({
 "seed_frame": 0,
 "plane_inlier_frac": 0.0,
 "corners3d": [
  [
   1.0,
   -2.5,
   1e-05
  ],
  [
   0.1,
   2.0,
   3.0
  ],
  [
   NaN,
   Infinity,
   -Infinity
  ],
  [
   1234.0,
   0.0,
   -0.0
  ]
 ],
 "quads": {}
})JSON");
}

// The reference is cv2.getPerspectiveTransform + cv2.warpPerspective and the
// float32 blend `(frame * (1 - alpha) + warped[..., :3] * alpha).astype(np.uint8)`
// on the same inputs, run once with Debian's python3-opencv 4.6 and NumPy
// 1.24: FNV-1a of its bytes, its sum and the count of changed pixels.
TEST(BadgesetPreview, BlendIsPixelExactAgainstCv2) {
  cv::Mat frame(48, 64, CV_8UC3), mask(48, 64, CV_8U), logo(10, 20, CV_8UC4);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      for (int c = 0; c < 3; ++c)
        frame.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>((x * 7 + y * 13 + c * 50) % 256);
      mask.at<uint8_t>(y, x) = static_cast<uint8_t>(x < 40 ? 255 : (x * 5 + y * 3) % 256);
    }
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x)
      logo.at<cv::Vec4b>(y, x) =
          cv::Vec4b(static_cast<uint8_t>((x * 11) % 256), static_cast<uint8_t>((y * 17) % 256),
                    static_cast<uint8_t>((x * y) % 256),
                    static_cast<uint8_t>(x < 2 ? 0 : ((x + y) % 5 ? 255 : 100)));
  const std::array<cv::Point2d, 4> q = {
      cv::Point2d(10.3, 5.7), {50.2, 8.1}, {47.9, 40.6}, {12.5, 38.2}};
  bs::PreviewBlender blender(logo);
  cv::Mat out = frame.clone();
  blender.blend(out, mask, q);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < out.total() * 3; ++i) h = (h ^ out.data[i]) * 0x100000001b3ull;
  EXPECT_EQ(h, 0x48b26c0fd1825346ull);
  EXPECT_EQ(cv::sum(out)[0] + cv::sum(out)[1] + cv::sum(out)[2], 1026847.0);
  int changed = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) changed += out.at<cv::Vec3b>(y, x) != frame.at<cv::Vec3b>(y, x);
  EXPECT_EQ(changed, 1296);
  // Behind the camera or non-finite: the frame unchanged.
  auto nanq = q;
  nanq[2].x = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [quad, drawable] : {std::pair{q, false}, std::pair{nanq, true}}) {
    cv::Mat same = frame.clone();
    blender.blend(same, mask, quad, drawable);
    EXPECT_EQ(cv::norm(same, frame, cv::NORM_INF), 0.0);
  }
  EXPECT_THROW(bs::PreviewBlender(cv::Mat(4, 4, CV_8UC3)), std::invalid_argument);
}
