/*
 * Tests clipforge's geometry helpers: camera interpolation, the source size, the cylinder wrap,
 * logo preparation, largest quad sides, track wobble and mask measures. Most tests write the same
 * inputs to an npz archive, run oracle on it in a fresh directory and compare the named result
 * within a tolerance. They also check edge cases (empty, NaN, too few frames) and properties such
 * as symmetry, invariance and scaling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit_oracle.hpp"
#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace cf = lv::clipforge;
namespace fs = std::filesystem;
using lv::clipforge::testing::as_array;
using lv::clipforge::testing::f8v;
using lv::clipforge::testing::max_diff;
using lv::clipforge::testing::oracle;
using lv::npz::Array;

namespace {

// Marks a value as unusable: a NaN corner, size entry or quad.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The vector is an axis-angle rotation: its direction is the axis and its length is the angle in
// radians.
cv::Matx33d rot(double ax, double ay, double az) {
  cv::Matx31d v(ax, ay, az);
  cv::Matx33d R;
  cv::Rodrigues(v, R);
  return R;
}

// A reconstruction archive of K keyframes; extrinsics stored as float32.
lv::npz::Archive recon(const std::vector<double>& frames, const std::vector<cv::Matx33d>& Rs,
                       const std::vector<cv::Vec3d>& ts, bool with_src) {
  // Each keyframe adds 12 floats, the rows of [R|t], to ext and 9 doubles, a K matrix, to intr.
  const size_t K = frames.size();
  std::vector<float> ext;
  std::vector<double> intr;
  for (size_t k = 0; k < K; ++k) {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) ext.push_back(static_cast<float>(Rs[k](a, b)));
      ext.push_back(static_cast<float>(ts[k][a]));
    }
    // The focal length grows by 20 per keyframe and the principal point moves by k, so
    // interpolating K gives visibly different values: keyframe 1 has f = 820, fy = 828.2 and a
    // principal point of (481, 269).
    const double f = 800 + 20.0 * k;
    for (double v : {f, 0.0, 480.0 + k, 0.0, f * 1.01, 270.0 - k, 0.0, 0.0, 1.0}) intr.push_back(v);
  }
  lv::npz::Archive r{{"size", f8v({2}, {960, 540})},
                     {"frames", Array::f8({K}, frames)},
                     {"intrinsic", f8v({K, 3, 3}, intr)},
                     {"extrinsic", Array::f4({K, 3, 4}, ext)}};
  // Without src_size the interpolated K is scaled by 2.0 (the 1920 default over the 960 width);
  // with it by 1280/960.
  if (with_src) {
    const std::vector<int64_t> src{1280, 720};
    r.push_back({"src_size", Array::i8({2}, src)});
  }
  return r;
}

}  // namespace

TEST(InterpolateCameras, AgreesWithScipySlerp) {
  const fs::path dir = lv::testing::fresh_test_dir("cameras");
  // The keyframes are not evenly spaced, and the last two rotations are large (about 2.9 rad), so
  // the comparison covers both.
  const std::vector<double> frames{3, 7, 8, 15};
  const std::vector<cv::Matx33d> Rs{rot(0.1, -0.2, 0.05), rot(0.4, 0.1, -0.3), rot(-2.9, 0.3, 0.2),
                                    rot(0.3, 2.8, -0.1)};
  const std::vector<cv::Vec3d> ts{{0.1, 0.2, 3}, {0.3, -0.1, 2.5}, {-0.2, 0.0, 2.8}, {1, 1, 4}};
  for (bool with_src : {true, false}) {
    lv::npz::Archive r = recon(frames, Rs, ts, with_src);
    const auto cams = cf::interpolate_cameras(r, 19);
    ASSERT_EQ(cams.size(), 19u);
    lv::npz::Archive in = r;
    // cam_n tells oracle how many frames to produce, matching the 19 passed to
    // interpolate_cameras.
    in.push_back({"cam_n", f8v({}, {19})});
    const auto out = oracle(dir, in);
    const std::vector<double> K = lv::npz::as_doubles(lv::npz::member(out, "K")),
                              P = lv::npz::as_doubles(lv::npz::member(out, "P"));
    double wk = 0, wp = 0;
    for (size_t f = 0; f < 19; ++f) {
      // The largest entry-wise difference over every frame; K is held to 1e-9 because its entries
      // are in the thousands, and P to 1e-12.
      for (int e = 0; e < 9; ++e) wk = std::max(wk, std::abs(cams[f].K.val[e] - K[f * 9 + e]));
      for (int e = 0; e < 12; ++e) wp = std::max(wp, std::abs(cams[f].P.val[e] - P[f * 12 + e]));
    }
    EXPECT_LE(wk, 1e-9) << with_src;
    EXPECT_LE(wp, 1e-12) << with_src;
    // Before the first keyframe: the first camera; the scale follows src_size.
    const double sx = with_src ? 1280.0 / 960 : 2.0;
    EXPECT_DOUBLE_EQ(cams[0].K(0, 0), 800 * sx);
    // Frames 0 to 3 all get the first keyframe's P, and frames 15 to 18 the last's.
    EXPECT_EQ(cams[0].P, cams[3].P);
    EXPECT_EQ(cams[18].P, cams[15].P);
  }
  // A keyframe's own translation comes back; a pure turn about the centre
  // keeps the centre half-way.
  const auto cams = cf::interpolate_cameras(
      recon({0, 10}, {rot(0, 0, 0), rot(0, 0.6, 0)}, {{0, 0, 0}, {0, 0, 0}}, true), 11);
  // Both keyframes have zero translation and rotations of 0 and 0.6 rad about y, so frame 5,
  // half-way from 0 to 10, must have zero translation and a 0.3 rad turn.
  EXPECT_NEAR(cv::norm(cams[5].P.get_minor<3, 1>(0, 3)), 0.0, 1e-12);
  const cv::Matx33d half = rot(0, 0.3, 0);
  const cv::Matx33d mid = cams[5].P.get_minor<3, 3>(0, 0);
  for (int e = 0; e < 9; ++e) EXPECT_NEAR(mid.val[e], half.val[e], 1e-7);
  // Asking for 0 frames gives an empty result, not an error.
  EXPECT_TRUE(cf::interpolate_cameras(
                  recon({0, 10}, {rot(0, 0, 0), rot(0, 0.6, 0)}, {{0, 0, 0}, {0, 0, 0}}, true), 0)
                  .empty());
  // Fewer than two keyframes, or keyframes that do not increase: clear errors.
  EXPECT_THROW(cf::interpolate_cameras(recon({4}, {Rs[0]}, {ts[0]}, true), 5),
               std::invalid_argument);
  EXPECT_THROW(cf::interpolate_cameras(recon({4, 4}, {Rs[0], Rs[1]}, {ts[0], ts[1]}, true), 5),
               std::invalid_argument);
}

TEST(SrcSize, EntryOrDefault) {
  EXPECT_EQ(lv::badgeset::src_size({}), (std::vector<int64_t>{1920, 1080}));
  // Entries are truncated, not rounded: 1279.9 gives 1279.
  EXPECT_EQ(lv::badgeset::src_size({{"src_size", f8v({2}, {1279.9, 720.0})}}),
            (std::vector<int64_t>{1279, 720}));
  EXPECT_THROW(lv::badgeset::src_size({{"src_size", f8v({2}, {kNaN, 720.0})}}),
               std::invalid_argument);
}

TEST(CylinderWrap, AgainstNumPyAndItsEdges) {
  const fs::path dir = lv::testing::fresh_test_dir("cylinder");
  cv::Mat layer(40, 120, CV_32FC4);
  // Random RGBA values in [0, 1] make any difference from the oracle show up.
  cv::randu(layer, 0.0, 1.0);
  const lv::picture::QuadD q{cv::Point2d(420, 210), {470, 212}, {468, 240}, {418, 238}};
  const cv::Mat got = cf::cylinder_wrap(layer, 380, 200, q, 455.5, 48.0);
  ASSERT_EQ(got.type(), CV_32FC4);
  const auto out = oracle(dir, {{"cyl_layer", as_array(layer, true)},
                                {"cyl_args", f8v({4}, {380, 200, 455.5, 48.0})},
                                {"cyl_quad", as_array(lv::picture::to_mat(q))}});
  EXPECT_LE(max_diff(got, lv::npz::member(out, "cyl")), 1e-5);
  // Columns on or beyond the outline are 0; y0 changes nothing; R < 4 is a no-op.
  for (int j = 0; j < 120; ++j)
    if (std::abs(380 + j - 455.5) >= 48.0) {
      EXPECT_EQ(got.at<cv::Vec4f>(7, j), cv::Vec4f(0, 0, 0, 0)) << j;
    }
  // A very different y0 (-999) must give the same image, bit for bit.
  EXPECT_EQ(cv::norm(got, cf::cylinder_wrap(layer, 380, -999, q, 455.5, 48.0), cv::NORM_INF), 0.0);
  // The same data pointer shows that the input itself is returned, not a copy.
  EXPECT_EQ(cf::cylinder_wrap(layer, 380, 200, q, 455.5, 3.9).data, layer.data);
  // A layer symmetric about the axis, logo centred on it, stays symmetric.
  cv::Mat sym(10, 101, CV_32F);
  for (int j = 0; j < 101; ++j)
    sym.col(j).setTo(std::abs(j - 50) < 20 ? 1.0 + 0.01 * std::abs(j - 50) : 0.0);
  const lv::picture::QuadD qs = lv::picture::rect_quad<double>(40, 0, 20, 9);
  const cv::Mat s = cf::cylinder_wrap(sym, 0, 0, qs, 50.0, 45.0);
  EXPECT_EQ(s.type(), CV_32F);
  for (int j = 0; j < 50; ++j) EXPECT_NEAR(s.at<float>(3, j), s.at<float>(3, 100 - j), 1e-5) << j;
  // The column on the axis must come through unchanged.
  EXPECT_EQ(s.at<float>(3, 50), sym.at<float>(3, 50));
}

TEST(PrepareLogo, SizeGainAndNumPy) {
  cv::Mat logo(40, 100, CV_32FC4);
  cv::randu(logo, 0.0, 1.0);
  // Factor 1.0 returns the input buffer itself.
  EXPECT_EQ(cf::prepare_logo(logo, 1.0).data, logo.data);
  const cv::Mat big = cf::prepare_logo(logo, 2.5);
  EXPECT_EQ(big.size(), cv::Size(250, 100));
  // 20 columns times 1.125 is 22.5, and the result has 22.
  EXPECT_EQ(cf::prepare_logo(cv::Mat(10, 20, CV_32FC4, cv::Scalar::all(0.5)), 1.125).cols, 22);
  double lo, hi;
  cv::minMaxIdx(big.reshape(1), &lo, &hi);
  // Resizing and the gain must keep every channel within [0, 1].
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 1.0);
  // Alpha after the gain: flat alpha planes keep their value through the
  // resize, so a = 0.6 at factor 2.5 (gain 2) becomes 0.7; 0.5 stays 0.5.
  struct Case {
    double factor, alpha, want;
  } cases[] = {{2.5, 0.6, 0.7},  {2.5, 0.5, 0.5},  {1.1, 0.6, 0.6}, {1.5, 0.6, 0.62},
               {3.0, 0.6, 0.74}, {9.0, 0.6, 0.82}, {4.0, 1.0, 1.0}, {4.0, 0.0, 0.0}};
  for (const auto& c : cases) {
    const cv::Mat flat(8, 8, CV_32FC4, cv::Scalar(0.2, 0.4, 0.6, c.alpha));
    const cv::Mat p = cf::prepare_logo(flat, c.factor);
    EXPECT_NEAR(p.at<cv::Vec4f>(3, 3)[3], c.want, 1e-5) << c.factor << " " << c.alpha;
    if (c.alpha > 0) {
      // Colour is only checked where alpha is above 0; the gain must leave it at 0.4.
      EXPECT_NEAR(p.at<cv::Vec4f>(3, 3)[1], 0.4, 1e-5);
    }
  }
  // A layer with three channels is refused.
  EXPECT_THROW(cf::prepare_logo(cv::Mat(4, 4, CV_32FC3), 2.0), std::invalid_argument);
  const fs::path dir = lv::testing::fresh_test_dir("prepare_logo");
  const auto out =
      oracle(dir, {{"prep_logo", as_array(logo, true)}, {"prep_factor", f8v({}, {2.5})}});
  EXPECT_LE(max_diff(big, lv::npz::member(out, "prep")), 1e-6);
}

TEST(LargestQuadSides, SkipsWhatIsNotAUsableQuad) {
  const auto sq = [](double s) {
    // The four corners of an s by s square as a 4x2 matrix.
    return cv::Mat((cv::Mat_<double>(4, 2) << 0, 0, s, 0, s, s, 0, s));
  };
  // Top edge 80 wide, bottom 120, and both slanted sides hypot(20, 50) long; the expected w and h
  // are the longest of these, 120 and hypot(20, 50).
  const cv::Mat trap = (cv::Mat_<double>(4, 2) << 20, 0, 100, 0, 120, 50, 0, 50);
  // A NaN corner makes the quad unusable; with the empty Mat and the 3x2 Mat in the case below,
  // only sq(100) counts.
  cv::Mat bad = sq(500);
  bad.at<double>(2, 1) = kNaN;
  struct Case {
    std::vector<cv::Mat> quads;
    int n;
    double w, h;
  } cases[] = {
      {{}, 0, 0, 0},
      {{sq(100), sq(100)}, 2, 100, 100},
      {{trap}, 1, 120, std::hypot(20, 50)},
      {{sq(100), bad, cv::Mat(), cv::Mat(3, 2, CV_64F, cv::Scalar(900))}, 4, 100, 100},
      {{sq(300), sq(301)}, 2, 300, 300},  // 3 W counts, wider does not (W = H = 100)
      {{sq(100), sq(200)}, 1, 100, 100},  // frames beyond n are not looked at
  };
  for (const auto& c : cases) {
    const auto [w, h] = cf::largest_quad_sides(c.quads, c.n, 100, 100);
    EXPECT_DOUBLE_EQ(w, c.w);
    EXPECT_DOUBLE_EQ(h, c.h);
  }
  // An n beyond the vector's size throws, rather than skipping the missing frames.
  EXPECT_THROW(cf::largest_quad_sides(std::vector<cv::Mat>{sq(1)}, 2, 100, 100), std::out_of_range);
  const std::map<int, cv::Mat> m{{0, sq(50)}, {2, sq(70)}};
  // With a map, frames with no entry (frame 1 here) are skipped; the largest present square, 70,
  // wins.
  EXPECT_EQ(cf::largest_quad_sides(m, 3, 100, 100), std::make_pair(70.0, 70.0));
}

TEST(TrackWobble, NumPyAndProperties) {
  // A fixed seed keeps the series, and so the oracle comparison, the same on every run.
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  cv::Mat s(80, 4, CV_64F);
  for (int f = 0; f < 80; ++f)
    for (int k = 0; k < 4; ++k)
      s.at<double>(f, k) = 2.0 * std::sin(f * 0.4 + k) + 0.3 * g(rng) + 0.05 * f;
  const double w = cf::track_wobble(s);
  const fs::path dir = lv::testing::fresh_test_dir("wobble");
  lv::npz::Archive in{
      {"wobble", f8v({80, 4}, std::vector<double>(s.begin<double>(), s.end<double>()))}};
  EXPECT_NEAR(w, lv::npz::as_doubles(lv::npz::member(oracle(dir, in), "wobble"))[0], 1e-12);
  // Adding a constant changes nothing, and scaling by -3 multiplies the wobble by 3.
  EXPECT_NEAR(cf::track_wobble(s + 7.0), w, 1e-12);
  EXPECT_NEAR(cf::track_wobble(s * -3.0), 3 * w, 1e-12);
  // A constant track has no wobble; a single row gives exactly 0; an empty matrix is refused.
  EXPECT_NEAR(cf::track_wobble(cv::Mat(30, 2, CV_64F, cv::Scalar(4))), 0.0, 1e-12);
  EXPECT_EQ(cf::track_wobble(cv::Mat(1, 3, CV_64F, cv::Scalar(4))), 0.0);
  EXPECT_THROW(cf::track_wobble(cv::Mat()), std::invalid_argument);
  // A steady circle shakes far less than the same swing along one line.
  cv::Mat circle(400, 2, CV_64F), line(400, 1, CV_64F);
  // Both have the same amplitude and rate; the circle has two columns, the line one.
  for (int f = 0; f < 400; ++f) {
    circle.at<double>(f, 0) = 5 * std::cos(f * 0.6);
    circle.at<double>(f, 1) = 5 * std::sin(f * 0.6);
    line.at<double>(f) = 5 * std::cos(f * 0.6);
  }
  EXPECT_LT(cf::track_wobble(circle), 0.3 * cf::track_wobble(line));
}

TEST(MeasureInMasks, BandsRowsAndFilling) {
  const fs::path dir = lv::testing::fresh_test_dir("mask_measures");
  const int n = 30;
  cv::Mat band(120, 300, CV_8U, cv::Scalar(0));
  // White columns 100 to 199: the axis is (100 + 199) / 2 = 149.5 and the half-width (199 − 100) /
  // 2 = 49.5.
  band(cv::Rect(100, 0, 100, 120)).setTo(255);
  for (int f = 0; f < n; ++f) cv::imwrite((dir / lv::names::frame(f, "png")).string(), band);
  const lv::picture::QuadD q = lv::picture::rect_quad<double>(120, 20, 60, 60);
  lv::picture::QuadD none;
  // All four corners NaN, a quad that is never measured.
  none.fill({kNaN, kNaN});
  // Solid band in every frame: axis 149.5, half-width 49.5.
  {
    std::vector<lv::picture::QuadD> qs(n, q);
    const cv::Mat m = cf::measure_in_masks(dir.string(), qs, n);
    for (int f = 0; f < n; ++f) {
      EXPECT_NEAR(m.at<double>(f, 0), 149.5, 1e-9);
      EXPECT_NEAR(m.at<double>(f, 1), 49.5, 1e-9);
    }
  }
  // Rows 10..15 are read at 10, 12, 14: three spans measure, two do not.
  {
    cv::Mat rows(60, 300, CV_8U, cv::Scalar(0));
    // Spans of columns 50 to 60 on rows 10, 12 and 14 give an axis of 55 and a half-width of 5,
    // the values expected below.
    for (int y : {10, 12, 14}) rows(cv::Rect(50, y, 11, 1)).setTo(255);
    rows(cv::Rect(50, 11, 40, 1)).setTo(255);  // odd rows are not read
    cv::imwrite((dir / lv::names::frame(0, "png")).string(), rows);
    const lv::picture::QuadD q2 = lv::picture::rect_quad<double>(40, 10, 50, 5.9);
    cv::Mat m = cf::measure_in_masks(dir.string(), {q2}, 1);
    EXPECT_DOUBLE_EQ(m.at<double>(0, 0), 55.0);
    EXPECT_DOUBLE_EQ(m.at<double>(0, 1), 5.0);
    rows(cv::Rect(50, 14, 11, 1)).setTo(0);
    rows(cv::Rect(50, 14, 10, 1)).setTo(255);  // ten pixels: no span
    cv::imwrite((dir / lv::names::frame(0, "png")).string(), rows);
    m = cf::measure_in_masks(dir.string(), {q2}, 1);
    // With the row 14 span cut to ten pixels only rows 10 and 12 measure, and the frame comes out
    // NaN.
    EXPECT_TRUE(std::isnan(m.at<double>(0, 0)));
  }
  // Only frames 10 and 20 measured: held before and after, linear between, then smoothed; against
  // NumPy.
  {
    for (int f = 0; f < n; ++f) {
      cv::Mat m(120, 300, CV_8U, cv::Scalar(0));
      m(cv::Rect(60 + 2 * f, 0, 80 + f, 120)).setTo(255);
      cv::imwrite((dir / lv::names::frame(f, "png")).string(), m);
    }
    std::vector<lv::picture::QuadD> qs(n, none);
    qs[10] = q;
    qs[20] = q;
    // A quad with one NaN corner counts as unmeasured, like none.
    qs[15] = lv::picture::rect_quad<double>(1, 1, 1, 1);
    qs[15][1].x = kNaN;
    const cv::Mat m = cf::measure_in_masks(dir.string(), qs, n);
    std::vector<double> qv;
    for (int f = 0; f < n; ++f)
      for (int k = 0; k < 8; ++k) qv.push_back(k % 2 ? qs[f][k / 2].y : qs[f][k / 2].x);
    const auto out = oracle(dir, {{"mm_quads", f8v({static_cast<size_t>(n), 4, 2}, qv)},
                                  {"masks_dir", Array::strings({}, {dir.string()})}});
    EXPECT_LE(max_diff(m, lv::npz::member(out, "mm")), 1e-9);
    EXPECT_LT(m.at<double>(0, 0), m.at<double>(29, 0));
    // A single measured frame is returned unsmoothed, the rest NaN; n = 0 is empty.
    std::vector<lv::picture::QuadD> one(n, none);
    one[10] = q;
    const cv::Mat s = cf::measure_in_masks(dir.string(), one, n);
    EXPECT_TRUE(std::isnan(s.at<double>(0, 0)) && std::isnan(s.at<double>(29, 1)));
    EXPECT_TRUE(std::isfinite(s.at<double>(10, 0)));
    // n = 0 gives a matrix with no rows.
    EXPECT_EQ(cf::measure_in_masks(dir.string(), {}, 0).rows, 0);
  }
  // A usable quad whose mask cannot be read is an error naming the file.
  fs::remove(dir / lv::names::frame(3, "png"));
  try {
    // All five quads are usable, so frame 3's mask must be read, and its absence must raise an
    // error whose message names that file.
    cf::measure_in_masks(dir.string(), std::vector<lv::picture::QuadD>(5, q), 5);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("00003.png"), std::string::npos) << e.what();
  }
}
