// scipy.optimize.minimize(method="Nelder-Mead"), step for step: the same
// simplex, the same vector arithmetic, the same sort, the same counting of
// iterations and evaluations, so the iterates agree with SciPy's.
#include <cmath>
#include <limits>

#include "support/numeric.hpp"

namespace lv::numeric {

namespace {

// Thrown by the counting wrapper once the evaluation budget is spent. Catching it abandons
// whatever step was in progress and leaves sim and fsim as they were last assigned.
struct MaxFevReached {};

using Row = std::vector<double>;

// np.take(sim, argsort(fsim)) and np.take(fsim, ...)
void sort_simplex(std::vector<Row>& sim, std::vector<double>& fsim) {
  // Both arrays are rebuilt in argsort's order, so vertex k and fsim[k] stay paired and sim[0]
  // ends up with the lowest value.
  std::vector<size_t> ind = argsort(fsim);
  std::vector<Row> s2(sim.size());
  std::vector<double> f2(fsim.size());
  for (size_t k = 0; k < ind.size(); ++k) {
    s2[k] = sim[ind[k]];
    f2[k] = fsim[ind[k]];
  }
  sim.swap(s2);
  fsim.swap(f2);
}

// a * u + b * v, elementwise (each product rounded, then the sum)
Row axpby(double a, const Row& u, double b, const Row& v) {
  Row r(u.size());
  for (size_t i = 0; i < u.size(); ++i) r[i] = a * u[i] + b * v[i];
  return r;
}

// np.max propagates NaN; the comparisons then fail as SciPy's do.
bool converged(const std::vector<Row>& sim, const std::vector<double>& fsim, double xatol,
               double fatol) {
  double xmax = -std::numeric_limits<double>::infinity();
  bool xnan = false;
  // Starts at k = 1: each other vertex is measured against the best one, sim[0], coordinate by
  // coordinate.
  for (size_t k = 1; k < sim.size(); ++k) {
    for (size_t i = 0; i < sim[k].size(); ++i) {
      double d = std::fabs(sim[k][i] - sim[0][i]);
      if (std::isnan(d)) xnan = true;
      xmax = std::max(xmax, d);
    }
  }
  // The x test comes first; when it fails, the function values are not examined at all.
  if (xnan || !(xmax <= xatol)) return false;
  double fmax = -std::numeric_limits<double>::infinity();
  for (size_t k = 1; k < fsim.size(); ++k) {
    double d = std::fabs(fsim[0] - fsim[k]);
    if (std::isnan(d)) return false;
    fmax = std::max(fmax, d);
  }
  return fmax <= fatol;
}

}  // namespace

NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f,
                             std::vector<double> x0, const NelderMeadOptions& opt) {
  const size_t N = x0.size();
  if (N == 0) throw std::invalid_argument("nelder_mead: x0 must not be empty");
  // rho, chi, psi and sigma scale reflection, expansion, contraction and shrink. With adaptive and
  // N = 6 they become chi = 1.333..., psi = 0.666... and sigma = 0.833..., while for N = 2 the
  // adaptive values equal these fixed ones.
  double rho = 1, chi = 2, psi = 0.5, sigma = 0.5;
  if (opt.adaptive) {
    double dim = static_cast<double>(N);
    chi = 1 + 2 / dim;
    psi = 0.75 - 1 / (2 * dim);
    sigma = 1 - 1 / dim;
  }
  constexpr double nonzdelt = 0.05;
  constexpr double zdelt = 0.00025;

  std::vector<Row> sim(N + 1, x0);
  // Vertex k + 1 scales coordinate k of x0 by 1.05, or sets it to 0.00025 when it is zero: x0 =
  // [-1.2, 1.0] gives the vertices [-1.26, 1.0] and [-1.2, 1.05].
  for (size_t k = 0; k < N; ++k) {
    Row y = x0;
    if (y[k] != 0) {
      y[k] = (1 + nonzdelt) * y[k];
    } else {
      y[k] = zdelt;
    }
    sim[k + 1] = y;
  }

  // Unlimited is represented by the largest long long (SciPy's np.inf).
  constexpr long long kInf = std::numeric_limits<long long>::max();
  long long maxiter, maxfun;
  auto n200 = static_cast<long long>(N) * 200;
  // A limit of 0 means unset. With neither limit set, both are 200 * N (1000 for N = 5); with only
  // one set, the other is unlimited.
  if (opt.maxiter == 0 && opt.maxfev == 0) {
    maxiter = n200;
    maxfun = n200;
  } else if (opt.maxiter == 0) {
    maxfun = opt.maxfev;
    maxiter = kInf;
  } else if (opt.maxfev == 0) {
    maxiter = opt.maxiter;
    maxfun = kInf;
  } else {
    maxiter = opt.maxiter;
    maxfun = opt.maxfev;
  }

  long long fcalls = 0;
  auto func = [&](const Row& x) {
    if (fcalls >= maxfun) throw MaxFevReached{};
    ++fcalls;
    Row copy = x;  // the objective gets its own copy, as in SciPy
    return f(std::span<const double>(copy));
  };

  std::vector<double> fsim(N + 1, std::numeric_limits<double>::infinity());
  // If maxfev is below N + 1, the initial evaluations stop early. The unevaluated vertices keep
  // +inf, so the sort puts them last.
  try {
    for (size_t k = 0; k <= N; ++k) fsim[k] = func(sim[k]);
  } catch (const MaxFevReached&) {
  }
  sort_simplex(sim, fsim);
  sort_simplex(sim, fsim);

  // Counting starts at 1 and the loop runs while iterations < maxiter, so maxiter = 50 allows at
  // most 49 simplex updates; nit reports this count.
  long long iterations = 1;
  const double dN = static_cast<double>(N);
  while (fcalls < maxfun && iterations < maxiter) {
    bool stop = false;
    try {
      if (converged(sim, fsim, opt.xatol, opt.fatol)) {
        stop = true;
      } else {
        // Centroid of the N best vertices, leaving out the worst one, sim[N]. It is summed in
        // vertex order and then divided, so the rounding follows a fixed order.
        Row xbar(N, 0.0);
        for (size_t k = 0; k < N; ++k) {
          for (size_t i = 0; i < N; ++i) xbar[i] = xbar[i] + sim[k][i];
        }
        for (size_t i = 0; i < N; ++i) xbar[i] = xbar[i] / dN;
        // Reflects the worst point through the centroid: (1 + rho) * xbar - rho * worst.
        Row xr = axpby(1 + rho, xbar, -rho, sim[N]);
        double fxr = func(xr);
        bool doshrink = false;
        // Comparisons with NaN are false, so a NaN reflection falls through every test to the
        // inside contraction.
        if (fxr < fsim[0]) {
          Row xe = axpby(1 + rho * chi, xbar, -(rho * chi), sim[N]);
          double fxe = func(xe);
          // The expanded point replaces the worst only when it is strictly better than the
          // reflection; a tie keeps xr.
          if (fxe < fxr) {
            sim[N] = xe;
            fsim[N] = fxe;
          } else {
            sim[N] = xr;
            fsim[N] = fxr;
          }
        } else if (fxr < fsim[N - 1]) {
          sim[N] = xr;
          fsim[N] = fxr;
        } else if (fxr < fsim[N]) {
          Row xc = axpby(1 + psi * rho, xbar, -(psi * rho), sim[N]);
          double fxc = func(xc);
          // The outside contraction is accepted when it is no worse than the reflection; otherwise
          // the whole simplex shrinks.
          if (fxc <= fxr) {
            sim[N] = xc;
            fsim[N] = fxc;
          } else {
            doshrink = true;
          }
        } else {
          Row xcc = axpby(1 - psi, xbar, psi, sim[N]);
          double fxcc = func(xcc);
          if (fxcc < fsim[N]) {
            sim[N] = xcc;
            fsim[N] = fxcc;
          } else {
            doshrink = true;
          }
        }
        // Every vertex except sim[0] moves to sim[0] + sigma * (vertex - sim[0]) and is evaluated
        // again. If the budget runs out here, the vertex being evaluated has already moved but
        // keeps its previous fsim entry, and the later vertices stay where they were.
        if (doshrink) {
          for (size_t j = 1; j <= N; ++j) {
            for (size_t i = 0; i < N; ++i) {
              sim[j][i] = sim[0][i] + sigma * (sim[j][i] - sim[0][i]);
            }
            fsim[j] = func(sim[j]);
          }
        }
        // Reached only when a step completes; a convergence stop or an exhausted budget leaves the
        // count unchanged.
        ++iterations;
      }
    } catch (const MaxFevReached&) {
    }
    // The simplex is sorted on every pass, including the stopping one, so sim[0] is the best
    // vertex when the loop ends.
    sort_simplex(sim, fsim);
    if (stop) break;
  }

  NelderMeadResult res;
  res.x = sim[0];
  double fval = fsim[0];
  // fun is the minimum of fsim, but any NaN in fsim makes it NaN, as np.min does.
  for (double v : fsim) {
    if (std::isnan(v) || std::isnan(fval)) {
      fval = std::numeric_limits<double>::quiet_NaN();
    } else {
      fval = std::min(fval, v);
    }
  }
  res.fun = fval;
  res.nit = static_cast<int>(iterations);
  res.nfev = static_cast<int>(fcalls);
  // Evaluations are checked first, so when both limits are hit the status is 1.
  if (fcalls >= maxfun) {
    res.status = 1;
  } else if (iterations >= maxiter) {
    res.status = 2;
  }
  res.success = res.status == 0;
  return res;
}

}  // namespace lv::numeric
