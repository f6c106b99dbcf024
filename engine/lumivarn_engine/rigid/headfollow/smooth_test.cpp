// Quad smoothing against the NumPy reference (testing/headfollow_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::headfollow {
namespace {

// Marks an unmeasured coordinate; NaN never compares equal, so the checks below use std::isnan.
const double kNaN = std::nan("");

// Side-s square from (x, y) with corners in the order (x, y), (x+s, y), (x+s, y+s), (x, y+s);
// square(0, 0, 100) gives (0,0), (100,0), (100,100), (0,100).
QuadD square(double x, double y, double s) {
  return {cv::Point2d(x, y), cv::Point2d(x + s, y), cv::Point2d(x + s, y + s),
          cv::Point2d(x, y + s)};
}

// All eight coordinates NaN: the form these tests use for a frame with no measured quad.
QuadD nan_quad() {
  return square(kNaN, kNaN, kNaN);
}

// Writes the inputs to in.npz, runs the Python oracle's "smooth" command as a subprocess, and
// requires smooth_quads and kalman_smooth to match its out.npz to within 1e-9.
TEST(QuadSmoothing, MatchesTheReference) {
  // 40 frames moving smoothly with noise, and these gaps:
  //   11 missing between 10 and 12: bridged, 10..14 one run
  //   15..17 missing between 14 and 18: three frames, never bridged
  //   27 measured alone but its quad twice as thick: not bridged, dropped
  //   29, 30: a run of two, dropped; 31..33 missing
  std::mt19937 rng(3);
  // Pixel noise with standard deviation 0.4, added to each corner coordinate separately.
  std::normal_distribution<double> noise(0.0, 0.4);
  // Per-frame measurement variances, drawn from [0.01, 0.3) and passed as R.
  std::uniform_real_distribution<double> var(0.01, 0.3);
  const int n = 40;
  std::vector<QuadD> q(n);
  std::vector<double> R(n, kNaN);
  for (int f = 0; f < n; ++f) {
    // The square drifts 1.5 px a frame in x and 0.03 f² in y and grows 0.2 px a frame; frame 10 is
    // square(115, 83, 62) before noise.
    q[size_t(f)] = square(100 + 1.5 * f, 80 + 0.3 * f * f / 10, 60 + 0.2 * f);
    for (auto& c : q[size_t(f)]) c += cv::Point2d(noise(rng), noise(rng));
    R[size_t(f)] = var(rng);
  }
  // Blanking 26 and 28 leaves frame 27 with no measured neighbour.
  for (int f : {11, 15, 16, 17, 26, 28, 31, 32, 33}) q[size_t(f)] = nan_quad();
  // Frame 27 would be about 65 px wide (60 + 0.2 * 27), so side 140 is over twice that, past the
  // 1.5 thickness ratio quads_agree accepts below.
  q[27] = square(150, 150, 140);
  for (int f : {11, 15}) R[size_t(f)] = 123.0;  // never read where there is no quad

  lv::testing::TempDir dir("headfollow_smooth");
  std::vector<double> flat, z, r;
  // Flattened frame by frame, then corner, then x before y, matching the {n, 4, 2} shape.
  for (const auto& quad : q)
    for (const auto& c : quad) flat.push_back(c.x), flat.push_back(c.y);
  // About one period of a sine with amplitude 10 (k / 4 runs from 0 to 6), with noisy samples and
  // random variances, for a separate one-dimensional check.
  for (int k = 0; k < 25; ++k)
    z.push_back(10 * std::sin(k / 4.0) + noise(rng)), r.push_back(var(rng));
  const double qn = 0.09;
  npz::Archive in;
  in.emplace_back("quads", npz::Array::f8({size_t(n), 4, 2}, flat));
  in.emplace_back("R", npz::Array::f8({size_t(n)}, R));
  in.emplace_back("z", npz::Array::f8({z.size()}, z));
  in.emplace_back("r", npz::Array::f8({r.size()}, r));
  // A zero-dimensional array holding the one process-noise value qn.
  in.emplace_back("q", npz::Array::f8({}, std::span<const double>(&qn, 1)));
  npz::save_npz((dir / "in.npz").string(), in, false);
  // A non-zero exit status stops the test at once and prints the oracle's stderr.
  const auto res = process::run({LV_PYTHON, LV_TEST_DIR "/testing/headfollow_oracle.py", "smooth",
                                 (dir / "in.npz").string(), (dir / "out.npz").string()});
  ASSERT_EQ(res.status, 0) << res.err;
  const npz::Archive ref = npz::load_npz((dir / "out.npz").string());

  const std::vector<QuadD> got = smooth_quads(q, R);
  const std::vector<double> want = npz::as_doubles(npz::member(ref, "out"));
  int measured = 0;
  for (int f = 0; f < n; ++f)
    for (size_t k = 0; k < 4; ++k) {
      // Same layout as the flattened input: frame f, corner k starts at f * 8 + k * 2.
      const double wx = want[size_t(f) * 8 + k * 2], wy = want[size_t(f) * 8 + k * 2 + 1];
      // A NaN x from the oracle means the frame came out unmeasured, and only x is checked on the
      // C++ side.
      if (std::isnan(wx)) {
        EXPECT_TRUE(std::isnan(got[size_t(f)][k].x)) << f;
        continue;
      }
      // Counts each frame once, at its first corner.
      measured += k == 0;
      EXPECT_NEAR(got[size_t(f)][k].x, wx, 1e-9) << f;
      EXPECT_NEAR(got[size_t(f)][k].y, wy, 1e-9) << f;
    }
  // 0..14 (11 bridged), 18..25, 34..39.
  EXPECT_EQ(measured, 15 + 8 + 6);
  for (int f : {11, 12}) EXPECT_TRUE(std::isfinite(got[size_t(f)][0].x)) << f;
  for (int f : {15, 16, 17, 27, 29, 30}) EXPECT_TRUE(std::isnan(got[size_t(f)][0].x)) << f;

  // Same length as z; checked value by value against the oracle's "kalman" output.
  const std::vector<double> k = kalman_smooth(z, r, qn);
  const std::vector<double> kw = npz::as_doubles(npz::member(ref, "kalman"));
  ASSERT_EQ(k.size(), kw.size());
  for (size_t i = 0; i < k.size(); ++i) EXPECT_NEAR(k[i], kw[i], 1e-9) << i;
}

TEST(QuadSmoothing, EdgeCases) {
  // One sample, and a constant series, come back as they are.
  EXPECT_EQ(kalman_smooth({7.5}, {0.2}, 0.09), std::vector<double>{7.5});
  // A constant series must come back unchanged to within 1e-12.
  for (double v : kalman_smooth(std::vector<double>(9, 3.25), std::vector<double>(9, 0.1), 0.09))
    EXPECT_NEAR(v, 3.25, 1e-12);
  // All NaN stays NaN.
  for (const auto& quad :
       smooth_quads(std::vector<QuadD>(5, nan_quad()), std::vector<double>(5, 1)))
    EXPECT_TRUE(std::isnan(quad[0].x));
  // min_len 1 keeps runs of one and two frames unchanged.
  std::vector<QuadD> q = {square(1, 1, 10), nan_quad(),       nan_quad(),
                          nan_quad(),       square(5, 5, 10), square(6, 6, 10)};
  // The exact EXPECT_EQ comparisons below require the kept runs to come back bit for bit, not
  // re-smoothed.
  const auto kept = smooth_quads(q, std::vector<double>(6, 0.1), 0.3, 2, 1);
  EXPECT_EQ(kept[0], q[0]);
  EXPECT_EQ(kept[4], q[4]);
  EXPECT_EQ(kept[5], q[5]);
}

// Both limits are inclusive: a thickness ratio of exactly 1.5 and a shift of exactly one side
// length still agree.
TEST(QuadsAgree, Cases) {
  const QuadD a = square(0, 0, 100);
  // All four corners at the origin, so the quad has zero area and zero thickness.
  const QuadD flat = {cv::Point2d(0, 0), cv::Point2d(0, 0), cv::Point2d(0, 0), cv::Point2d(0, 0)};
  struct Case {
    QuadD qa, qb;
    bool want;
    const char* what;
  } cases[] = {
      {a, a, true, "itself"},
      {flat, flat, true, "a degenerate quad with itself"},
      {a, square(0, 0, 150), true, "thickness ratio exactly 1.5"},
      {a, square(0, 0, 151), false, "thickness ratio above 1.5"},
      {a, square(100, 0, 100), true, "moved exactly the side's length"},
      {a, square(100.5, 0, 100), false, "moved farther than the side"},
  };
  for (const auto& c : cases) EXPECT_EQ(quads_agree(c.qa, c.qb), c.want) << c.what;
}

}  // namespace
}  // namespace lv::headfollow
