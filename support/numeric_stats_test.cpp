// Statistics, interpolation, ranges, rounding and sorting against NumPy (one
// Python run for the whole program). These follow NumPy's own arithmetic, so
// they are compared for identity, not within a tolerance.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "support/numeric.hpp"
#include "support/numeric_test_oracle.hpp"

namespace nm = lv::numeric;
using lv::numeric::testing::one;
using lv::numeric::testing::py;
using lv::numeric::testing::Suite;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fixed seeds make the random arrays, and with them the Python expressions built from them,
// identical on every run.
std::vector<std::vector<double>> sample_arrays() {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal(3.0, 10.0);
  std::uniform_int_distribution<int> small(0, 4);
  auto randn = [&](size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = normal(rng);
    return v;
  };
  // Also covers two values whose sum overflows: 1e308 + 1.7e308 exceeds the largest double, about
  // 1.797e308.
  std::vector<std::vector<double>> arrays = {{},
                                             {2.5},
                                             {-0.0},
                                             {-0.0, -0.0},
                                             {1.0, 2.0},
                                             randn(7),
                                             randn(100),
                                             randn(1001),
                                             {7.0, 7.0, 7.0, 7.0},
                                             {1.0, kNaN, 3.0},
                                             {kNaN, kNaN},
                                             {1.0, kInf},
                                             {-kInf, 1.0, 2.0},
                                             {1e308, 1.7e308},
                                             {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}};
  std::vector<double> ties(50);
  // 50 draws from 0 to 4 give heavy ties.
  for (double& x : ties) x = small(rng);
  arrays.push_back(ties);
  std::vector<double> holes = randn(40);
  // Every third value from index 0 is NaN, 14 of the 40.
  for (size_t i = 0; i < holes.size(); i += 3) holes[i] = kNaN;
  arrays.push_back(holes);
  return arrays;
}

// Every case is registered under a group name, and the whole set runs once, on first use; each
// TEST below checks one group.
const Suite& suite() {
  static const Suite s = [] {
    Suite s;
    const auto arrays = sample_arrays();
    // The last three q lie outside [0, 100] or are NaN, so every array also exercises the argument
    // checks.
    const std::vector<double> qs = {0,  1e-9, 2,     25,  33.3, 50,    75,
                                    95, 97.5, 99.99, 100, -1,   100.5, kNaN};
    for (const auto& a : arrays) {
      // A float copy of each array runs the float overloads on the same values.
      std::vector<float> af(a.begin(), a.end());
      for (double q : qs) {
        s.add("percentile", "np.percentile(" + py(a) + "," + py(q) + ")",
              [a, q] { return one(nm::percentile(a, q)); });
        s.add("percentile", "np.nanpercentile(" + py(a) + "," + py(q) + ")",
              [a, q] { return one(nm::nanpercentile(a, q)); });
        s.add("percentile", "np.percentile(" + py(af) + "," + py(q) + ")",
              [af, q] { return one(nm::percentile(std::span<const float>(af), q)); });
        s.add("percentile", "np.nanpercentile(" + py(af) + "," + py(q) + ")",
              [af, q] { return one(nm::nanpercentile(std::span<const float>(af), q)); });
      }
      // Several q in one call return one value per q.
      std::vector<double> many = {0, 2, 50, 97.5, 100};
      s.add("percentile", "np.percentile(" + py(a) + "," + py(many) + ")",
            [a, many] { return nm::percentile(a, many); });
      s.add("median", "np.median(" + py(a) + ")", [a] { return one(nm::median(a)); });
      s.add("median", "np.nanmedian(" + py(a) + ")", [a] { return one(nm::nanmedian(a)); });
      s.add("median", "np.median(" + py(af) + ")",
            [af] { return one(nm::median(std::span<const float>(af))); });
      s.add("median", "np.nanmedian(" + py(af) + ")",
            [af] { return one(nm::nanmedian(std::span<const float>(af))); });
      // sum and mean are compared only for arrays of two or more values.
      if (a.size() > 1) {
        s.add("sum", "np.sum(" + py(a) + ")", [a] { return one(nm::sum(a)); });
        s.add("sum", "np.mean(" + py(a) + ")", [a] { return one(nm::mean(a)); });
      }
    }
    {
      std::vector<float> img = {5, 1, 9, 3, 7, 2, 8};
      std::vector<uint8_t> mask = {1, 0, 1, 1, 0, 0, 1};
      // The mask keeps 5, 9, 3 and 8. The 80th percentile of [3, 5, 8, 9] sits at position 0.8 * 3
      // = 2.4, between 8 and 9, which gives 8.4.
      s.add("percentile", "np.percentile(" + py(img) + "[np.array([1,0,1,1,0,0,1])!=0], 80)",
            [img, mask] { return one(nm::percentile_where(img, mask, 80)); });
      // An all-zero mask selects nothing and is compared with an empty float32 array.
      std::vector<uint8_t> none(img.size(), 0);
      s.add("percentile", "np.percentile(np.array([],np.float32), 80)",
            [img, none] { return one(nm::percentile_where(img, none, 80)); });
    }
    // uint8 grey values, even and odd counts.
    {
      std::mt19937_64 rng(5);
      std::uniform_int_distribution<int> grey(0, 255);
      // Sizes 1, 2, 7 and 2304 give both odd and even counts of uint8 values.
      for (size_t n : {1, 2, 7, 2304}) {
        std::vector<uint8_t> g(n);
        for (auto& v : g) v = static_cast<uint8_t>(grey(rng));
        std::vector<double> gd(g.begin(), g.end());
        // The values go to Python as doubles and are cast back to uint8 there.
        std::string arr = py(gd) + ".astype(np.uint8)";
        s.add("median", "np.median(" + arr + ")",
              [g] { return one(nm::median(std::span<const uint8_t>(g))); });
        for (double q : {0.0, 80.0, 97.0, 100.0}) {
          s.add("percentile", "np.percentile(" + arr + "," + py(q) + ")",
                [g, q] { return one(nm::percentile(std::span<const uint8_t>(g), q)); });
        }
      }
    }
    // Per-pixel median over frames: a column all NaN, one with a single
    // finite value, even and odd counts; a shape that does not fit.
    {
      std::mt19937_64 rng(11);
      std::normal_distribution<float> normal(100.0f, 30.0f);
      constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
      size_t rows = 6, cols = 7;
      std::vector<float> planes(rows * cols);
      for (float& x : planes) x = normal(rng);
      // Column 0 is NaN in every row and column 1 in rows 1 to 5, leaving one finite value. Column
      // 3 is NaN only in row 2, leaving five values (odd), and the other columns keep all six
      // (even).
      for (size_t r = 0; r < rows; ++r) planes[r * cols + 0] = kNaNf;
      for (size_t r = 1; r < rows; ++r) planes[r * cols + 1] = kNaNf;
      planes[2 * cols + 3] = kNaNf;
      s.add("median", "np.nanmedian(" + py(planes) + ".reshape(6,7), axis=0)",
            [planes, rows, cols] {
              auto m = nm::nanmedian_axis0(planes, rows, cols);
              return std::vector<double>(m.begin(), m.end());
            });
      // Neither side's data fits the 5 x 7 shape: NumPy has 6 elements to reshape, and the C++
      // call has 42 values for 35 cells.
      s.add("median", "np.zeros(6).reshape(5,7)", [planes] {
        auto m = nm::nanmedian_axis0(planes, 5, 7);
        return std::vector<double>(m.begin(), m.end());
      });
    }
    // Sums long enough for every branch of the pairwise summation.
    {
      std::mt19937_64 rng(7);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      // Sizes sit at and around 8 and 128, plus longer runs. i % 17 - 8 spreads the magnitudes
      // from 1e-8 to 1e8, so any change in the order of additions shows in the rounded result.
      for (size_t n : {8, 9, 127, 128, 129, 1000, 10001}) {
        std::vector<double> v(n);
        for (size_t i = 0; i < n; ++i)
          v[i] = u(rng) * std::pow(10.0, static_cast<double>(i % 17) - 8);
        s.add("sum", "np.sum(" + py(v) + ")", [v] { return one(nm::sum(v)); });
        s.add("sum", "np.mean(" + py(v) + ")", [v] { return one(nm::mean(v)); });
        std::vector<float> f(v.begin(), v.end());
        s.add("sum", "np.sum(" + py(f) + ")",
              [f] { return one(nm::sum(std::span<const float>(f))); });
        s.add("sum", "np.mean(" + py(f) + ")",
              [f] { return one(nm::mean(std::span<const float>(f))); });
      }
      s.add("sum", "np.mean(np.array([]))", [] { return one(nm::mean(std::vector<double>{})); });
    }
    // interp: increasing xp with repeats, a single point, and an xp that is
    // not increasing (NumPy's answer then depends on its search guesses).
    {
      // xp repeats 1 three times and 4 twice. x probes both outer sides (-1 and 14), exact knots,
      // NaN and both infinities, and ends with 1 again.
      std::vector<double> xp = {0, 1, 1, 1, 2.5, 3, 4, 4, 7, 8.5, 9, 10, 12, 13};
      std::vector<double> fp = {0, 5, 7, 8, 9, -1, 2, 3, 3, 6, 6, 1, 0.5, 4};
      std::vector<double> x = {-1, 0,    0.5, 1,  1.5,  2.5,   4,    4.2, 8.99,
                               10, 12.7, 13,  14, kNaN, -kInf, kInf, 9.5, 1};
      s.add("interp", "np.interp(" + py(x) + "," + py(xp) + "," + py(fp) + ")",
            [=] { return nm::interp(x, xp, fp); });
      // Each x is also interpolated on its own, with no value before it in the same call.
      for (double xi : x) {
        s.add("interp", "np.interp(" + py(xi) + "," + py(xp) + "," + py(fp) + ")",
              [=] { return one(nm::interp(xi, xp, fp)); });
      }
      std::vector<double> bad = {3, 1, 2, 8, 5, 9, 4, 7, 6, 10, 0, 11};
      std::vector<double> fbad = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
      std::vector<double> xs = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 4, 2};
      s.add("interp", "np.interp(" + py(xs) + "," + py(bad) + "," + py(fbad) + ")",
            [=] { return nm::interp(xs, bad, fbad); });
      std::vector<double> x1 = {1, 2, 3};
      // With a single sample point, every x maps to fp[0] = 7.
      std::vector<double> xp1 = {2};
      std::vector<double> fp1 = {7};
      s.add("interp", "np.interp(" + py(x1) + "," + py(xp1) + "," + py(fp1) + ")",
            [=] { return nm::interp(x1, xp1, fp1); });
      // Infinite fp values, so segments that start at or lie between infinities are covered.
      std::vector<double> fpinf = {0, kInf, kInf, 1};
      std::vector<double> xpinf = {0, 1, 2, 3};
      std::vector<double> xinf = {0.5, 1.5, 2.5};
      s.add("interp", "np.interp(" + py(xinf) + "," + py(xpinf) + "," + py(fpinf) + ")",
            [=] { return nm::interp(xinf, xpinf, fpinf); });
      // fp of length 1 against xp of length 2: a length mismatch.
      std::vector<double> two = {1, 2};
      s.add("interp", "np.interp(1.5," + py(two) + "," + py(xp1) + ")",
            [=] { return one(nm::interp(1.5, two, xp1)); });
      // Empty xp and fp.
      s.add("interp", "np.interp(1.5,np.array([]),np.array([]))",
            [] { return one(nm::interp(1.5, std::vector<double>{}, std::vector<double>{})); });
    }
    // linspace / arange: NumPy's element formulas, denormal steps, empties.
    {
      struct L {
        double a, b;
        size_t n;
        bool ep;
      };
      // Cases include n = 0 and n = 1, equal ends, descending ends, a huge span and a denormal
      // step of 1e-320 / 4.
      for (L l : std::vector<L>{{0, 1, 11, true},
                                {0, 1, 10, false},
                                {-3.7, 12.1, 7, false},
                                {-3.7, 12.1, 7, true},
                                {1, 1, 5, true},
                                {0, 1e-320, 5, true},
                                {5, 2, 1, true},
                                {5, 2, 1, false},
                                {5, 2, 0, true},
                                {0.1, 0.7, 2, true},
                                {0, 1e300, 4, true},
                                {2, 3, 1000, true}}) {
        s.add("ranges",
              "np.linspace(" + py(l.a) + "," + py(l.b) + "," + std::to_string(l.n) +
                  ",endpoint=" + (l.ep ? "True" : "False") + ")",
              [l] { return nm::linspace(l.a, l.b, l.n, l.ep); });
      }
      struct A {
        double a, b, st;
      };
      // NumPy's arange length is ceil((stop - start) / step): 1.5 to -2.3 by -0.7 gives ceil(5.43)
      // = 6 values, and 5 to 1 by 1 gives none. A zero step, a NaN stop and infinite steps and
      // stops are among the cases.
      for (A r : std::vector<A>{{0, 1, 0.1},
                                {1.5, -2.3, -0.7},
                                {0, 1e-320, 1},
                                {0, 1, kInf},
                                {5, 1, 1},
                                {0.1, 1.7, 0.2},
                                {0, 1000.5, 0.37},
                                {-1, 1, 1e-3},
                                {0, kNaN, 1},
                                {0, 1, 0},
                                {1, 0, kInf},
                                {0, kInf, 1}}) {
        s.add("ranges", "np.arange(" + py(r.a) + "," + py(r.b) + "," + py(r.st) + ")",
              [r] { return nm::arange(r.a, r.b, r.st); });
      }
    }
    // round: halves, NumPy's scaling (2.675 -> 2.67), negative and large decimals.
    {
      // Values sit on halves, on decimal ties that binary cannot hold exactly, at the extremes
      // (1e300, 5e-324, infinity, NaN, -0.0) and just above one.
      std::vector<double> xs = {
          0.5,    1.5,   2.5,  -2.5, -0.4, 2.675,  1234.5678,           1250.0, -1350.0,
          0.125,  1e300, kInf, kNaN, -0.0, 5e-324, 123456789.123456789, 0.285,  1.0000000000000002,
          3.14159};
      for (double x : xs) {
        // |decimals| from 39 on: 10**d no longer fits a float32, NumPy scales in double.
        for (int d : {0,  1,  2,  3,  5,  9,   12,  20,  25,  38,  39,
                      45, -1, -2, -3, -9, -12, -25, -38, -39, -45, -400}) {
          s.add("round", "np.round(" + py(x) + "," + std::to_string(d) + ")",
                [x, d] { return one(nm::round_half_even(x, d)); });
          // Each value is also rounded as float32, after conversion to float.
          auto xf = static_cast<float>(x);
          s.add("round",
                "np.round(np.array([" + py(static_cast<double>(xf)) + "],np.float32)," +
                    std::to_string(d) + ")",
                [xf, d] { return one(nm::round_half_even(xf, d)); });
        }
      }
    }
    // nan_to_num on float64 and float32 arrays.
    {
      // One array holds both infinities, NaN and -0.0.
      std::vector<double> v = {1.5, kNaN, kInf, -kInf, -0.0};
      s.add("nan_to_num", "np.nan_to_num(" + py(v) + ")", [v] {
        auto w = v;
        nm::nan_to_num_inplace(w);
        return w;
      });
      s.add("nan_to_num", "np.nan_to_num(" + py(v) + ", nan=-1.0)", [v] {
        auto w = v;
        nm::nan_to_num_inplace(w, -1.0);
        return w;
      });
      std::vector<float> f(v.begin(), v.end());
      s.add("nan_to_num", "np.nan_to_num(" + py(f) + ")", [f] {
        auto w = f;
        nm::nan_to_num_inplace(std::span<float>(w));
        return std::vector<double>(w.begin(), w.end());
      });
      // Scalar form, taking nan, posinf and neginf in that order, so -inf becomes -9.0.
      s.add("nan_to_num", "np.nan_to_num(" + py(v) + ", posinf=9.0, neginf=-9.0)", [v] {
        std::vector<double> w;
        for (double x : v) w.push_back(nm::nan_to_num(x, 0.0, 9.0, -9.0));
        return w;
      });
    }
    // argsort past the insertion-sort size, with a NaN (which sorts last).
    // Ties keep NumPy's introsort order (this NumPy has no SIMD argsort), which
    // hangs on the size where it switches to insertion sort.
    {
      std::mt19937_64 rng(5);
      std::uniform_int_distribution<int> few(0, 3);
      // Values 0 to 3 make long runs of ties, and the sizes from 15 to 19 bracket the switch to
      // insertion sort.
      for (size_t n : {15, 16, 17, 18, 19, 24, 33, 64, 200}) {
        for (int rep = 0; rep < 3; ++rep) {
          std::vector<double> v(n);
          for (double& x : v) x = few(rng);
          s.add("argsort", "np.argsort(" + py(v) + ")", [v] {
            auto idx = nm::argsort(v);
            return std::vector<double>(idx.begin(), idx.end());
          });
        }
      }
    }
    {
      std::mt19937_64 rng(3);
      std::normal_distribution<double> normal;
      for (size_t n : {5, 17, 18, 40, 300}) {
        std::vector<double> v(n);
        for (double& x : v) x = normal(rng);
        // From n = 18 on, one NaN goes in at n / 3 (index 13 for n = 40), and its index must come
        // last.
        if (n >= 18) v[n / 3] = kNaN;
        s.add("argsort", "np.argsort(" + py(v) + ")", [v] {
          auto idx = nm::argsort(v);
          return std::vector<double>(idx.begin(), idx.end());
        });
      }
    }
    s.run();
    return s;
  }();
  return s;
}

}  // namespace

TEST(NumericStats, PercentileMatchesNumPy) {
  suite().check("percentile");
}
TEST(NumericStats, MedianMatchesNumPy) {
  suite().check("median");
}
TEST(NumericStats, SumAndMeanMatchNumPyPairwise) {
  suite().check("sum");
}
TEST(NumericStats, InterpMatchesNumPy) {
  suite().check("interp");
}
TEST(NumericStats, LinspaceAndArangeMatchNumPy) {
  suite().check("ranges");
}
TEST(NumericStats, RoundMatchesNumPy) {
  suite().check("round");
}
TEST(NumericStats, NanToNumMatchesNumPy) {
  suite().check("nan_to_num");
}
TEST(NumericStats, ArgsortMatchesNumPy) {
  suite().check("argsort");
}

// Messages are checked by substring: the accepted range of q, and interp's rule that xp and fp
// have equal length.
TEST(NumericStats, ErrorsNameTheProblem) {
  std::vector<double> a = {1, 2, 3};
  try {
    nm::percentile(a, 101);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("[0, 100]"), std::string::npos);
  }
  std::vector<double> fp = {1, 2};
  try {
    nm::interp(1.0, a, fp);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("same length"), std::string::npos);
  }
}

// The strided selection must give median() to the bit: random, tied, even and
// odd inputs, inputs whose sample misleads the pivots, NaN away from the sample.
TEST(NumericStats, MedianStridedEqualsMedian) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  std::uniform_int_distribution<int> byte(0, 255);
  auto fill = [&](size_t n, auto&& gen) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = gen(i);
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::pair<std::string, std::vector<float>>> cases = {
      {"empty", {}},
      {"seven", fill(7, [&](size_t) { return unit(rng); })},
      {"just below the sampled size", fill(4095, [&](size_t) { return unit(rng); })},
      {"random odd", fill(100001, [&](size_t) { return unit(rng); })},
      {"random even", fill(100000, [&](size_t) { return unit(rng); })},
      {"8-bit ties", fill(200000, [&](size_t) { return byte(rng) / 255.f; })},
      {"all equal", fill(50000, [](size_t) { return 0.4f; })},
      {"two halves", fill(10000, [](size_t i) { return i % 2 ? 0.25f : 0.75f; })},
      {"signed zeros", fill(9000, [](size_t i) { return i % 3 ? -0.f : 0.f; })},
      {"ascending", fill(70000, [](size_t i) { return static_cast<float>(i); })},
      {"descending", fill(70001, [](size_t i) { return -static_cast<float>(i); })},
      // Every sampled position (a multiple of 32 here) far above the rest.
      {"misleading sample",
       fill(65536, [&](size_t i) { return i % 32 ? unit(rng) : 1000.f + static_cast<float>(i); })},
      {"NaN off the sample", fill(65536, [&](size_t i) { return i == 33 ? nan : unit(rng); })},
      {"NaN on the sample", fill(65536, [&](size_t i) { return i == 64 ? nan : unit(rng); })},
  };
  for (const auto& [name, v] : cases) {
    SCOPED_TRACE(name);
    const float want = nm::median(std::span<const float>(v));
    // A read from a neighbouring column would bring -5 values into the selection.
    std::vector<float> wide(v.size() * 3, -5.f);  // the values as the middle of three columns
    for (size_t i = 0; i < v.size(); ++i) wide[3 * i + 1] = v[i];
    // Each case runs with stride 1 over v and with stride 3 over the middle column of wide.
    for (const float got : {nm::median_strided(v.data(), v.size()),
                            nm::median_strided(wide.data() + 1, v.size(), 3)}) {
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        // Bits are compared, so -0.0 and +0.0 count as different; NaN only has to be NaN on both
        // sides.
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
            << got << " vs " << want;
      }
    }
  }
  // A null pointer with a nonzero count is rejected.
  EXPECT_THROW(nm::median_strided(nullptr, 5, 1), std::invalid_argument);
}

// Counts of a few float values give median()'s value on the values spelled
// out: odd and even totals, the middle pair straddling two values, one value.
TEST(NumericStats, MedianOfCountsEqualsTheMedianOfTheValues) {
  std::vector<float> values(256);
  // Value i is i / 255, computed in float.
  for (int i = 0; i < 256; ++i) values[size_t(i)] = static_cast<float>(i) / 255.f;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255), skew(0, 40);
  // Tallies n draws into 256 bins.
  auto counts_of = [&](size_t n, auto&& draw) {
    std::vector<size_t> c(256, 0);
    for (size_t i = 0; i < n; ++i) ++c[size_t(draw())];
    return c;
  };
  std::vector<std::pair<std::string, std::vector<size_t>>> cases = {
      {"none", std::vector<size_t>(256, 0)},
      {"random odd", counts_of(100001, [&] { return byte(rng); })},
      {"random even", counts_of(100000, [&] { return byte(rng); })},
      {"skewed", counts_of(5000, [&] { return skew(rng) * skew(rng) % 256; })},
      {"one value", counts_of(9, [] { return 77; })},
  };
  // Three copies each of 10/255 and 200/255, so the middle pair holds one of each and the median
  // is their mean.
  std::vector<size_t> pair(256, 0);  // the two middle values differ: a mean
  pair[10] = 3;
  pair[200] = 3;
  cases.push_back({"straddling pair", pair});
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    std::vector<float> spelled;
    // Writes each value out as many times as its count, in ascending value order.
    for (size_t i = 0; i < 256; ++i) spelled.insert(spelled.end(), c[i], values[i]);
    const float want = nm::median(std::span<const float>(spelled));
    const float got = nm::median_of_counts(c, values);
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got));
    else
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
          << got << " vs " << want;
  }
  // Three counts against 256 values do not match, and the call throws.
  EXPECT_THROW(nm::median_of_counts(std::vector<size_t>(3, 1), values), std::invalid_argument);
}
