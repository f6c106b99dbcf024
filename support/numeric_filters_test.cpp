// Filters, Savitzky–Golay and least squares against SciPy/NumPy (one Python
// run for the whole program). Compared to 1e-12 relative to the data's scale:
// exp and LAPACK may differ in the last bit between builds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "support/numeric.hpp"
#include "support/numeric_test_oracle.hpp"

namespace nm = lv::numeric;
using lv::numeric::testing::py;
using lv::numeric::testing::Suite;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Relative tolerance, applied against each case's scale (the data's largest finite magnitude).
constexpr double kRel = 1e-12;

// walk is a deterministic random walk from 10 with unit normal steps. The data is written into
// each Python expression, so NumPy's random numbers are never needed.
std::vector<double> walk(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> v(n);
  double x = 10.0;
  for (double& e : v) e = x += step(rng);
  return v;
}

// Non-finite values are skipped, so a NaN in the data does not make the tolerance scale NaN.
double max_abs(std::span<const double> v) {
  double m = 0;
  for (double x : v) {
    if (std::isfinite(x)) m = std::max(m, std::fabs(x));
  }
  return m;
}

// The values are flattened row by row and reshaped to (rows, cols), so NumPy sees the same layout
// as the Eigen matrix.
std::string py_matrix(const Eigen::MatrixXd& m) {
  std::vector<double> flat;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) flat.push_back(m(r, c));
  }
  return py(flat) + ".reshape(" + std::to_string(m.rows()) + "," + std::to_string(m.cols()) + ")";
}

// flat uses the same row-by-row order as py_matrix, so matrix results line up element by element
// with the reshaped NumPy arrays.
std::vector<double> flat(const Eigen::MatrixXd& m) {
  std::vector<double> out;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) out.push_back(m(r, c));
  }
  return out;
}

Eigen::MatrixXd random_matrix(Eigen::Index r, Eigen::Index c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n;
  Eigen::MatrixXd m(r, c);
  for (Eigen::Index i = 0; i < r; ++i) {
    for (Eigen::Index j = 0; j < c; ++j) m(i, j) = n(rng);
  }
  return m;
}

const Suite& suite() {
  // The suite is built and run once, on first use. Each TEST below then checks one category of its
  // cases.
  static const Suite s = [] {
    Suite s;
    std::vector<std::vector<double>> data = {
        walk(60, 1), {4.0}, {3.0, 3.0, 3.0, 3.0, 3.0}, {1, 2, kNaN, 4, 5, 6, 7, 8}, walk(9, 2)};
    std::vector<double> ties = {1, 3, 3, 2, 2, 2, 5, 1, 1, 4, 4, 0};
    data.push_back(ties);
    for (const auto& x : data) {
      double sc = max_abs(x);
      std::vector<float> xf(x.begin(), x.end());
      // Sigma 0, -1 and NaN are argument errors here. Sigma -0.1 rounds to radius 0 and passes
      // unchanged.
      for (double sigma : {0.3, 0.5, 1.0, 2.5, 7.0, 20.0, 0.0, -1.0, -0.1, kNaN}) {
        for (double trunc : {4.0, 2.0}) {
          s.add(
              "gaussian",
              "scipy.ndimage.gaussian_filter1d(" + py(x) + "," + py(sigma) +
                  ",mode='nearest',truncate=" + py(trunc) + ")",
              [=] { return nm::gaussian_filter1d(x, sigma, trunc); }, kRel, sc);
        }
        // The float32 cases use the default truncate and a tolerance of 1e-6, since results are
        // rounded to float32.
        s.add(
            "gaussian",
            "scipy.ndimage.gaussian_filter1d(" + py(xf) + "," + py(sigma) + ",mode='nearest')",
            [=] {
              auto r = nm::gaussian_filter1d(std::span<const float>(xf), sigma);
              return std::vector<double>(r.begin(), r.end());
            },
            1e-6, sc);
      }
      // Size 1 is a copy, 2 takes the maximum path, 50 is longer than most inputs and 0 is an
      // argument error.
      for (size_t size : {1, 2, 3, 4, 5, 7, 50, 0}) {
        s.add("median",
              "scipy.ndimage.median_filter(" + py(x) + ",size=" + std::to_string(size) +
                  ",mode='nearest')",
              [=] { return nm::median_filter(x, size); });
        s.add("median",
              "scipy.ndimage.median_filter(" + py(xf) + ",size=" + std::to_string(size) +
                  ",mode='nearest')",
              [=] {
                auto r = nm::median_filter(std::span<const float>(xf), size);
                return std::vector<double>(r.begin(), r.end());
              });
      }
    }
    {
      Eigen::MatrixXd m = random_matrix(12, 3, 5);
      // The NaN in column 1 spreads through that column's Gaussian output; the other columns stay
      // finite.
      m(4, 1) = kNaN;
      s.add(
          "rows", "scipy.ndimage.gaussian_filter1d(" + py_matrix(m) + ",1.5,axis=0,mode='nearest')",
          [=] { return flat(nm::gaussian_filter1d_rows(m, 1.5)); }, kRel, 3.0);
      // size=(5,1) filters along axis 0 only, which is each column on its own, as
      // median_filter_rows(m, 5) does.
      s.add("rows", "scipy.ndimage.median_filter(" + py_matrix(m) + ",size=(5,1),mode='nearest')",
            [=] { return flat(nm::median_filter_rows(m, 5)); });
    }
    // Savitzky–Golay: odd and even windows, the window as long as the data,
    // a cubic (kept exactly by polyorder 3) and SciPy's errors.
    {
      std::vector<double> cubic(30);
      for (size_t i = 0; i < cubic.size(); ++i) {
        double t = static_cast<double>(i) * 0.1;
        // With polyorder 3 or more, this cubic is reproduced up to rounding.
        cubic[i] = 2 - t + 0.5 * t * t - 0.25 * t * t * t;
      }
      std::vector<double> nan_edge = walk(20, 5), nan_mid = walk(20, 6);
      // Index 3 lies inside the first window of every window length of 4 or more, so the NaN
      // reaches the edge fit. Index 10 lies only in the middle convolution.
      nan_edge[3] = kNaN;
      nan_mid[10] = kNaN;
      std::vector<std::vector<double>> inputs = {
          walk(40, 3), cubic, std::vector<double>(12, 2.5), walk(7, 4), nan_edge, nan_mid};
      struct W {
        size_t w, p;
      };
      for (const auto& x : inputs) {
        double sc = max_abs(x);
        // The windows include even lengths and polyorder w - 1. (3, 3) is a polyorder error, and
        // 41 is longer than every input, as 11 is for the 7-point walk.
        for (W wp : std::vector<W>{{5, 2},
                                   {7, 3},
                                   {4, 1},
                                   {6, 2},
                                   {11, 4},
                                   {3, 0},
                                   {1, 0},
                                   {7, 6},
                                   {3, 3},
                                   {41, 2}}) {
          s.add(
              "savgol",
              "scipy.signal.savgol_filter(" + py(x) + "," + std::to_string(wp.w) + "," +
                  std::to_string(wp.p) + ")",
              [=] { return nm::savgol_filter(x, wp.w, wp.p); }, kRel, sc);
        }
      }
    }
    // Least squares: over- and under-determined, rank-deficient, several
    // right-hand sides, all zero.
    {
      // The matrices are over-determined (10x3), under-determined (3x6), rank 2 (column 2 is twice
      // column 0) and rank 0 (all zero).
      Eigen::MatrixXd over = random_matrix(10, 3, 11);
      Eigen::MatrixXd under = random_matrix(3, 6, 12);
      Eigen::MatrixXd deficient = random_matrix(8, 3, 13);
      deficient.col(2) = deficient.col(0) * 2.0;
      Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(4, 2);
      for (const Eigen::MatrixXd& A : {over, under, deficient, zero}) {
        // The seeds are the same for every A, so only the lengths of b and B differ between
        // matrices.
        Eigen::VectorXd b = random_matrix(A.rows(), 1, 99).col(0);
        Eigen::MatrixXd B = random_matrix(A.rows(), 2, 98);
        s.add(
            "lstsq",
            "np.linalg.lstsq(" + py_matrix(A) + "," + py_matrix(b) + "[:,0],rcond=None)[0]",
            [=] {
              Eigen::VectorXd x = nm::lstsq(A, b);
              return std::vector<double>(x.data(), x.data() + x.size());
            },
            kRel, 1.0);
        s.add(
            "lstsq", "np.linalg.lstsq(" + py_matrix(A) + "," + py_matrix(B) + ",rcond=None)[0]",
            [=] { return flat(nm::lstsq(A, B)); }, kRel, 1.0);
      }
      // A NaN in b spreads into the whole solution.
      Eigen::VectorXd bnan = random_matrix(10, 1, 97).col(0);
      bnan(4) = kNaN;
      s.add("lstsq",
            "np.linalg.lstsq(" + py_matrix(over) + "," + py_matrix(bnan) + "[:,0],rcond=None)[0]",
            [=] {
              Eigen::VectorXd x = nm::lstsq(over, bnan);
              return std::vector<double>(x.data(), x.data() + x.size());
            });
      // A has 5 rows but b has 4, which is a row mismatch error.
      Eigen::MatrixXd A = random_matrix(5, 2, 1);
      Eigen::VectorXd b = random_matrix(4, 1, 2).col(0);
      s.add("lstsq", "np.linalg.lstsq(" + py_matrix(A) + "," + py_matrix(b) + ",rcond=None)[0]",
            [=] {
              Eigen::VectorXd x = nm::lstsq(A, b);
              return std::vector<double>(x.data(), x.data() + x.size());
            });
      std::vector<double> x = {0, 0.5, 1.3, 2, 3.7, 4, 5.5, 8};
      std::vector<double> y = walk(8, 21);
      // Degree 7 on 8 points interpolates the data exactly.
      for (int deg : {0, 1, 3, 7}) {
        s.add(
            "lstsq", "np.polyfit(" + py(x) + "," + py(y) + "," + std::to_string(deg) + ")",
            [=] {
              Eigen::VectorXd p = nm::polyfit(x, y, deg);
              return std::vector<double>(p.data(), p.data() + p.size());
            },
            1e-10, 0.0);
      }
    }
    s.run();
    return s;
  }();
  return s;
}

}  // namespace

TEST(NumericFilters, GaussianFilter1dMatchesSciPy) {
  suite().check("gaussian");
}
TEST(NumericFilters, MedianFilterMatchesSciPy) {
  suite().check("median");
}
TEST(NumericFilters, ColumnFiltersMatchSciPyAlongAxis0) {
  suite().check("rows");
}
TEST(NumericFilters, SavgolFilterMatchesSciPy) {
  suite().check("savgol");
}
TEST(NumericFilters, LstsqAndPolyfitMatchNumPy) {
  suite().check("lstsq");
}

TEST(NumericFilters, LstsqRefusesANonFiniteMatrix) {
  // LAPACK would spin forever on this one (NumPy hangs).
  Eigen::MatrixXd A = Eigen::MatrixXd::Identity(3, 3);
  // A NaN in A and an infinity in x must throw rather than reach LAPACK.
  A(1, 1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(nm::lstsq(A, Eigen::VectorXd::Ones(3)), std::invalid_argument);
  std::vector<double> x = {0, 1, std::numeric_limits<double>::infinity()};
  std::vector<double> y = {1, 2, 3};
  EXPECT_THROW(nm::polyfit(x, y, 1), std::invalid_argument);
}

TEST(NumericFilters, LstsqTakesEigenExpressions) {
  Eigen::MatrixXd A = random_matrix(6, 3, 31);
  Eigen::MatrixXd B = random_matrix(6, 2, 32);
  Eigen::MatrixXd Q = random_matrix(6, 2, 33);
  // B - Q has two columns at compile time, so it takes the matrix form. B.col(0) has one, so it
  // takes the vector form. Each is compared exactly with the same call on a stored copy.
  Eigen::MatrixXd diff = B - Q;
  EXPECT_EQ(nm::lstsq(A, B - Q), nm::lstsq(A, diff));
  Eigen::VectorXd col = B.col(0);
  EXPECT_EQ(nm::lstsq(A, B.col(0)), nm::lstsq(A, col));
}

TEST(NumericFilters, SavgolKeepsPolynomialsOfItsOrder) {
  std::vector<double> x(25);
  // y = 1 + 0.5 i^2 is quadratic, so a window of 7 with order 2 keeps it everywhere, including
  // both edge fits.
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1.0 + 0.5 * static_cast<double>(i * i);
  std::vector<double> y = nm::savgol_filter(x, 7, 2);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-9 * x[i]) << i;
}

// The row-by-row form rounds exactly as filtering each column does, also when
// the clip is shorter than the kernel and where NaN spreads.
TEST(NumericFilters, Axis0FilterEqualsTheColumnFilterBitForBit) {
  std::mt19937 gen(3);
  std::normal_distribution<double> nd(0.0, 50.0);
  for (const auto& [rows, cols, sigma] :
       std::vector<std::tuple<size_t, size_t, double>>{{40, 7, 1.0}, {3, 5, 6.0}, {1, 4, 2.5}}) {
    std::vector<double> v(rows * cols);
    for (double& x : v) x = nd(gen);
    // The NaN at row 1, column 1 tests that NaN spreads the same way in both forms.
    if (rows > 1) v[cols + 1] = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> got = lv::numeric::gaussian_filter1d_axis0(v, rows, sigma);
    ASSERT_EQ(got.size(), v.size());
    std::vector<double> col(rows);
    for (size_t c = 0; c < cols; ++c) {
      for (size_t r = 0; r < rows; ++r) col[r] = v[r * cols + c];
      const std::vector<double> want = lv::numeric::gaussian_filter1d(col, sigma);
      for (size_t r = 0; r < rows; ++r) {
        const double g = got[r * cols + c];
        if (std::isnan(want[r]))
          EXPECT_TRUE(std::isnan(g)) << rows << " " << r << " " << c;
        else
          EXPECT_EQ(g, want[r]) << rows << " " << r << " " << c;
      }
    }
  }
  // 5 values cannot form 2 whole rows.
  EXPECT_THROW(lv::numeric::gaussian_filter1d_axis0(std::vector<double>(5, 1.0), 2, 1.0),
               std::invalid_argument);
}
