// One-dimensional filters as scipy.ndimage and scipy.signal compute them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "support/numeric.hpp"

namespace lv::numeric {

namespace {

// Nearest repeats the first or last value beyond the ends, as the Gaussian and median filters
// need. Constant0 reads zeros there; only savgol_filter uses it, and its edge outputs are then
// overwritten by fit_edge.
enum class Extend { Nearest, Constant0 };

// The input line extended at both ends as ndimage's line buffer does.
struct Line {
  std::span<const double> x;
  Extend mode;
  // Any index is accepted. For x = {1, 2, 3} under Nearest, line[-2] is 1 and line[5] is 3.
  // Nearest reads front()/back(), so x must not be empty; every caller returns early on empty
  // input before building a Line.
  double operator[](ptrdiff_t i) const {
    auto n = static_cast<ptrdiff_t>(x.size());
    if (i >= 0 && i < n) return x[static_cast<size_t>(i)];
    if (mode == Extend::Constant0) return 0.0;
    return i < 0 ? x.front() : x.back();
  }
};

// scipy.ndimage.correlate1d: the same loops (and the same symmetry shortcut,
// tested with an absolute DBL_EPSILON) as NI_Correlate1D, so the sums round alike.
std::vector<double> correlate1d(std::span<const double> x, std::span<const double> weights,
                                Extend mode, ptrdiff_t origin) {
  // size1 is the reach before the centre and size2 the reach after it. For 5 weights both are 2.
  // For 4 weights size1 is 2 and size2 is 1, so the even window leans one place to the left.
  auto filter_size = static_cast<ptrdiff_t>(weights.size());
  ptrdiff_t size1 = filter_size / 2;
  ptrdiff_t size2 = filter_size - size1 - 1;
  // fw points at the centre weight, so fw[-size1] through fw[size2] address every weight.
  const double* fw = weights.data() + size1;
  int symmetric = 0;
  // Only odd lengths can take a shortcut; even lengths always use the general loop below.
  if (filter_size & 1) {
    symmetric = 1;
    // Symmetric means each mirrored pair of weights differs by at most DBL_EPSILON in absolute
    // terms, so tiny tail weights always count as equal.
    for (ptrdiff_t ii = 1; ii <= filter_size / 2; ++ii) {
      if (std::fabs(fw[ii] - fw[-ii]) > DBL_EPSILON) {
        symmetric = 0;
        break;
      }
    }
    // If the weights are not symmetric, they are tested for antisymmetry (fw[ii] == -fw[-ii]),
    // which selects the difference form of the loop.
    if (symmetric == 0) {
      symmetric = -1;
      for (ptrdiff_t ii = 1; ii <= filter_size / 2; ++ii) {
        if (std::fabs(fw[ii] + fw[-ii]) > DBL_EPSILON) {
          symmetric = 0;
          break;
        }
      }
    }
  }
  Line line{x, mode};
  std::vector<double> out(x.size());
  for (size_t ll = 0; ll < x.size(); ++ll) {
    // c is the input index the window is centred on. An origin of -1 moves it one place right, so
    // output ll reads around ll + 1.
    ptrdiff_t c = static_cast<ptrdiff_t>(ll) - origin;
    double acc;
    if (symmetric > 0) {
      // The symmetric form adds each mirrored pair before multiplying, from the outermost pair
      // inwards. This rounds differently from the general loop, which is why the shortcut must be
      // chosen exactly as SciPy chooses it.
      acc = line[c] * fw[0];
      for (ptrdiff_t jj = -size1; jj < 0; ++jj) acc += (line[c + jj] + line[c - jj]) * fw[jj];
    } else if (symmetric < 0) {
      acc = line[c] * fw[0];
      for (ptrdiff_t jj = -size1; jj < 0; ++jj) acc += (line[c + jj] - line[c - jj]) * fw[jj];
    } else {
      // The general form starts from the last weight and then adds fw[-size1] through fw[size2 -
      // 1] in order.
      acc = line[c + size2] * fw[size2];
      for (ptrdiff_t jj = -size1; jj < size2; ++jj) acc += line[c + jj] * fw[jj];
    }
    out[ll] = acc;
  }
  return out;
}

std::vector<double> gaussian_weights(double sigma, double truncate) {
  // The radius is Python's int(truncate * sigma + 0.5). For sigma 2.5 and truncate 4, 10.5 becomes
  // radius 10 (21 weights); for sigma 0.3, 1.7 becomes radius 1 (3 weights).
  double lw_f = truncate * sigma + 0.5;
  if (std::isnan(lw_f)) throw std::invalid_argument("gaussian_filter1d: sigma is NaN");
  double lw_t = std::trunc(lw_f);  // Python's int(): towards zero
  // A negative sigma is accepted while the radius stays at or above zero. For sigma -0.1, 0.1
  // truncates to radius 0, giving one weight of 1 and an unchanged output. For sigma -1, -3.5
  // truncates to -3 and throws.
  if (lw_t < 0)
    throw std::invalid_argument("gaussian_filter1d: Radius must be a nonnegative integer.");
  // This cap bounds the allocation of 2 * radius + 1 weights.
  if (lw_t > 1e8) throw std::invalid_argument("gaussian_filter1d: sigma too large");
  // This check comes after the radius checks, so a NaN sigma reports NaN first. Sigma 0 passes
  // them, because 0.5 truncates to radius 0, and is refused only here.
  if (sigma == 0) throw std::invalid_argument("gaussian_filter1d: sigma must not be zero");
  auto radius = static_cast<ptrdiff_t>(lw_t);
  double sigma2 = sigma * sigma;
  double c = -0.5 / sigma2;
  std::vector<double> phi(static_cast<size_t>(2 * radius + 1));
  for (ptrdiff_t k = -radius; k <= radius; ++k) {
    // k * k is formed in ptrdiff_t before conversion. It stays exact because the radius is capped
    // at 1e8.
    phi[static_cast<size_t>(k + radius)] = std::exp(c * static_cast<double>(k * k));
  }
  // The weights are normalised by the library's pairwise sum, so the total rounds as NumPy's
  // phi.sum() does.
  double total = sum(phi);
  for (double& p : phi) p = p / total;
  std::reverse(phi.begin(), phi.end());  // correlate, not convolve
  return phi;
}

std::vector<double> gaussian_doubles(std::span<const double> x, double sigma, double truncate) {
  // The weights are built before the empty check, so a bad sigma throws even for empty input.
  std::vector<double> w = gaussian_weights(sigma, truncate);
  if (x.empty()) return {};
  return correlate1d(x, w, Extend::Nearest, 0);
}

// ndimage's NI_Select: Hoare partition around the first element, recursing
// into the side that holds the rank (kept literally for its NaN behaviour).
double ni_select(double* buffer, ptrdiff_t min, ptrdiff_t max, ptrdiff_t rank) {
  // Each pass partitions [min, max] and keeps only the side holding the wanted rank, until one
  // element is left.
  for (;;) {
    if (min == max) return buffer[min];
    // The pivot is the first element of the range. With NaN, every comparison below is false,
    // which decides where NaNs end up.
    double x = buffer[min];
    ptrdiff_t ii = min - 1;
    ptrdiff_t jj = max + 1;
    for (;;) {
      do jj--;
      while (buffer[jj] > x);
      do ii++;
      while (buffer[ii] < x);
      if (ii < jj) {
        std::swap(buffer[ii], buffer[jj]);
      } else {
        break;
      }
    }
    // ii becomes the size of the left part [min, jj]. rank counts from min. For example, with min
    // 0, jj 2 and rank 4, the left part holds 3 values, so the search moves to [3, max] with rank
    // 1.
    ii = jj - min + 1;
    if (rank < ii) {
      max = jj;
    } else {
      min = jj + 1;
      rank -= ii;
    }
  }
}

// ndimage's minimum/maximum filter (Richard Harter's ascending-minima ring),
// which median_filter uses when the rank is the first or the last.
std::vector<double> min_or_max_filter(std::span<const double> x, size_t size, bool minimum) {
  auto n = static_cast<ptrdiff_t>(x.size());
  auto fs = static_cast<ptrdiff_t>(size);
  // A window of one value is the input itself.
  if (fs == 1) return {x.begin(), x.end()};
  ptrdiff_t size1 = fs / 2;
  Line line{x, Extend::Nearest};
  struct Pair {
    double value;
    ptrdiff_t death;
  };
  // The ring holds candidate extrema in window order, each with death, the step at which it leaves
  // the window. minpair is the front (the current extremum) and last is the back.
  std::vector<Pair> ring(size);
  Pair* end = ring.data() + fs;
  Pair* last = ring.data();
  Pair* minpair = ring.data();
  // the extended line starts size1 before the data
  ptrdiff_t pos = -size1;
  minpair->value = line[pos++];
  minpair->death = fs;
  std::vector<double> out;
  out.reserve(x.size());
  // The extended line has n + fs - 1 values, which is size1 before the data and fs - 1 - size1
  // after it.
  for (ptrdiff_t jj = 1; jj < n + fs - 1; ++jj) {
    double val = line[pos++];
    // When the front value's death step arrives, it has left the window and the next candidate
    // takes over.
    if (minpair->death == jj) {
      if (++minpair >= end) minpair = ring.data();
    }
    // A new value at least as extreme as the front (ties included) replaces the whole ring with
    // itself.
    if ((minimum && val <= minpair->value) || (!minimum && val >= minpair->value)) {
      minpair->value = val;
      minpair->death = jj + fs;
      last = minpair;
    } else {
      // Otherwise, candidates at the back that are no better than the new value are dropped, and
      // the new value is appended behind the remaining ones.
      while ((minimum && last->value >= val) || (!minimum && last->value <= val)) {
        if (--last < ring.data()) last = end - 1;
      }
      if (++last >= end) last = ring.data();
      last->value = val;
      last->death = jj + fs;
    }
    // The window is full from step fs - 1 on. One output per step from fs - 1 through n + fs - 2
    // gives exactly n outputs.
    if (jj >= fs - 1) out.push_back(minpair->value);
  }
  return out;
}

std::vector<double> median_doubles(std::span<const double> x, size_t size) {
  if (size == 0) throw std::invalid_argument("median_filter: size must be at least 1");
  if (x.empty()) return {};
  auto fs = static_cast<ptrdiff_t>(size);
  // The rank is fs / 2. Size 1 gives rank 0, handled by the minimum filter (a copy). Size 2 gives
  // rank 1 == fs - 1, handled by the maximum filter, which takes the upper of the two values. From
  // size 3 on, selection is used.
  ptrdiff_t rank = fs / 2;
  if (rank == 0) return min_or_max_filter(x, size, true);
  if (rank == fs - 1) return min_or_max_filter(x, size, false);
  Line line{x, Extend::Nearest};
  ptrdiff_t size1 = fs / 2;
  std::vector<double> buffer(size);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    ptrdiff_t first = static_cast<ptrdiff_t>(i) - size1;
    // The buffer is refilled at each position because ni_select reorders it. For size 4 the window
    // at i is i-2 .. i+1.
    for (ptrdiff_t k = 0; k < fs; ++k) buffer[static_cast<size_t>(k)] = line[first + k];
    out[i] = ni_select(buffer.data(), 0, fs - 1, rank);
  }
  return out;
}

std::vector<double> as_doubles(std::span<const float> x) {
  // Converting float to double is exact, so the double filters see the same values as the float32
  // input.
  return {x.begin(), x.end()};
}

std::vector<float> as_floats(const std::vector<double>& x) {
  std::vector<float> out(x.size());
  // Each result is rounded to the nearest float, which matches SciPy's float32 output array.
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i]);
  return out;
}

// per_column copies each column into a contiguous buffer and expects the filter to return m.rows()
// values, written back to the same column.
template <class F>
Eigen::MatrixXd per_column(const Eigen::MatrixXd& m, F&& filter) {
  Eigen::MatrixXd out(m.rows(), m.cols());
  std::vector<double> col(static_cast<size_t>(m.rows()));
  for (Eigen::Index c = 0; c < m.cols(); ++c) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) col[static_cast<size_t>(r)] = m(r, c);
    std::vector<double> f = filter(std::span<const double>(col));
    for (Eigen::Index r = 0; r < m.rows(); ++r) out(r, c) = f[static_cast<size_t>(r)];
  }
  return out;
}

// scipy.signal.savgol_coeffs(window_length, polyorder) for use="conv":
// the minimum-norm solution (scipy.linalg.lstsq, cond = eps) of A c = e0.
std::vector<double> savgol_coeffs(size_t window_length, size_t polyorder) {
  // pos is the window's centre. For window 5, pos is 2 and x runs -2..2. For window 4, pos is 1.5
  // and x is -1.5, -0.5, 0.5, 1.5.
  size_t halflen = window_length / 2;
  double pos =
      window_length % 2 == 0 ? static_cast<double>(halflen) - 0.5 : static_cast<double>(halflen);
  auto w = static_cast<Eigen::Index>(window_length);
  auto p = static_cast<Eigen::Index>(polyorder);
  // x = arange(-pos, window_length - pos), reversed for convolution
  std::vector<double> xs = arange(-pos, static_cast<double>(window_length) - pos, 1.0);
  std::reverse(xs.begin(), xs.end());
  // A is the transposed Vandermonde matrix, A(k, i) = xs[i]^k. std::pow(0.0, 0.0) is 1, so the
  // first row is all ones. The minimum-norm solution of A c = e0 gives weights that return the
  // fitted polynomial's value at the centre.
  Eigen::MatrixXd A(p + 1, w);
  for (Eigen::Index k = 0; k <= p; ++k) {
    for (Eigen::Index i = 0; i < w; ++i) {
      A(k, i) = std::pow(xs[static_cast<size_t>(i)], static_cast<double>(k));
    }
  }
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(p + 1, 1);
  y(0, 0) = 1.0;
  Eigen::MatrixXd c = lstsq(A, y, std::numeric_limits<double>::epsilon());
  // c is a w x 1 column, so its data is exactly the w weights.
  return {c.data(), c.data() + w};
}

// The polynomial fitted to x[start, start + window) evaluated at the
// positions [from, to) of that window (SciPy's _fit_edge).
void fit_edge(std::span<const double> x, size_t start, size_t window, size_t from, size_t to,
              size_t polyorder, std::vector<double>& y) {
  std::vector<double> pos(window);
  for (size_t i = 0; i < window; ++i) pos[i] = static_cast<double>(i);
  // The window is fitted on local positions 0 .. window-1, and only y[start + from] .. y[start +
  // to - 1] are replaced.
  Eigen::VectorXd p = polyfit(pos, x.subspan(start, window), static_cast<int>(polyorder));
  for (size_t i = from; i < to; ++i) y[start + i] = polyval(p, static_cast<double>(i)) / 1.0;
}

}  // namespace

std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma, double truncate) {
  return gaussian_doubles(x, sigma, truncate);
}

std::vector<float> gaussian_filter1d(std::span<const float> x, double sigma, double truncate) {
  std::vector<double> d = as_doubles(x);
  return as_floats(gaussian_doubles(d, sigma, truncate));
}

std::vector<double> median_filter(std::span<const double> x, size_t size) {
  return median_doubles(x, size);
}

std::vector<float> median_filter(std::span<const float> x, size_t size) {
  std::vector<double> d = as_doubles(x);
  return as_floats(median_doubles(d, size));
}

Eigen::MatrixXd gaussian_filter1d_rows(const Eigen::MatrixXd& m, double sigma, double truncate) {
  gaussian_weights(sigma, truncate);  // argument errors even for an empty matrix
  return per_column(
      m, [&](std::span<const double> c) { return gaussian_doubles(c, sigma, truncate); });
}

std::vector<double> gaussian_filter1d_axis0(std::span<const double> values, size_t rows,
                                            double sigma, double truncate) {
  std::vector<double> out(values.begin(), values.end());
  gaussian_filter1d_axis0_inplace(out, rows, sigma, truncate);
  return out;
}

void gaussian_filter1d_axis0_inplace(std::span<double> values, size_t rows, double sigma,
                                     double truncate) {
  // The weights are built first, so argument errors come before the early returns for empty input.
  const std::vector<double> w = gaussian_weights(sigma, truncate);
  if (rows == 0 || values.empty()) return;
  // For example, 5 values cannot be split into 2 rows.
  if (values.size() % rows != 0)
    throw std::invalid_argument("gaussian_filter1d_axis0: values are not whole rows");
  const size_t cols = values.size() / rows;
  // size1 is the Gaussian radius. For sigma 1 with truncate 4 it is 4.
  const auto size1 = static_cast<ptrdiff_t>(w.size() / 2);
  const double* fw = w.data() + size1;
  for (ptrdiff_t ii = 1; ii <= size1; ++ii)
    if (std::fabs(fw[ii] - fw[-ii]) > DBL_EPSILON) {
      // Not symmetric (never for a Gaussian): the per-column loops.
      std::vector<double> col(rows);
      for (size_t c = 0; c < cols; ++c) {
        for (size_t r = 0; r < rows; ++r) col[r] = values[r * cols + c];
        const std::vector<double> f = correlate1d(col, w, Extend::Nearest, 0);
        for (size_t r = 0; r < rows; ++r) values[r * cols + c] = f[r];
      }
      return;
    }
  // last is the bottom row, which the bottom edge repeats.
  const auto last = static_cast<ptrdiff_t>(rows) - 1;
  // Rows above the current one are already filtered: their originals (and the
  // first row's, which the top edge repeats) are kept in a ring.
  const std::vector<double> first(values.begin(), values.begin() + static_cast<ptrdiff_t>(cols));
  // ring holds the original values of the size1 rows just above r, with row i in slot i % size1.
  // For size1 3 and r 5, rows 2, 3 and 4 occupy slots 2, 0 and 1. o collects one filtered row.
  std::vector<double> ring(static_cast<size_t>(size1) * cols), o(cols);
  ptrdiff_t r = 0;
  // orig returns the unfiltered values of row i. Rows above the top read the first row. Rows
  // already filtered (i < r) read the ring. Other rows are still original in values, and rows past
  // the bottom are clamped to last. The window never reaches more than size1 rows back, so the
  // ring is large enough. With size1 0, only i == r is asked for, so the modulo is never reached.
  auto orig = [&](ptrdiff_t i) -> const double* {
    if (i < 0) return first.data();
    if (i < r) return ring.data() + static_cast<size_t>(i % size1) * cols;
    return values.data() + static_cast<size_t>(std::min(i, last)) * cols;
  };
  for (; r <= last; ++r) {
    const double* x = orig(r);
    // The centre term comes first, then the pairs from the outermost inwards, each column on its
    // own. This is the order of correlate1d's symmetric loop, so every value rounds identically.
    for (size_t c = 0; c < cols; ++c) o[c] = x[c] * fw[0];
    // The symmetric shortcut of correlate1d, term by term in its order.
    for (ptrdiff_t jj = -size1; jj < 0; ++jj) {
      const double *a = orig(r + jj), *b = orig(r - jj);
      const double f = fw[jj];
      for (size_t c = 0; c < cols; ++c) o[c] += (a[c] + b[c]) * f;
    }
    double* row = values.data() + static_cast<size_t>(r) * cols;
    // The row's original values must be saved into the ring before the next line overwrites them,
    // because the following rows still read them.
    if (size1 > 0) std::copy(row, row + cols, ring.data() + static_cast<size_t>(r % size1) * cols);
    std::copy(o.begin(), o.end(), row);
  }
}

Eigen::MatrixXd median_filter_rows(const Eigen::MatrixXd& m, size_t size) {
  // size is checked here because a matrix with no columns never calls the filter.
  if (size == 0) throw std::invalid_argument("median_filter: size must be at least 1");
  return per_column(m, [&](std::span<const double> c) { return median_doubles(c, size); });
}

std::vector<double> savgol_filter(std::span<const double> x, size_t window_length,
                                  size_t polyorder) {
  if (polyorder >= window_length) {
    throw std::invalid_argument("savgol_filter: polyorder must be less than window_length.");
  }
  if (window_length > x.size()) {
    throw std::invalid_argument(
        "savgol_filter: If mode is 'interp', window_length must be less than or equal to the "
        "size of x (window_length " +
        std::to_string(window_length) + ", size " + std::to_string(x.size()) + ").");
  }
  std::vector<double> coeffs = savgol_coeffs(window_length, polyorder);
  // convolve1d: the weights reversed and, for an even length, the origin moved by one
  std::reverse(coeffs.begin(), coeffs.end());
  // For window 4 the reversed weights are read centred one place to the right, as convolve1d
  // shifts an even kernel.
  ptrdiff_t origin = window_length % 2 == 0 ? -1 : 0;
  // The zero padding only affects the first and last halflen outputs, and those are replaced by
  // the edge fits below.
  std::vector<double> y = correlate1d(x, coeffs, Extend::Constant0, origin);
  size_t halflen = window_length / 2;
  size_t n = x.size();
  // The first halflen outputs come from the polynomial fitted to the first window. For n 40 and
  // window 5 these are y[0] and y[1].
  fit_edge(x, 0, window_length, 0, halflen, polyorder, y);
  // The last halflen outputs come from the fit to the last window, at its positions window -
  // halflen .. window - 1. For n 40 and window 5 these are y[38] and y[39]. When the window is the
  // whole input, both fits use the same window.
  fit_edge(x, n - window_length, window_length, window_length - halflen, window_length, polyorder,
           y);
  return y;
}

}  // namespace lv::numeric
