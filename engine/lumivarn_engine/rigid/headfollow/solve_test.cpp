// Plane points, frame homographies and the face solve against the NumPy +
// OpenCV-Python reference (testing/headfollow_oracle.py) on a scene of two
// planes with frames made to fail for each reason.
#include <gtest/gtest.h>

#include <set>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::headfollow {
namespace {

const std::string kOracle = LV_TEST_DIR "/testing/headfollow_oracle.py";

void oracle(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {LV_PYTHON, kOracle};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = process::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

Points points_of(const npz::Array& a) {
  const auto v = npz::as_doubles(a);
  Points p;
  for (size_t i = 0; i + 1 < v.size(); i += 2)
    p.emplace_back(static_cast<float>(v[i]), static_cast<float>(v[i + 1]));
  return p;
}

Mask mask_of(const npz::Array& a) {
  Mask m;
  for (double v : npz::as_doubles(a)) m.push_back(v != 0);
  return m;
}

struct Scene {
  Points g;
  Tracks tracks;
  QuadF quad;
  int seed;
};

Scene load_scene(const fs::path& file) {
  const npz::Archive a = npz::load_npz(file.string());
  Scene s;
  s.g = points_of(npz::member(a, "g"));
  const npz::Array& tr = npz::member(a, "tracks");
  s.tracks.n = static_cast<int>(tr.shape[0]);
  s.tracks.N = static_cast<int>(tr.shape[1]);
  s.tracks.xy = points_of(tr);
  s.tracks.vis = mask_of(npz::member(a, "vis"));
  const Points q = points_of(npz::member(a, "quad"));
  for (size_t k = 0; k < 4; ++k) s.quad[k] = q[k];
  s.seed = static_cast<int>(npz::as_doubles(npz::member(a, "seed"))[0]);
  return s;
}

TEST(FaceSolve, MatchesTheReferenceOnTwoPlanes) {
  lv::testing::TempDir dir("headfollow_solve");
  const std::string scene = (dir / "scene.npz").string(), ref = (dir / "ref.npz").string(),
                    ref_detail = (dir / "ref.json").string();
  oracle({"scene", scene});
  oracle({"solve", scene, ref, ref_detail});
  const Scene s = load_scene(scene);
  const npz::Archive r = npz::load_npz(ref);
  const int n = s.tracks.n;
  const size_t N = s.g.size();

  // The point selection keeps face A, and only A (B drifts away, C is never seen with it).
  const Mask on = plane_points(s.g, s.tracks, s.quad);
  EXPECT_EQ(on, mask_of(npz::member(r, "on_face")));
  EXPECT_EQ(std::count(on.begin(), on.begin() + 400, 1), 400);
  EXPECT_EQ(std::count(on.begin() + 400, on.end(), 1), 0);

  // frame_homography's inlier masks, frame by frame, as OpenCV-Python finds them.
  const Mask fits = mask_of(npz::member(r, "fits"));
  for (int f = 0; f < n; ++f) {
    Points p(s.tracks.xy.begin() + ptrdiff_t(f) * s.tracks.N,
             s.tracks.xy.begin() + ptrdiff_t(f + 1) * s.tracks.N);
    Mask vis(s.tracks.vis.begin() + ptrdiff_t(f) * s.tracks.N,
             s.tracks.vis.begin() + ptrdiff_t(f + 1) * s.tracks.N);
    const HomographyFit fit = frame_homography(s.g, p, vis, vis, HOMOGRAPHY_TOL);
    const Mask want(fits.begin() + ptrdiff_t(f) * N, fits.begin() + ptrdiff_t(f + 1) * N);
    EXPECT_EQ(fit.found ? fit.inl : Mask(N, 0), want) << "frame " << f;
  }

  SolveOptions opt;
  opt.seed = s.seed;
  const FaceSolve got = solve_face(s.g, s.tracks, s.quad, opt);
  const std::vector<double> rq = npz::as_doubles(npz::member(r, "quads"));
  const std::vector<double> rR = npz::as_doubles(npz::member(r, "R"));
  for (int f = 0; f < n; ++f) {
    for (size_t k = 0; k < 4; ++k) {
      const double wx = rq[size_t(f) * 8 + k * 2], wy = rq[size_t(f) * 8 + k * 2 + 1];
      if (std::isnan(wx)) {
        EXPECT_TRUE(std::isnan(got.quads[size_t(f)][k].x)) << "frame " << f;
      } else {
        EXPECT_NEAR(got.quads[size_t(f)][k].x, wx, 0.1) << "frame " << f;
        EXPECT_NEAR(got.quads[size_t(f)][k].y, wy, 0.1) << "frame " << f;
      }
    }
    if (std::isnan(rR[size_t(f)]))
      EXPECT_TRUE(std::isnan(got.R[size_t(f)])) << "frame " << f;
    else
      EXPECT_NEAR(got.R[size_t(f)], rR[size_t(f)], 1e-6 * rR[size_t(f)]) << "frame " << f;
  }
  // Rows, reasons and roundings word for word.
  const pyjson::Value want = pyjson::load_file(ref_detail);
  ASSERT_EQ(want.size(), size_t(n));
  for (int f = 0; f < n; ++f)
    EXPECT_EQ(pyjson::dumps(got.detail[size_t(f)]), pyjson::dumps(want.at(size_t(f))));

  // The scene keeps meeting every reason, a rival that takes over and one that does not.
  std::set<std::string> whys;
  int takeovers = 0, rivals = 0;
  for (const auto& row : got.detail) {
    if (const auto* w = row.find("why")) whys.insert(w->as_string());
    if (const auto* rv = row.find("rival")) {
      ++rivals;
      takeovers += rv->at(2).as_double() < 0.5 * rv->at(1).as_double();
    }
  }
  EXPECT_EQ(whys, (std::set<std::string>{
                      "too few visible points", "no homography", "inliers on a line",
                      "degenerate quad", "quad squashed beyond an edge-on view",
                      "the agreeing points are not the face's own (48% of the face agrees, 12% "
                      "of the set is the face)"}));
  EXPECT_EQ(takeovers, 1);
  EXPECT_GT(rivals, takeovers);
  // The seed frame opens the forward run: no rival, no lineage.
  EXPECT_EQ(pyjson::dumps(got.detail[size_t(s.seed)].at("frame")), "8");
  EXPECT_FALSE(got.detail[size_t(s.seed)].contains("rival"));
  EXPECT_FALSE(got.detail[size_t(s.seed)].contains("lineage"));
  EXPECT_FALSE(got.detail[size_t(s.seed) - 1].contains("lineage"));  // first of the backward run
}

TEST(FaceSolve, IdentityFramesGiveTheSeedQuadAndSeedChoice) {
  // 6 x 6 points, every frame the seed frame itself, except frame 1 which sees more points.
  Points g;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) g.emplace_back(100.f + 20.f * x, 100.f + 20.f * y);
  Tracks t;
  t.n = 3, t.N = static_cast<int>(g.size());
  for (int f = 0; f < 3; ++f) t.xy.insert(t.xy.end(), g.begin(), g.end());
  t.vis.assign(size_t(t.n) * t.N, 1);
  t.vis[0] = 0;  // frame 0 sees one point fewer
  t.vis[size_t(2) * t.N] = 0;
  const QuadF quad = picture::rect_quad(120.f, 120.f, 60.f, 60.f);
  const FaceSolve s = solve_face(g, t, quad);  // seed: frame 1, the most visible points
  EXPECT_EQ(s.detail[1].find("lineage"), nullptr);
  EXPECT_NE(s.detail[2].find("lineage"), nullptr);
  for (int f = 0; f < 3; ++f) {
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(s.quads[size_t(f)][k].x, quad[k].x, 1e-3);
      EXPECT_NEAR(s.quads[size_t(f)][k].y, quad[k].y, 1e-3);
    }
    EXPECT_NEAR(s.R[size_t(f)], 0.0025, 1e-9);  // no residual left
  }
  SolveOptions bad;
  bad.seed = 3;
  EXPECT_THROW(solve_face(g, t, quad, bad), std::invalid_argument);
}

TEST(PointSpread, Cases) {
  struct Case {
    Points p;
    double min_spread;
    bool want;
  } cases[] = {
      {{{0, 0}, {400, 0}, {0, 400}}, 40, false},                      // three points never count
      {{{0, 0}, {40, 0}, {40, 40}, {0, 40}}, 40, true},               // s_min / 2 = 20 > 10
      {{{0, 0}, {40, 0}, {40, 40}, {0, 40}}, 80, false},              // 20 is not > 20
      {{{0, 0}, {100, 0}, {200, 0}, {300, 0}, {400, 0}}, 1, false},   // a line
      {{{0, 0}, {100, 1}, {200, 0}, {300, 1}, {400, 0}}, 40, false},  // a thin band
  };
  for (const auto& c : cases) EXPECT_EQ(point_spread(c.p, c.min_spread), c.want) << c.min_spread;
}

TEST(PlanePoints, StartingSetAndItsFloorOfTwelve) {
  // passes = 0 returns the starting set: the points in the grown box, or all
  // points when the box holds fewer than 12.
  const QuadF quad = picture::rect_quad(100.f, 100.f, 50.f, 50.f);  // box 85..165 at grow 1.6
  for (int inside : {11, 12}) {
    Points g;
    for (int i = 0; i < inside; ++i) g.emplace_back(90.f + 5.f * i, 120.f);
    for (int i = 0; i < 10; ++i) g.emplace_back(300.f + 5.f * i, 300.f);
    Tracks t;
    t.n = 1, t.N = static_cast<int>(g.size()), t.xy = g, t.vis.assign(g.size(), 1);
    PlaneOptions opt;
    opt.passes = 0;
    const Mask m = plane_points(g, t, quad, opt);
    const long kept = std::count(m.begin(), m.end(), 1);
    EXPECT_EQ(kept, inside == 11 ? long(g.size()) : 12L) << inside;
  }
}

}  // namespace
}  // namespace lv::headfollow
