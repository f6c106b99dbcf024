/*
 * Exercises the four deformation routines, deform_from_tracks, smooth_deform, deform_from_flow and
 * fabric_follow, on synthetic clips and on one real video. make_clip renders a blurred noise
 * texture through per-frame homographies plus a smooth sinusoidal bend, writes JPEG frames and
 * full-rectangle masks, and keeps the homographies, amplitudes and quads in a BendClip.
 * write_tracks and true_D read that state, so they must run after make_clip. The first test
 * compares every result with a Python oracle run on the same files; the rest check that the true
 * bend is recovered, that a flat clip gives no bend, and the edge cases and error messages.
 */
#include "engine/lumivarn_engine/cloth/shirtink/deform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace si = lv::shirtink;
namespace fs = std::filesystem;

namespace {

// Marks a frame without a quad: a quad holding it fails lv::picture::all_finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The unit square through H, each coordinate rounded to float32 as quads travel.
lv::picture::QuadD quad_of(const cv::Matx33d& H) {
  lv::picture::QuadD q;
  // Each of the four unit-square corners is pushed through H and divided by the homogeneous
  // coordinate.
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2d c = lv::picture::unit_square<double>()[i];
    const cv::Vec3d h = H * cv::Vec3d(c.x, c.y, 1.0);
    // The cast to float and back puts float32 rounding into the stored corners; make_clip then
    // rebuilds H from these rounded corners, so H and the quads describe the same mapping.
    q[i] = {static_cast<float>(h[0] / h[2]), static_cast<float>(h[1] / h[2])};
  }
  return q;
}

lv::picture::QuadD nan_quad() {
  lv::picture::QuadD q;
  q.fill({kNaN, kNaN});
  return q;
}

// An axis-aligned square with its corner at (x, y) and side s; s = 0 puts all four corners on one
// point, giving the singular quad used below.
lv::picture::QuadD square(double x, double y, double s) {
  return lv::picture::rect_quad(x, y, s, s);
}

// A textured cloth seen through per-frame homographies and bent by a smooth
// sinusoidal field in frame pixels: the point with logo coordinates c lies at
// x where x - bend_f(x) = H_f(c).
struct BendClip {
  // Folder holding frames/, masks/ and tracks.npz of this clip.
  fs::path dir;
  // Number of frames and the seed frame index; the bend amplitude and the rotation are both zero
  // at the seed.
  int n = 0, seed = 0;
  cv::Size size{320, 240};
  // Bend amplitude per frame in pixels, indexed by frame.
  std::vector<double> amp;
  // Homography per frame from logo coordinates to frame pixels, built from the float-rounded
  // quads.
  std::vector<cv::Matx33d> H;
  si::Quads quads;
  std::vector<cv::Point2d> logo_pts;  // tracked points, logo coordinates

  // The x shift follows y and the y shift follows x, with a 140-pixel period and a y amplitude of
  // 0.7 times the x one; with amp 4 and x.y = 0 the x shift is 4 sin 0.4 ≈ 1.56 px.
  cv::Point2d bend(int f, cv::Point2d x) const {
    const double k = 2 * std::numbers::pi / 140.0;
    return {amp[static_cast<size_t>(f)] * std::sin(k * x.y + 0.4),
            0.7 * amp[static_cast<size_t>(f)] * std::sin(k * x.x + 1.1)};
  }
  // Solves x = H(c) + bend(x) by fixed-point iteration; the bend's slope is at most |amp| · 2π/140
  // ≈ 4 · 0.045 = 0.18, so 60 steps shrink the error far below double precision.
  cv::Point2d where(int f, cv::Point2d c) const {
    const cv::Vec3d h = H[static_cast<size_t>(f)] * cv::Vec3d(c.x, c.y, 1.0);
    const cv::Point2d base(h[0] / h[2], h[1] / h[2]);
    cv::Point2d x = base;
    for (int it = 0; it < 60; ++it) x = base + bend(f, x);
    return x;
  }
  // True displacement of every mesh node: {n, N, 2}.
  cv::Mat true_D() const {
    // One row per mesh node; columns 0 and 1 are the node's logo coordinates.
    const cv::Mat B = si::base_grid();
    cv::Mat D = si::zero_deformation(n, B.rows);
    for (int f = 0; f < n; ++f) {
      // Frames whose quad is a gap keep zero displacement.
      if (!lv::picture::all_finite(quads[static_cast<size_t>(f)])) continue;
      cv::Mat row = si::deform_row(D, f);
      for (int i = 0; i < B.rows; ++i) {
        const cv::Point2d c(B.at<double>(i, 0), B.at<double>(i, 1));
        const cv::Vec3d h = H[static_cast<size_t>(f)] * cv::Vec3d(c.x, c.y, 1.0);
        // The displacement is the bent position minus the plain homography position of the same
        // node.
        const cv::Point2d d = where(f, c) - cv::Point2d(h[0] / h[2], h[1] / h[2]);
        row.at<double>(i, 0) = d.x;
        row.at<double>(i, 1) = d.y;
      }
    }
    return D;
  }
};

// n frames, quads drifting, rotating and tilting; `bend` scales the bend
// (0: a plain homography per frame); gaps: frames written without a quad.
BendClip make_clip(const fs::path& dir, int n, int seed, double bend, std::vector<int> gaps = {}) {
  BendClip clip;
  clip.dir = dir;
  clip.n = n;
  clip.seed = seed;
  // Both folders are created up front; imwrite does not create them.
  fs::create_directories(dir / "frames");
  fs::create_directories(dir / "masks");
  cv::Mat noise(300, 300, CV_32F);
  // Fixed RNG state, so every clip is rendered from the same texture.
  cv::theRNG().state = 77;
  cv::randu(noise, 0, 255);
  cv::Mat tex;
  // The blur gives the noise structure that trackers and optical flow can follow; normalising
  // stretches it back to 0..255.
  cv::GaussianBlur(noise, tex, cv::Size(0, 0), 1.6);
  cv::normalize(tex, tex, 0, 255, cv::NORM_MINMAX);
  const double T = 100.0, off = 100.0;  // texture pixels per logo unit, offset
  for (int f = 0; f < n; ++f) {
    // amp = bend · 4 · sin(0.55 (f − seed)); for example f = seed + 1 gives about 4 · 0.52 = 2.1
    // px, and the seed frame gets 0.
    clip.amp.push_back(bend * 4.0 * std::sin(0.55 * (f - seed)));
    // Rotation of 0.02 rad and a 1% scale change per frame away from the seed; at the seed the
    // scale is 120 px per logo unit.
    const double a = 0.02 * (f - seed), sc = 120.0 * (1 + 0.01 * (f - seed));
    // Rotation-scale block, a translation drifting by (1.5, 0.8) px per frame, and a bottom row
    // growing with f that adds perspective tilt.
    cv::Matx33d S(sc * std::cos(a), -sc * std::sin(a), 95 + 1.5 * f, sc * std::sin(a),
                  sc * std::cos(a), 60 + 0.8 * f, 0.0002 * f, 0.0001 * f, 1.0);
    const lv::picture::QuadD q = quad_of(S);
    clip.H.push_back(si::quad_homography(q));  // the quads define the homography
    clip.quads.push_back(q);
  }
  cv::Mat mask(clip.size, CV_8U, cv::Scalar(0));
  // The same mask serves every frame: a filled 250 × 200 rectangle at (40, 25).
  cv::rectangle(mask, cv::Rect(40, 25, 250, 200), cv::Scalar(255), cv::FILLED);
  for (int f = 0; f < n; ++f) {
    // The inverse homography maps frame pixels back to logo coordinates for the backward warp.
    const cv::Matx33d Hi = clip.H[static_cast<size_t>(f)].inv();
    cv::Mat mx(clip.size, CV_32F), my(clip.size, CV_32F);
    for (int y = 0; y < clip.size.height; ++y)
      for (int x = 0; x < clip.size.width; ++x) {
        const cv::Point2d p(x, y);
        // By the definition of the bend, p − bend(p) is exactly H(c) for the logo point c seen at
        // p, so the render needs no iteration, unlike where().
        const cv::Point2d qpt = p - clip.bend(f, p);
        const cv::Vec3d c = Hi * cv::Vec3d(qpt.x, qpt.y, 1.0);
        // The logo unit square lands on texture pixels 100..200, i.e. 100 texture pixels per unit
        // offset by 100.
        mx.at<float>(y, x) = static_cast<float>(c[0] / c[2] * T + off);
        my.at<float>(y, x) = static_cast<float>(c[1] / c[2] * T + off);
      }
    cv::Mat img, img8;
    // Reflecting the border gives texture everywhere, even where logo coordinates fall outside the
    // 300 × 300 texture.
    cv::remap(tex, img, mx, my, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    img.convertTo(img8, CV_8U);
    // Near-lossless JPEG keeps compression noise small for the flow-based estimates.
    cv::imwrite((dir / "frames" / lv::names::frame(f)).string(), img8,
                {cv::IMWRITE_JPEG_QUALITY, 98});
    cv::imwrite((dir / "masks" / lv::names::frame(f, "png")).string(), mask);
  }
  // Gaps are applied after rendering, so gap frames still have pictures and homographies; only
  // their quads are NaN.
  for (int g : gaps) clip.quads[static_cast<size_t>(g)] = nan_quad();
  // A 33 × 33 grid from −0.3 to 1.3 in steps of 0.05, 1089 points; the 1.3001 bound keeps the last
  // value despite summing rounding.
  for (double v = -0.3; v <= 1.3001; v += 0.05)
    for (double u = -0.3; u <= 1.3001; u += 0.05) clip.logo_pts.push_back({u, v});
  return clip;
}

// Writes the clip's point-track archive; `hide(f, j)` hides point j in frame f.
void write_tracks(const BendClip& clip, const std::function<bool(int, int)>& hide = nullptr) {
  const size_t P = clip.logo_pts.size(), n = static_cast<size_t>(clip.n);
  // tracks is {n, P, 2} flattened with index (f · P + j) · 2; g holds each point's position in the
  // seed frame.
  std::vector<float> tracks(n * P * 2), g(P * 2);
  // A bool array rather than std::vector<bool>, whose packed bits cannot back a std::span<const
  // bool>.
  std::unique_ptr<bool[]> vis(new bool[n * P]);
  for (size_t f = 0; f < n; ++f)
    for (size_t j = 0; j < P; ++j) {
      const cv::Point2d x = clip.where(static_cast<int>(f), clip.logo_pts[j]);
      tracks[(f * P + j) * 2] = static_cast<float>(x.x);
      tracks[(f * P + j) * 2 + 1] = static_cast<float>(x.y);
      // Without a hide function every point is visible.
      vis[f * P + j] = !(hide && hide(static_cast<int>(f), static_cast<int>(j)));
      if (static_cast<int>(f) == clip.seed) {
        g[j * 2] = static_cast<float>(x.x);
        g[j * 2 + 1] = static_cast<float>(x.y);
      }
    }
  // A named int64 lets the zero-dimensional seed array be given as a one-element span.
  const int64_t seed = clip.seed;
  lv::npz::save_npz((clip.dir / "tracks.npz").string(),
                    {{"tracks", lv::npz::Array::f4({n, P, 2}, tracks)},
                     {"vis", lv::npz::Array::b1({n, P}, std::span<const bool>(vis.get(), n * P))},
                     {"g", lv::npz::Array::f4({P, 2}, g)},
                     {"seed", lv::npz::Array::i8({}, std::span<const int64_t>(&seed, 1))}},
                    true);
}

std::string path(const fs::path& p) {
  return p.string();
}

double max_abs(const cv::Mat& m) {
  double lo, hi;
  // Reshaping to one channel, one row lets minMaxIdx see every element of a multi-dimensional or
  // multi-channel Mat; the result is the largest magnitude.
  cv::minMaxIdx(m.reshape(1, 1), &lo, &hi);
  return std::max(std::abs(lo), std::abs(hi));
}

// Correlation of D with the plain affine residual of the true bend, over
// nodes whose support weight is above 0.5.
double bend_correlation(const cv::Mat& D, const cv::Mat& W, const cv::Mat& truth) {
  const cv::Mat B = si::base_grid();
  std::vector<double> a, b;
  for (int f = 0; f < D.size[0]; ++f) {
    // All-ones weights fit the truth of frame f by plain least squares over the base grid; t is
    // used as the reference the estimate is compared with.
    const cv::Mat t =
        si::weighted_lstsq(B, si::deform_row(truth, f), cv::Mat::ones(B.rows, 1, CV_64F));
    const cv::Mat d = si::deform_row(D, f);
    for (int i = 0; i < B.rows; ++i) {
      // Nodes with weight at most 0.5 are left out; x and y of each kept node enter as two
      // samples.
      if (W.at<double>(f, i) <= 0.5) continue;
      for (int k = 0; k < 2; ++k) {
        a.push_back(d.at<double>(i, k));
        b.push_back(t.at<double>(i, k));
      }
    }
  }
  // With fewer than 10 samples the result is 0, so a nearly empty estimate fails the > 0.9 checks.
  if (a.size() < 10) return 0.0;
  // These Mats wrap the vectors without copying.
  cv::Mat A(a, false), Bm(b, false);
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(A, ma, sa);
  cv::meanStdDev(Bm, mb, sb);
  // Pearson correlation: meanStdDev returns population deviations, so dividing the centred dot
  // product by the count matches them.
  return (A - ma[0]).dot(Bm - mb[0]) / a.size() / (sa[0] * sb[0]);
}

void expect_mat_near(const cv::Mat& got, const cv::Mat& want, double tol, const std::string& what) {
  // An ASSERT here leaves only this helper; the caller's test carries on.
  ASSERT_EQ(got.total(), want.total()) << what;
  cv::Mat g = got.reshape(1, 1), w = want.reshape(1, 1);
  double worst = 0;
  // Both matrices are read as doubles, so they must be CV_64F.
  for (int i = 0; i < g.cols; ++i)
    worst = std::max(worst, std::abs(g.at<double>(i) - w.at<double>(i)));
  EXPECT_LE(worst, tol) << what;
}

cv::Mat npz_mat(const lv::npz::Archive& ar, const std::string& key) {
  const lv::npz::Array& a = lv::npz::member(ar, key);
  std::vector<int> sizes;
  for (size_t s : a.shape) sizes.push_back(static_cast<int>(s));
  // An N-dimensional double Mat with the archive member's shape, filled from its double view.
  cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), CV_64F);
  const auto v = a.view<double>();
  std::copy(v.begin(), v.end(), m.ptr<double>());
  return m;
}

void expect_opt(const std::optional<double>& got, const lv::pyjson::Value& want, double tol,
                const char* key) {
  // A JSON null must match an empty optional; otherwise both must have values within tol.
  if (want.is_null()) {
    EXPECT_FALSE(got) << key;
  } else {
    ASSERT_TRUE(got) << key;
    EXPECT_NEAR(*got, want.as_double(), tol) << key;
  }
}

}  // namespace

// One seeded synthetic run through all four functions, here and in NumPy.
// Frame 9 has no quad; in frame 3 only 8 points are visible, in frame 4 only 7.
TEST(DeformOracle, AgreesWithNumPy) {
  // Two threads, matching the "threads" value handed to the oracle.
  cv::setNumThreads(2);
  const fs::path dir = lv::testing::fresh_test_dir("deform_oracle");
  const int n = 16;
  // 16 frames, seed 5, full bend, and no quad in frame 9.
  BendClip clip = make_clip(dir, n, 5, 1.0, {9});
  write_tracks(clip, [](int f, int j) {
    // Frame 3 shows only points 500..507, eight of them; frame 4 shows only 500..506, seven.
    return (f == 3 && (j < 500 || j >= 508)) || (f == 4 && (j < 500 || j >= 507));
  });
  // Quads packed as n × 8 doubles, saved below as {n, 4, 2}.
  cv::Mat q(n, 8, CV_64F);
  for (int f = 0; f < n; ++f)
    lv::picture::to_mat(clip.quads[static_cast<size_t>(f)]).reshape(1, 1).copyTo(q.row(f));
  // The true displacement is saved for the oracle and is also the mesh that fabric_follow is
  // scored with.
  const cv::Mat truth = clip.true_D();
  lv::npz::save_npy(path(dir / "quads.npy"),
                    lv::npz::Array::f8({static_cast<size_t>(n), 4, 2},
                                       std::span<const double>(q.ptr<double>(), n * 8)));
  lv::npz::save_npy(
      path(dir / "Dfollow.npy"),
      lv::npz::Array::f8({static_cast<size_t>(n), static_cast<size_t>(truth.size[1]), 2},
                         std::span<const double>(truth.ptr<double>(), truth.total())));
  // The oracle gets the grid size, margin and parameter values from here; several C++ calls below
  // leave those parameters out, so the values written here must match what those calls use.
  std::ofstream(dir / "params.json")
      << "{\"G\": " << si::G() << ", \"MARGIN\": " << si::MARGIN() << ", \"n\": " << n
      << ", \"seed\": 5, \"carry\": 0.85, \"step\": 8, \"max_frac\": 0.04, \"sigma\": 1.5, "
         "\"threads\": 2}";

  const si::Deformation t =
      si::deform_from_tracks(path(dir / "tracks.npz"), clip.quads, n, path(dir / "masks"));
  const auto [Ds, stats] = si::smooth_deform(t.D, clip.quads, n);
  const si::Deformation fl =
      si::deform_from_flow(path(dir / "frames"), path(dir / "masks"), clip.quads, n, 5);
  const si::FollowResult follow =
      si::fabric_follow(path(dir / "frames"), path(dir / "masks"), clip.quads, truth, 8);

  // The script reads the folder, writes oracle.npz and prints the statistics as JSON on standard
  // output.
  const auto res = lv::process::run({LV_PYTHON, LV_TEST_DIR "/deform_oracle.py", path(dir)});
  ASSERT_EQ(res.status, 0) << res.err;
  const lv::npz::Archive ar = lv::npz::load_npz(path(dir / "oracle.npz"));
  // Track and smoothing results must agree to 1e-9; the flow results are held only to 1e-5.
  expect_mat_near(t.D, npz_mat(ar, "Dt"), 1e-9, "tracks D");
  expect_mat_near(t.W, npz_mat(ar, "Wt"), 1e-9, "tracks W");
  expect_mat_near(Ds, npz_mat(ar, "Ds"), 1e-9, "smoothed D");
  expect_mat_near(fl.D, npz_mat(ar, "Df"), 1e-5, "flow D");
  expect_mat_near(fl.W, npz_mat(ar, "Wf"), 1e-5, "flow W");
  const lv::pyjson::Value js = lv::pyjson::loads(res.out);
  const auto& st = js.at("stats");
  EXPECT_NEAR(stats.deform_mag_p95_px, st.at("deform_mag_p95_px").as_double(), 1e-9);
  EXPECT_NEAR(stats.deform_jerk_p95_pct, st.at("deform_jerk_p95_pct").as_double(), 1e-9);
  EXPECT_NEAR(stats.deform_jerk_max_pct, st.at("deform_jerk_max_pct").as_double(), 1e-9);
  const auto& fo = js.at("follow");
  EXPECT_EQ(follow.points, fo.at("points").as_int());
  EXPECT_EQ(follow.nonrigid_points, fo.at("nonrigid_points").as_int());
  expect_opt(follow.quad_err_med_pct, fo.at("quad_err_med_pct"), 1e-5, "quad");
  expect_opt(follow.mesh_err_med_pct, fo.at("mesh_err_med_pct"), 1e-5, "mesh");
  expect_opt(follow.nonrigid_quad_med_pct, fo.at("nonrigid_quad_med_pct"), 1e-5, "nr quad");
  expect_opt(follow.nonrigid_mesh_med_pct, fo.at("nonrigid_mesh_med_pct"), 1e-5, "nr mesh");
  // Keeps the follow comparison from passing on an empty measurement.
  EXPECT_GT(follow.points, 0);
  // The gap frame and the 7-point frame are skipped, the 8-point frame is measured.
  EXPECT_EQ(cv::countNonZero(t.W.row(9)), 0);
  EXPECT_EQ(cv::countNonZero(t.W.row(4)), 0);
  EXPECT_GT(cv::countNonZero(t.W.row(3)), 0);
  // A non-zero jerk shows the statistics compared above are not trivially zero.
  EXPECT_GT(stats.deform_jerk_max_pct, 0.0);
}

TEST(DeformTruth, BothSourcesRecoverTheBend) {
  cv::setNumThreads(2);
  const fs::path dir = lv::testing::fresh_test_dir("deform_truth");
  const int n = 10;
  // Ten frames, seed 4, full bend, no gaps.
  BendClip clip = make_clip(dir, n, 4, 1.0);
  write_tracks(clip);
  const cv::Mat truth = clip.true_D();
  const si::Deformation t =
      si::deform_from_tracks(path(dir / "tracks.npz"), clip.quads, n, path(dir / "masks"));
  const si::Deformation fl =
      si::deform_from_flow(path(dir / "frames"), path(dir / "masks"), clip.quads, n, 4);
  // Both estimates must correlate above 0.9 with the affine residual of the true bend where they
  // claim support.
  EXPECT_GT(bend_correlation(t.D, t.W, truth), 0.9);
  EXPECT_GT(bend_correlation(fl.D, fl.W, truth), 0.9);
  // The track estimate must also reach more than half a pixel, so the correlation is not measured
  // on noise.
  EXPECT_GT(max_abs(t.D), 0.5);

  // The true bend (less its affine part, which the quads carry) predicts the
  // cloth better than the quads; zeros change nothing.
  cv::Mat bend = si::zero_deformation(n, truth.size[1]);
  const cv::Mat B = si::base_grid();
  for (int f = 0; f < n; ++f)
    si::weighted_lstsq(B, si::deform_row(truth, f), cv::Mat::ones(B.rows, 1, CV_64F))
        .copyTo(si::deform_row(bend, f));
  const si::FollowResult bent =
      si::fabric_follow(path(dir / "frames"), path(dir / "masks"), clip.quads, bend);
  // At least 40 non-rigid points, so the medians dereferenced next exist.
  ASSERT_GE(bent.nonrigid_points, 40);
  // The bent mesh must cut the median error by at least 10% against the quads alone.
  EXPECT_LT(*bent.mesh_err_med_pct, 0.9 * *bent.quad_err_med_pct);
  const si::FollowResult flat =
      si::fabric_follow(path(dir / "frames"), path(dir / "masks"), clip.quads,
                        si::zero_deformation(n, truth.size[1]));
  // A zero mesh changes no measured point and makes the mesh and quad errors equal exactly.
  EXPECT_EQ(flat.points, bent.points);
  EXPECT_EQ(*flat.mesh_err_med_pct, *flat.quad_err_med_pct);
  EXPECT_EQ(*flat.nonrigid_mesh_med_pct, *flat.nonrigid_quad_med_pct);
}

TEST(DeformTruth, PlainHomographyGivesNoBend) {
  cv::setNumThreads(2);
  const fs::path dir = lv::testing::fresh_test_dir("deform_flat");
  const int n = 6;
  // bend 0 makes every amplitude zero, so where() returns the plain homography position.
  BendClip clip = make_clip(dir, n, 2, 0.0);
  write_tracks(clip);
  const si::Deformation t =
      si::deform_from_tracks(path(dir / "tracks.npz"), clip.quads, n, path(dir / "masks"));
  // Over 40 nodes per frame on average must carry weight above 0.9.
  EXPECT_GT(cv::countNonZero(t.W > 0.9), n * 40);
  // Exact tracks give displacements within 1e-3 px; the flow estimate from JPEG frames is allowed
  // 0.1 px.
  EXPECT_LE(max_abs(t.D), 1e-3);
  const si::Deformation fl =
      si::deform_from_flow(path(dir / "frames"), path(dir / "masks"), clip.quads, n, 2);
  EXPECT_LE(max_abs(fl.D), 0.1);
  // A frame away from the seed must still have over 20 well-supported nodes.
  EXPECT_GT(cv::countNonZero(fl.W.row(3) > 0.5), 20);
}

namespace {

// Nine points on a 128-pixel square quad (exact homography): eight sit where
// the quad puts them, the ninth `off` pixels to the right.
si::PointTracks nine_points(double off) {
  si::PointTracks t;
  const int sizes[3] = {1, 9, 2};
  // One frame of nine points, {1, 9, 2}.
  t.tracks = cv::Mat(3, sizes, CV_64F);
  t.g = cv::Mat(9, 2, CV_64F);
  for (int j = 0; j < 9; ++j) {
    // x runs 16..112 in steps of 12 and y cycles 20, 30, 40, all inside the 128-pixel square.
    const double x = 16 + 12 * j, y = 20 + 10 * (j % 3);
    t.g.at<double>(j, 0) = x;
    t.g.at<double>(j, 1) = y;
    // With seed 0, g and frame 0 differ only in point 8, by off pixels along x.
    t.tracks.ptr<double>(0)[2 * j] = x + (j == 8 ? off : 0.0);
    t.tracks.ptr<double>(0)[2 * j + 1] = y;
  }
  t.vis = cv::Mat(1, 9, CV_8U, cv::Scalar(1));
  t.seed = 0;
  return t;
}

si::MaskReader full_mask() {
  // The frame index is ignored: every frame gets a 200 × 200 all-fabric mask.
  return [](int) { return cv::Mat(200, 200, CV_8U, cv::Scalar(255)); };
}

}  // namespace

TEST(DeformFromTracks, OutlierBoundSeedQuadAndFailures) {
  // One frame whose quad is the 128-pixel square at the origin.
  const si::Quads square1{square(0, 0, 128)};
  // dev equal to the bound (3 px) is an outlier: all inliers agree, no bend.
  // Just inside it, the ninth point bends the mesh.
  EXPECT_EQ(max_abs(si::deform_from_tracks(nine_points(3.0), square1, 1, full_mask()).D), 0.0);
  EXPECT_GT(max_abs(si::deform_from_tracks(nine_points(2.999), square1, 1, full_mask()).D), 1e-3);

  // A missing or singular seed quad places no point: zeros, masks never read.
  const si::MaskReader never = [](int f) -> cv::Mat {
    ADD_FAILURE() << "mask of frame " << f << " read";
    return {};
  };
  // A NaN seed quad and a zero-size one, whose corners all sit at (5, 5).
  for (const lv::picture::QuadD& bad : {nan_quad(), square(5, 5, 0)}) {
    const si::Deformation d = si::deform_from_tracks(nine_points(1.0), {bad}, 1, never);
    EXPECT_EQ(max_abs(d.D), 0.0);
    EXPECT_EQ(max_abs(d.W), 0.0);
    // checkRange confirms the zeros hold no NaN or infinity.
    EXPECT_TRUE(cv::checkRange(d.D));
  }
  // A frame without a quad is skipped without reading its mask.
  si::PointTracks two = nine_points(1.0);
  const int sizes[3] = {2, 9, 2};
  cv::Mat tr(3, sizes, CV_64F);
  std::copy(two.tracks.ptr<double>(), two.tracks.ptr<double>() + 18, tr.ptr<double>());
  std::copy(two.tracks.ptr<double>(), two.tracks.ptr<double>() + 18, tr.ptr<double>(1));
  two.tracks = tr;
  two.vis = cv::Mat(2, 9, CV_8U, cv::Scalar(1));
  const si::MaskReader frame0_only = [](int f) -> cv::Mat {
    EXPECT_EQ(f, 0);
    return cv::Mat(200, 200, CV_8U, cv::Scalar(255));
  };
  // Frame 1's quad is NaN; the reader checks that only frame 0's mask is asked for.
  EXPECT_NO_THROW(si::deform_from_tracks(two, {square1[0], nan_quad()}, 2, frame0_only));
  // Frames beyond the archive, a seed without a quad entry, a missing mask.
  EXPECT_THROW(si::deform_from_tracks(nine_points(1.0), {square1[0], square1[0]}, 2, full_mask()),
               std::out_of_range);
  si::PointTracks far = nine_points(1.0);
  // Seed 3 has no entry in a one-quad list.
  far.seed = 3;
  EXPECT_THROW(si::deform_from_tracks(far, square1, 1, full_mask()), std::out_of_range);
  // A fresh empty folder, so the mask of frame 0 is missing and the error must name its path.
  const fs::path dir = lv::testing::fresh_test_dir("deform_nomask");
  try {
    si::deform_from_tracks(nine_points(1.0), square1, 1, si::mask_folder(path(dir)));
    ADD_FAILURE() << "no error for a missing mask";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path(dir / "00000.png")), std::string::npos) << e.what();
  }
}

TEST(DeformFromTracks, ArchiveWithFewerVisibilityFramesIsRefused) {
  const fs::path dir = lv::testing::fresh_test_dir("deform_shortvis");
  const si::PointTracks t = nine_points(1.0);
  std::vector<double> tracks;
  // Three identical track frames; only the visibility frame count varies.
  for (int f = 0; f < 3; ++f)
    tracks.insert(tracks.end(), t.tracks.ptr<double>(), t.tracks.ptr<double>() + 18);
  const std::vector<double> g(t.g.ptr<double>(), t.g.ptr<double>() + 18);
  const int64_t seed = 0;
  for (const size_t vis_frames : {size_t(3), size_t(2)}) {
    const std::unique_ptr<bool[]> vis(new bool[vis_frames * 9]);
    std::fill(vis.get(), vis.get() + vis_frames * 9, true);
    const std::string archive = path(dir / ("vis" + std::to_string(vis_frames) + ".npz"));
    lv::npz::save_npz(archive,
                      {{"tracks", lv::npz::Array::f8({3, 9, 2}, tracks)},
                       {"vis", lv::npz::Array::b1({vis_frames, 9}, std::span<const bool>(
                                                                       vis.get(), vis_frames * 9))},
                       {"g", lv::npz::Array::f8({9, 2}, g)},
                       {"seed", lv::npz::Array::i8({}, std::span<const int64_t>(&seed, 1))}},
                      false);
    // Three visibility frames for three track frames load normally.
    if (vis_frames == 3) {
      EXPECT_EQ(si::load_point_tracks(archive).vis.rows, 3);
      continue;
    }
    try {
      si::load_point_tracks(archive);
      ADD_FAILURE() << "an archive with 2 visibility frames for 3 track frames was loaded";
    } catch (const lv::npz::Error& e) {
      // The error text must be exactly the archive path followed by the reason.
      EXPECT_EQ(std::string(e.what()), archive + ": vis has fewer frames than tracks");
    }
  }
}

TEST(SmoothDeform, LimitsFillsAndStatistics) {
  // A square at the origin; its width sets the limit, 0.04 · width judging by the cases below.
  const auto quad_w = [](double w) { return square(0, 0, w); };
  // Every node of every frame displaced by (dx, dy), with four nodes.
  const auto constant = [](int n, double dx, double dy) {
    cv::Mat D = si::zero_deformation(n, 4);
    for (int f = 0; f < n; ++f)
      for (int i = 0; i < 4; ++i) {
        si::deform_row(D, f).at<double>(i, 0) = dx;
        si::deform_row(D, f).at<double>(i, 1) = dy;
      }
    return D;
  };
  // Constant displacement within the limit: unchanged, zero jerk.
  {
    // Magnitude 5 is under the 8 px limit at width 200, so nothing changes and the 95th percentile
    // is 5.
    auto [E, st] = si::smooth_deform(constant(5, 3, 4), si::Quads(5, quad_w(200)), 5);
    EXPECT_NEAR(max_abs(E - constant(5, 3, 4)), 0.0, 1e-12);
    EXPECT_NEAR(st.deform_mag_p95_px, 5.0, 1e-12);
    EXPECT_NEAR(st.deform_jerk_max_pct, 0.0, 1e-12);
  }
  // 10 px at width 200 is cut to 8 in the same direction; n = 2 has no jerk.
  {
    // (6, 8) has magnitude 10; scaling by 8/10 gives (4.8, 6.4).
    auto [E, st] = si::smooth_deform(constant(2, 6, 8), si::Quads(2, quad_w(200)), 2);
    EXPECT_NEAR(si::deform_row(E, 1).at<double>(0, 0), 4.8, 1e-12);
    EXPECT_NEAR(si::deform_row(E, 1).at<double>(0, 1), 6.4, 1e-12);
    EXPECT_EQ(st.deform_jerk_p95_pct, 0.0);
    EXPECT_EQ(st.deform_jerk_max_pct, 0.0);
    EXPECT_NEAR(st.deform_mag_p95_px, 8.0, 1e-12);
  }
  // A gap between widths 180 and 220 takes 200: limit 8 px there.
  {
    // Limits 0.04 · 180 = 7.2, 0.04 · 200 = 8 for the gap, 0.04 · 220 = 8.8; a y shift of 20 is
    // cut to each.
    auto [E, st] = si::smooth_deform(constant(3, 0, 20), {quad_w(180), nan_quad(), quad_w(220)}, 3);
    EXPECT_NEAR(si::deform_row(E, 0).at<double>(0, 1), 7.2, 1e-12);
    EXPECT_NEAR(si::deform_row(E, 1).at<double>(0, 1), 8.0, 1e-12);
    EXPECT_NEAR(si::deform_row(E, 2).at<double>(0, 1), 8.8, 1e-12);
    // jerk = |8.8 - 16 + 7.2| = 0 here; the zero-limit case zeroes everything.
    auto [Z, zs] = si::smooth_deform(constant(3, 1, 1), si::Quads(3, quad_w(100)), 3, 0.0);
    EXPECT_EQ(max_abs(Z), 0.0);
    EXPECT_EQ(zs.deform_mag_p95_px, 0.0);
  }
  // A one-frame spike spreads over 6 frames on either side, no further.
  {
    // One node in 21 frames; at width 1000 the limit is far above the 1 px spike, so only the
    // smoothing acts.
    cv::Mat D = si::zero_deformation(21, 1);
    si::deform_row(D, 10).at<double>(0, 0) = 1.0;
    auto [E, st] = si::smooth_deform(D, si::Quads(21, quad_w(1000)), 21);
    // The spread reaches frames 4 and 16 and is exactly zero at 3 and 17.
    EXPECT_GT(si::deform_row(E, 4).at<double>(0, 0), 0.0);
    EXPECT_GT(si::deform_row(E, 16).at<double>(0, 0), 0.0);
    EXPECT_EQ(si::deform_row(E, 3).at<double>(0, 0), 0.0);
    EXPECT_EQ(si::deform_row(E, 17).at<double>(0, 0), 0.0);
    EXPECT_GT(st.deform_jerk_max_pct, 0.0);
  }
  // No quad in the whole clip: flat, with 0.0 statistics (never NaN).
  {
    // With every quad NaN the output is zero and the statistics serialise as 0.0.
    auto [E, st] = si::smooth_deform(constant(4, 3, 3), si::Quads(4, nan_quad()), 4);
    EXPECT_EQ(max_abs(E), 0.0);
    EXPECT_EQ(
        lv::pyjson::dumps(st.to_json()),
        "{\"deform_mag_p95_px\": 0.0, \"deform_jerk_p95_pct\": 0.0, \"deform_jerk_max_pct\": 0.0}");
  }
}

TEST(DeformFromFlow, WalksCarryAndFailures) {
  cv::setNumThreads(2);
  const fs::path dir = lv::testing::fresh_test_dir("deform_walk");
  const int n = 7;
  // Seven frames, seed 0, no quad in frame 3.
  BendClip clip = make_clip(dir, n, 0, 1.0, {3});
  const std::string frames = path(dir / "frames"), masks = path(dir / "masks");
  // Frame 3 has no quad: it and frame 4 carry the previous displacement.
  for (double carry : {0.85, 1.0}) {
    const si::Deformation d = si::deform_from_flow(frames, masks, clip.quads, n, 0, carry);
    // The seed frame is the reference and has zero displacement.
    EXPECT_EQ(max_abs(si::deform_row(d.D, 0)), 0.0);
    EXPECT_GT(max_abs(si::deform_row(d.D, 2)), 0.1);
    EXPECT_LE(max_abs(si::deform_row(d.D, 3) - carry * si::deform_row(d.D, 2)), 1e-12);
    EXPECT_LE(max_abs(si::deform_row(d.D, 4) - carry * si::deform_row(d.D, 3)), 1e-12);
    // Carried frames are unmeasured: zero weight in both.
    EXPECT_EQ(cv::countNonZero(d.W.row(3)) + cv::countNonZero(d.W.row(4)), 0);
    // Frame 5 has a quad and is measured again.
    EXPECT_GT(cv::countNonZero(d.W.row(5)), 0);
  }
  // carry 0 keeps nothing; the last frame as seed walks backwards only; n = 1.
  EXPECT_EQ(max_abs(si::deform_from_flow(frames, masks, clip.quads, n, 0, 0.0).D), 0.0);
  const si::Deformation back = si::deform_from_flow(frames, masks, clip.quads, n, n - 1);
  // With the last frame as seed its own row is zero and frame 0 is reached walking back.
  EXPECT_EQ(max_abs(si::deform_row(back.D, n - 1)), 0.0);
  EXPECT_GT(cv::countNonZero(back.W.row(0)), 0);
  // A one-frame clip has only the seed, so D and W stay zero.
  const si::Deformation one = si::deform_from_flow(frames, masks, clip.quads, 1, 0);
  EXPECT_EQ(max_abs(one.D) + max_abs(one.W), 0.0);
  // Seeds outside the clip, a missing mask of a measured frame.
  EXPECT_THROW(si::deform_from_flow(frames, masks, clip.quads, n, n), std::invalid_argument);
  EXPECT_THROW(si::deform_from_flow(frames, masks, clip.quads, n, -1), std::invalid_argument);
  // Frame 5 is measured, so its missing mask must raise an error naming the file.
  fs::remove(dir / "masks" / "00005.png");
  try {
    si::deform_from_flow(frames, masks, clip.quads, n, 0);
    ADD_FAILURE() << "no error for a missing mask";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("00005.png"), std::string::npos) << e.what();
  }
}

TEST(FabricFollow, PairsNullsAndFailures) {
  cv::setNumThreads(2);
  const fs::path dir = lv::testing::fresh_test_dir("follow_pairs");
  const int n = 20;
  // Twenty frames, seed 0, full bend, no gaps.
  BendClip clip = make_clip(dir, n, 0, 1.0);
  const std::string frames = path(dir / "frames"), masks = path(dir / "masks");
  // A zero mesh with G · G nodes per frame.
  const cv::Mat zeros = si::zero_deformation(n, si::G() * si::G());
  // n <= step tests nothing: counts 0, medians null.
  const si::FollowResult none = si::fabric_follow(
      frames, masks, si::Quads(clip.quads.begin(), clip.quads.begin() + 8), zeros, 8);
  EXPECT_EQ(
      lv::pyjson::dumps(none.to_json()),
      "{\"points\": 0, \"quad_err_med_pct\": null, \"mesh_err_med_pct\": null, "
      "\"nonrigid_points\": 0, \"nonrigid_quad_med_pct\": null, \"nonrigid_mesh_med_pct\": null}");
  // An empty quad list measures nothing either.
  EXPECT_EQ(si::fabric_follow(frames, masks, {}, zeros).points, 0);
  // Step 8 pairs (0, 8), (4, 12), (8, 16): no other frame is read.
  for (int f = 0; f < n; ++f)
    if (f % 4 != 0 || f == 20) fs::remove(dir / "frames" / lv::names::frame(f));
  const si::FollowResult s8 = si::fabric_follow(frames, masks, clip.quads, zeros, 8);
  EXPECT_GT(s8.points, 0);
  // Without the quad of frame 8 only (4, 12) is left.
  si::Quads gap = clip.quads;
  // Without frame 8's quad, the pairs starting or ending at frame 8 drop out.
  gap[8] = nan_quad();
  const si::FollowResult g8 = si::fabric_follow(frames, masks, gap, zeros, 8);
  EXPECT_GT(g8.points, 0);
  EXPECT_LT(g8.points, s8.points);
  // A missing later picture fails at the tracking and names it.
  fs::remove(dir / "frames" / lv::names::frame(12));
  try {
    si::fabric_follow(frames, masks, clip.quads, zeros, 8);
    ADD_FAILURE() << "no error for a missing picture";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("00012.jpg"), std::string::npos) << e.what();
  }
  // A singular earlier quad with corners inside it is a clear error naming the frame.
  si::Quads bad = clip.quads;
  // The first three corners are collinear, so no homography fits this quad.
  bad[0] = {cv::Point2d(80, 60), {160, 60}, {240, 60}, {160, 200}};
  try {
    si::fabric_follow(frames, masks, bad, zeros, 8);
    ADD_FAILURE() << "no error for a singular quad";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("frame 0"), std::string::npos) << e.what();
  }
  // D without rows for the frames reached.
  EXPECT_THROW(
      si::fabric_follow(frames, masks, clip.quads, si::zero_deformation(4, si::G() * si::G()), 8),
      std::out_of_range);
}

// Real footage: a fixed quad on Megamind.avi with a flat mesh.
TEST(FabricFollow, RealFootageFlatMesh) {
  const std::string video = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
  // Fails with a clear message if the OpenCV sample video is not installed.
  ASSERT_TRUE(fs::exists(video)) << "opencv-doc examples data missing";
  cv::VideoCapture cap(video);
  ASSERT_TRUE(cap.isOpened());
  const fs::path dir = lv::testing::fresh_test_dir("follow_megamind");
  fs::create_directories(dir / "frames");
  fs::create_directories(dir / "masks");
  const int n = 12;
  cv::Mat img;
  for (int f = 0; f < n; ++f) {
    // Each of the first 12 frames must be read; masks mark every pixel as fabric.
    ASSERT_TRUE(cap.read(img));
    cv::imwrite(path(dir / "frames" / lv::names::frame(f)), img);
    cv::imwrite(path(dir / "masks" / lv::names::frame(f, "png")),
                cv::Mat(img.size(), CV_8U, cv::Scalar(255)));
  }
  // One fixed 250 × 240 rectangle at (170, 60) for every frame.
  const lv::picture::QuadD q = lv::picture::rect_quad<double>(170, 60, 250, 240);
  const si::FollowResult r =
      si::fabric_follow(path(dir / "frames"), path(dir / "masks"), si::Quads(n, q),
                        si::zero_deformation(n, si::G() * si::G()));
  ASSERT_GT(r.points, 0);
  ASSERT_TRUE(r.quad_err_med_pct && std::isfinite(*r.quad_err_med_pct));
  // With a zero mesh, mesh and quad errors must be identical.
  EXPECT_EQ(*r.mesh_err_med_pct, *r.quad_err_med_pct);
  // Real footage may have no non-rigid points, so their medians are checked only when some exist.
  if (r.nonrigid_points > 0) {
    EXPECT_TRUE(std::isfinite(*r.nonrigid_quad_med_pct));
    EXPECT_EQ(*r.nonrigid_mesh_med_pct, *r.nonrigid_quad_med_pct);
  }
}
