// NumPy / SciPy behaviours that the engine relies on, number for number.
//
// Every function documents what it does where NumPy would warn or raise: we
// never leave it to undefined behaviour. The arithmetic follows NumPy's own
// order of operations (pairwise sums, its lerp, its filter loops, the same
// LAPACK driver for least squares), so results agree to the last bit in the
// normal case, not merely to a tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

namespace lv::numeric {

// np.percentile(a, q) with the default "linear" method; q in [0, 100].
// Throws std::invalid_argument on an empty input or q outside [0, 100].
// A NaN anywhere in the input gives NaN (as NumPy).
double percentile(std::span<const double> a, double q);
double median(std::span<const double> a);  // empty: NaN (NumPy warns, returns nan)

// np.nanpercentile / np.nanmedian: NaNs ignored; all-NaN or empty gives NaN.
double nanpercentile(std::span<const double> a, double q);
double nanmedian(std::span<const double> a);

// Several percentiles of one array (np.percentile(a, [q0, q1, ...])), selecting once.
std::vector<double> percentile(std::span<const double> a, std::span<const double> qs);

// float32 data: NumPy interpolates percentiles in double (the result is float64)
// but takes medians in float32 (the mean of the two middle values is a float32).
double percentile(std::span<const float> a, double q);
double nanpercentile(std::span<const float> a, double q);
float median(std::span<const float> a);
float nanmedian(std::span<const float> a);
// median() of float32 data read with a stride (element i is data[i * stride]),
// the same value, found without copying or reordering the data: pivots from a
// sample bound the middle, so only the values between them are selected. Much
// quicker than median() on large inputs (one column of an interleaved array).
float median_strided(const float* data, size_t n, size_t stride = 1);
// median() of float32 data given as counts[i] copies of values[i] (values in
// ascending order, none NaN; the spans of one length): the same value, found
// by walking the counts. NaN when the counts are all zero.
float median_of_counts(std::span<const size_t> counts, std::span<const float> values);
// uint8 data (grey pictures): the same values as on the data converted to
// double (NumPy's median of integers is a float64 mean).
double percentile(std::span<const uint8_t> a, double q);
double median(std::span<const uint8_t> a);
// np.nanmedian(a, axis=0) of a row-major (rows x cols) float32 array, e.g. a
// per-pixel median over frames: one value per column, NaN where a column is
// all NaN (or rows == 0). Throws when rows * cols is not the data's size.
std::vector<float> nanmedian_axis0(std::span<const float> data, size_t rows, size_t cols);
// np.percentile(a[mask != 0], q): a float32 image region given by a mask of
// the same size (throws on a size mismatch or an empty region).
double percentile_where(std::span<const float> a, std::span<const uint8_t> mask, double q);

// np.sum / np.mean of a contiguous 1-D array: NumPy's pairwise summation, so
// long sums round exactly as NumPy's do. mean of an empty array is NaN.
double sum(std::span<const double> a);
double mean(std::span<const double> a);
// float32 arrays: summed in float32; the mean divides in float64 and rounds
// back to float32, as NumPy does.
float sum(std::span<const float> a);
float mean(std::span<const float> a);

// np.interp: xp increasing; x below/above the range holds the edge values.
// Where xp repeats a value, x equal to it takes the fp of the last repeat.
// A NaN x gives NaN. Throws std::invalid_argument when xp and fp differ in
// length or are empty.
double interp(double x, std::span<const double> xp, std::span<const double> fp);
std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp);

// np.linspace(start, stop, num, endpoint) and np.arange(start, stop, step),
// with NumPy's exact element formulas (so strict comparisons on the results
// agree with NumPy). arange throws on step == 0 or a NaN length.
std::vector<double> linspace(double start, double stop, size_t num, bool endpoint = true);
std::vector<double> arange(double start, double stop, double step = 1.0);

// np.round(x, decimals) / np.around: half to even, NumPy's scaling formula
// (np.round(2.675, 2) == 2.67 because 2.675*100 is computed first); negative
// decimals divide by 10^-decimals, round, and multiply back. The float
// overload computes in float32 as NumPy does for float32 arrays.
double round_half_even(double x, int decimals = 0);
float round_half_even(float x, int decimals);

// scipy.ndimage.gaussian_filter1d(x, sigma, mode="nearest", truncate=4.0)
// and scipy.ndimage.median_filter(x, size, mode="nearest") on 1-D data.
// gaussian_filter1d: radius int(truncate*sigma + 0.5); throws on sigma == 0
// (SciPy divides by zero) and on a NaN or negative radius.
// median_filter: an even size takes the upper of the two middle values (SciPy's
// rank size/2); throws on size == 0.
std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma,
                                      double truncate = 4.0);
std::vector<double> median_filter(std::span<const double> x, size_t size);
// float32 input gives float32 output (SciPy filters in double, stores float32).
std::vector<float> gaussian_filter1d(std::span<const float> x, double sigma, double truncate = 4.0);
std::vector<float> median_filter(std::span<const float> x, size_t size);
// The same along axis 0 of a (rows x cols) matrix: each column is filtered.
Eigen::MatrixXd gaussian_filter1d_rows(const Eigen::MatrixXd& m, double sigma,
                                       double truncate = 4.0);
Eigen::MatrixXd median_filter_rows(const Eigen::MatrixXd& m, size_t size);
// gaussian_filter1d along axis 0 of `rows` row-major frames of values.size() /
// rows numbers each, row by row (cache-friendly for wide frames); the sums
// round exactly as the per-column form's.
std::vector<double> gaussian_filter1d_axis0(std::span<const double> values, size_t rows,
                                            double sigma, double truncate = 4.0);
// The same in place, with a few rows of scratch (no copy of the whole array).
void gaussian_filter1d_axis0_inplace(std::span<double> values, size_t rows, double sigma,
                                     double truncate = 4.0);

// scipy.signal.savgol_filter(x, window_length, polyorder, mode="interp").
// Throws std::invalid_argument when polyorder >= window_length or the window
// is longer than the data (as SciPy raises).
std::vector<double> savgol_filter(std::span<const double> x, size_t window_length,
                                  size_t polyorder);

// np.polyfit(x, y, deg) (coefficients, highest power first) and np.polyval.
// Throws when x and y differ in length, are empty, deg < 0, or x is not finite.
Eigen::VectorXd polyfit(std::span<const double> x, std::span<const double> y, int deg);
double polyval(const Eigen::VectorXd& p, double x);

// np.linalg.lstsq(A, b, rcond=None)[0]: minimum-norm least squares via SVD,
// singular values below eps*max(M,N)*s_max treated as zero (LAPACK dgelsd, the
// driver NumPy calls). Throws std::invalid_argument when the rows of A and b
// differ or A holds NaN or infinity (where NumPy hangs or raises LinAlgError),
// std::runtime_error when the SVD does not converge. A NaN in b gives NaNs.
Eigen::VectorXd lstsq(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);
Eigen::MatrixXd lstsq(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B);
// Eigen expressions (b - q, A.transpose() * y, ...) pick the vector or matrix
// form by their compile-time column count.
template <class Derived>
auto lstsq(const Eigen::MatrixXd& A, const Eigen::MatrixBase<Derived>& B) {
  if constexpr (Derived::ColsAtCompileTime == 1) {
    return lstsq(A, Eigen::VectorXd(B));
  } else {
    return lstsq(A, Eigen::MatrixXd(B));
  }
}
// The same with an explicit rcond (np.linalg.lstsq(A, B, rcond)); rcond < 0
// means machine precision.
Eigen::MatrixXd lstsq(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B, double rcond);

// np.linalg.svd(A, full_matrices=False) by LAPACK's dgesdd (jobz "S"), the
// driver NumPy calls, so the singular vectors carry NumPy's signs: u is
// m x k, s holds k values in decreasing order, vt is k x n (k = min(m, n)).
// Throws std::invalid_argument for NaN or infinity in A (LAPACK may loop on
// them) and std::runtime_error when the decomposition does not converge.
struct Svd {
  Eigen::MatrixXd u;
  Eigen::VectorXd s;
  Eigen::MatrixXd vt;
};
Svd svd_thin(const Eigen::MatrixXd& A);

// np.nan_to_num(x, nan=0.0, posinf=DBL_MAX, neginf=-DBL_MAX) unless given.
double nan_to_num(double x, double nan = 0.0, double posinf = 1.7976931348623157e308,
                  double neginf = -1.7976931348623157e308);
void nan_to_num_inplace(std::span<double> x, double nan = 0.0);
// float32 arrays: infinities become +-FLT_MAX.
void nan_to_num_inplace(std::span<float> x, float nan = 0.0f);

// np.argsort(a) (default kind "quicksort"): NumPy's introsort (insertion sort
// for 16 elements or fewer), whose order of equal values the optimiser below depends
// on. NaNs sort last.
std::vector<size_t> argsort(std::span<const double> a);

// scipy.optimize.minimize(f, x0, method="Nelder-Mead"): SciPy's default initial
// simplex (5 % of each non-zero coordinate, 0.00025 for zeros), coefficients
// (adaptive when asked), and stopping rules (xatol, fatol). maxiter and maxfev:
// both 0 gives 200 * n each; when only one is given the other is unlimited
// (as SciPy). nit and nfev count as SciPy counts them. Throws on an empty x0.
struct NelderMeadOptions {
  double xatol = 1e-4;
  double fatol = 1e-4;
  int maxiter = 0;  // 0: 200 * n (see above)
  int maxfev = 0;   // 0: 200 * n (see above)
  bool adaptive = false;
};
struct NelderMeadResult {
  std::vector<double> x;
  double fun = 0.0;
  int nit = 0;
  int nfev = 0;
  bool success = false;
  int status = 0;  // 0 converged, 1 maxfev reached, 2 maxiter reached
};
NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f,
                             std::vector<double> x0, const NelderMeadOptions& opt = {});

}  // namespace lv::numeric
