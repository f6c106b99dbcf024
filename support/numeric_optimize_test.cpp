// Nelder–Mead against scipy.optimize.minimize(method="Nelder-Mead") (one
// Python run). The objectives are written with the same operations on both
// sides, so every iterate, and with it x, fun, nit and nfev, must be identical.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/numeric.hpp"
#include "support/numeric_test_oracle.hpp"

namespace nm = lv::numeric;
using lv::numeric::testing::py;
using lv::numeric::testing::Suite;

namespace {

// Python source for the reference side. Each function mirrors the C++ one below operation for
// operation, and nm() returns SciPy's result in the same flat layout that flatten() builds.
constexpr const char* kDefs = R"(
def rosen(x):
    s = 0.0
    for i in range(len(x) - 1):
        a = x[i + 1] - x[i] * x[i]
        b = 1.0 - x[i]
        s += 100.0 * a * a + b * b
    return s

def quad(x):
    s = 0.0
    for i in range(len(x)):
        d = x[i] - (i + 1.0) * 0.5
        s += (i + 1.0) * d * d
    return s

def sphere(x):
    s = 0.0
    for i in range(len(x)):
        d = x[i] - 1.0
        s += d * d
    return s

def cliff(x):
    return float('nan') if x[0] > 1.5 else quad(x)

def nm(f, x0, **o):
    r = scipy.optimize.minimize(f, np.array(x0, dtype=float), method='Nelder-Mead', options=o)
    return list(r.x) + [r.fun, r.nit, r.nfev, 1.0 if r.success else 0.0, r.status]
)";

// The same sum as rosen in kDefs, with the same products in the same order; its minimum is 0 at
// all ones.
double rosen(std::span<const double> x) {
  double s = 0.0;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    double a = x[i + 1] - x[i] * x[i];
    double b = 1.0 - x[i];
    s += 100.0 * a * a + b * b;
  }
  return s;
}

// Weighted by i + 1 with target (i + 1) * 0.5, so the minimum is 0 at [0.5, 1.0, 1.5, ...].
double quad(std::span<const double> x) {
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    double w = static_cast<double>(i) + 1.0;
    double d = x[i] - w * 0.5;
    s += w * d * d;
  }
  return s;
}

// Minimum 0 at all ones.
double sphere(std::span<const double> x) {
  double s = 0.0;
  for (double v : x) {
    double d = v - 1.0;
    s += d * d;
  }
  return s;
}

// NaN once x[0] passes 1.5. From x0 = [1.4, 0.0] the first simplex, with a vertex at 1.47, stays
// below that, so NaN appears only at points the search moves to.
double cliff(std::span<const double> x) {
  return x[0] > 1.5 ? std::numeric_limits<double>::quiet_NaN() : quad(x);
}

// Layout: x, then fun, nit, nfev, success as 1 or 0, and status, in the same order as nm() in
// kDefs.
std::vector<double> flatten(const nm::NelderMeadResult& r) {
  std::vector<double> v = r.x;
  v.push_back(r.fun);
  v.push_back(r.nit);
  v.push_back(r.nfev);
  v.push_back(r.success ? 1.0 : 0.0);
  v.push_back(r.status);
  return v;
}

// One comparison: fname names the Python function and f the C++ one, and pyopt spells opt in
// Python's keyword form.
struct Run {
  const char* fname;
  double (*f)(std::span<const double>);
  std::vector<double> x0;
  nm::NelderMeadOptions opt;
  std::string pyopt;
};

const Suite& suite() {
  // Built once, on first use, and shared by every test that calls suite().
  static const Suite s = [] {
    Suite s(kDefs);
    nm::NelderMeadOptions tight;
    tight.xatol = 1e-10;
    tight.fatol = 1e-10;
    nm::NelderMeadOptions few_iter;
    few_iter.maxiter = 50;
    nm::NelderMeadOptions few_fev;
    few_fev.maxfev = 30;
    // Both limits set, so neither one is unlimited.
    nm::NelderMeadOptions both;
    both.maxiter = 40;
    both.maxfev = 1000;
    nm::NelderMeadOptions adaptive;
    adaptive.adaptive = true;
    nm::NelderMeadOptions tiny_fev;
    // maxfev = 2 with N = 2 is below the 3 evaluations the first simplex needs.
    tiny_fev.maxfev = 2;
    std::vector<Run> runs = {
        {"rosen", rosen, {-1.2, 1.0}, {}, ""},
        {"rosen", rosen, {-1.2, 1.0}, tight, "xatol=1e-10, fatol=1e-10"},
        {"rosen", rosen, {0.0, 0.0, 0.0, 0.0, 0.0}, {}, ""},
        {"rosen", rosen, {1.3, 0.7, 0.8, 1.9, 1.2}, few_iter, "maxiter=50"},
        {"rosen", rosen, {1.3, 0.7, 0.8, 1.9, 1.2}, few_fev, "maxfev=30"},
        {"rosen", rosen, {1.3, 0.7, 0.8, 1.9, 1.2}, both, "maxiter=40, maxfev=1000"},
        {"rosen", rosen, {1.3, 0.7, 0.8, 1.9, 1.2, -0.5}, adaptive, "adaptive=True"},
        {"rosen", rosen, {-1.2, 1.0}, tiny_fev, "maxfev=2"},
        {"quad", quad, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, ""},
        {"quad", quad, {3.0, -2.0, 0.25}, tight, "xatol=1e-10, fatol=1e-10"},
        {"cliff", cliff, {1.4, 0.0}, {}, ""},
        {"quad", quad, std::vector<double>(20, 0.3), {}, ""},
        // 17 vertices of equal value at the start: SciPy's argsort order of ties.
        {"sphere", sphere, std::vector<double>(16, 0.0), few_iter, "maxiter=50"},
    };
    for (const Run& r : runs) {
      std::string expr = std::string("nm(") + r.fname + "," + py(r.x0) +
                         (r.pyopt.empty() ? "" : ", " + r.pyopt) + ")";
      // r is captured by copy, because runs is destroyed before the lambda can run.
      s.add("nelder_mead", expr, [r] { return flatten(nm::nelder_mead(r.f, r.x0, r.opt)); });
    }
    s.run();
    return s;
  }();
  return s;
}

}  // namespace

TEST(NumericOptimize, NelderMeadMatchesSciPyIterateForIterate) {
  suite().check("nelder_mead");
}

TEST(NumericOptimize, NelderMeadReachesTheMinimum) {
  // quad's two-dimensional minimum is at (0.5, 1.0); the tight tolerances bring x within 1e-6 of
  // it.
  auto r = nm::nelder_mead(quad, {0.0, 0.0}, {.xatol = 1e-9, .fatol = 1e-12});
  ASSERT_TRUE(r.success);
  EXPECT_NEAR(r.x[0], 0.5, 1e-6);
  EXPECT_NEAR(r.x[1], 1.0, 1e-6);
  // An empty x0 throws before any evaluation, here with the default options.
  EXPECT_THROW(nm::nelder_mead(quad, {}), std::invalid_argument);
}
