/*
 * Tests frame timing and temporal smoothing. Each smoothing case is run through this code as flat
 * doubles, as a matrix and as float32, then compared with SciPy's gaussian_filter1d. All SciPy
 * cases go through one interpreter run: one input line per case and one output line back. Separate
 * checks cover sigma 0, empty input, surplus stamps and each rejected input.
 */
#include "engine/lumivarn_engine/io/timing/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

using lv::timing::frame_timing;
using lv::timing::smooth_over_time;

namespace {

// Used both to seed NaN in a track and as a bad sigma or stamp.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One SciPy case. values are flat and row-major. dtype is passed to NumPy as the array's dtype
// name.
struct Oracle {
  std::vector<double> values;
  size_t rows;
  double sigma;
  const char* dtype;  // "float64" or "float32"
};

// scipy.ndimage.gaussian_filter1d(values.reshape(rows, -1), sigma, axis=0,
// mode="nearest") for every case, in one interpreter run.
std::vector<std::vector<double>> scipy_smooth(const std::vector<Oracle>& cases) {
  std::ostringstream in;
  // Seventeen significant digits round-trip every double, so SciPy filters the very numbers this
  // code does.
  in.precision(17);
  for (const Oracle& c : cases) {
    in << c.dtype << ' ' << c.rows << ' ' << c.sigma;
    for (double v : c.values) in << ' ' << v;
    in << '\n';
  }
  // Each input line is dtype, rows, sigma, then the values. repr of a Python float prints a
  // round-tripping form, including "nan", which strtod reads back.
  const std::string script =
      "import sys, numpy as np\n"
      "from scipy.ndimage import gaussian_filter1d\n"
      "for line in sys.stdin:\n"
      "    w = line.split()\n"
      "    rows, sigma = int(w[1]), float(w[2])\n"
      "    a = np.array([float(x) for x in w[3:]], dtype=w[0]).reshape(rows, -1)\n"
      "    out = gaussian_filter1d(a, sigma, axis=0, mode='nearest', truncate=4.0)\n"
      "    print(' '.join(repr(float(x)) for x in out.ravel()))\n";
  auto r = lv::process::run({LV_PYTHON, "-c", script}, in.str());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<double>> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream is(line);
    std::vector<double> row;
    std::string tok;
    while (is >> tok) row.push_back(std::strtod(tok.c_str(), nullptr));
    out.push_back(row);
  }
  // The resize keeps later indexing in bounds when the interpreter printed fewer lines; the
  // expectation above reports the shortfall.
  EXPECT_EQ(out.size(), cases.size());
  out.resize(cases.size());
  return out;
}

// The tolerance is relative for large values and absolute below 1. For example, want 250 with tol
// 1e-12 allows 2.5e-10. tol 0 demands exact equality. A NaN expected value requires a NaN result.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::abs(want[i]))) << what << " at " << i;
    }
  }
}

}  // namespace

// A folder that does not exist still works, because frame_timing never reads it.
TEST(FrameTiming, FrameUnits) {
  auto t = frame_timing("/no/such/frames", 5);
  EXPECT_EQ(t.times, (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(t.step, 1.0);
  EXPECT_TRUE(frame_timing("frames", 0).times.empty());
  EXPECT_THROW(frame_timing("frames", -1), std::invalid_argument);
}

// Against SciPy: random tracks of several widths, short clips where the
// kernel is wider than the clip, and NaN spreading.
TEST(SmoothOverTime, MatchesScipy) {
  // A fixed seed keeps the random tracks, and so any failure, repeatable.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd(0.0, 30.0);
  struct Case {
    size_t rows, cols;
    double sigma;
    bool with_nan;
  };
  std::vector<Oracle> oracle;
  std::vector<std::vector<double>> ours;
  std::vector<std::string> what;
  // The cases include a 3-frame and a 1-frame clip, where the kernel is much wider than the clip,
  // a track with a NaN, and a sigma below 1.
  for (const Case& c : {Case{60, 6, 1.0, false}, Case{60, 1, 2.5, false}, Case{40, 4, 12.0, false},
                        Case{3, 2, 5.0, false}, Case{1, 3, 1.0, false}, Case{30, 2, 1.5, true},
                        Case{25, 3, 0.3, false}}) {
    std::vector<double> v(c.rows * c.cols);
    for (double& x : v) x = nd(rng);
    // The NaN sits in the first value of frame 10.
    if (c.with_nan) v[10 * c.cols] = kNaN;
    auto times = frame_timing("frames", static_cast<int64_t>(c.rows)).times;
    std::string name =
        std::to_string(c.rows) + "x" + std::to_string(c.cols) + " sigma " + std::to_string(c.sigma);

    oracle.push_back({v, c.rows, c.sigma, "float64"});
    ours.push_back(smooth_over_time(v, c.rows, times, c.sigma));
    what.push_back(name);

    // One frame per matrix row gives the same numbers.
    Eigen::MatrixXd m(c.rows, c.cols);
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t k = 0; k < c.cols; ++k) m(r, k) = v[r * c.cols + k];
    Eigen::MatrixXd sm = smooth_over_time(m, times, c.sigma);
    std::vector<double> flat;
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t k = 0; k < c.cols; ++k) flat.push_back(sm(r, k));
    // Tolerance 0: the matrix overload must equal the flat one exactly.
    expect_close(flat, ours.back(), 0, name + " (matrix)");

    std::vector<float> vf(v.begin(), v.end());
    auto got_f = smooth_over_time(std::span<const float>(vf), c.rows, times, c.sigma);
    // The float32 case hands SciPy the values already rounded to float, so both sides smooth the
    // same inputs.
    oracle.push_back({std::vector<double>(vf.begin(), vf.end()), c.rows, c.sigma, "float32"});
    ours.emplace_back(got_f.begin(), got_f.end());
    what.push_back(name + " (float32)");
  }
  auto want = scipy_smooth(oracle);
  for (size_t i = 0; i < ours.size(); ++i) {
    // Character 5 is '6' in "float64" and '3' in "float32", so float32 results get the looser 1e-6
    // tolerance.
    expect_close(ours[i], want[i], oracle[i].dtype[5] == '6' ? 1e-12 : 1e-6, what[i]);
  }
}

TEST(SmoothOverTime, ShapesAndBadInput) {
  std::vector<double> v = {1, 2, 3, 4, 5, 6};
  auto t = frame_timing("frames", 3).times;
  EXPECT_EQ(smooth_over_time(v, 3, t, 0.0), v);  // sigma 0: unchanged
  EXPECT_TRUE(smooth_over_time(std::vector<double>{}, 0, t, 1.0).empty());
  // More stamps than frames is fine (callers pass the whole clip's stamps).
  EXPECT_EQ(smooth_over_time(v, 3, frame_timing("f", 10).times, 1.0).size(), 6u);

  // 6 values do not make 4 equal frames.
  EXPECT_THROW(smooth_over_time(v, 4, frame_timing("f", 4).times, 1.0), std::invalid_argument);
  // Two stamps are too few for three frames.
  EXPECT_THROW(smooth_over_time(v, 3, frame_timing("f", 2).times, 1.0), std::invalid_argument);
  EXPECT_THROW(smooth_over_time(v, 3, t, -1.0), std::invalid_argument);
  EXPECT_THROW(smooth_over_time(v, 3, t, kNaN), std::invalid_argument);
  EXPECT_THROW(smooth_over_time(v, 3, std::vector<double>{0, 2, 1}, 1.0), std::invalid_argument);
  EXPECT_THROW(smooth_over_time(v, 3, std::vector<double>{0, kNaN, 2}, 1.0), std::invalid_argument);
  // Zero frames with six values fails the size check.
  EXPECT_THROW(smooth_over_time(v, 0, t, 1.0), std::invalid_argument);
}
