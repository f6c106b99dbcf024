// NumPy / SciPy behaviours that the engine relies on, number for number.
//
// Every function documents what it does where NumPy would warn or raise: we
// never leave it to undefined behaviour.
#pragma once

#include <cstddef>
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

// np.interp: xp increasing; x below/above the range holds the edge values.
// Throws std::invalid_argument when xp and fp differ in length or are empty.
double interp(double x, std::span<const double> xp, std::span<const double> fp);
std::vector<double> interp(std::span<const double> x, std::span<const double> xp,
                           std::span<const double> fp);

// np.linspace(start, stop, num, endpoint) and np.arange(start, stop, step),
// with NumPy's exact element formulas (so strict comparisons on the results
// agree with NumPy). arange throws on step == 0.
std::vector<double> linspace(double start, double stop, size_t num, bool endpoint = true);
std::vector<double> arange(double start, double stop, double step = 1.0);

// np.round(x, decimals) / np.around: half to even, NumPy's scaling formula
// (np.round(2.675, 2) == 2.67 because 2.675*100 is computed first).
double round_half_even(double x, int decimals = 0);

// scipy.ndimage.gaussian_filter1d(x, sigma, mode="nearest", truncate=4.0)
// and scipy.ndimage.median_filter(x, size, mode="nearest") on 1-D data.
std::vector<double> gaussian_filter1d(std::span<const double> x, double sigma,
                                      double truncate = 4.0);
std::vector<double> median_filter(std::span<const double> x, size_t size);
// The same along axis 0 of a row-major (rows x cols) matrix: each column is filtered.
Eigen::MatrixXd gaussian_filter1d_rows(const Eigen::MatrixXd& m, double sigma,
                                       double truncate = 4.0);
Eigen::MatrixXd median_filter_rows(const Eigen::MatrixXd& m, size_t size);

// scipy.signal.savgol_filter(x, window_length, polyorder, mode="interp").
// Throws std::invalid_argument when polyorder >= window_length or the window
// is longer than the data (as SciPy raises).
std::vector<double> savgol_filter(std::span<const double> x, size_t window_length,
                                  size_t polyorder);

// np.linalg.lstsq(A, b, rcond=None)[0]: minimum-norm least squares via SVD,
// singular values below eps*max(M,N)*s_max treated as zero.
Eigen::VectorXd lstsq(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);
Eigen::MatrixXd lstsq(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B);

// np.nan_to_num(x, nan=0.0, posinf=DBL_MAX, neginf=-DBL_MAX) unless given.
double nan_to_num(double x, double nan = 0.0, double posinf = 1.7976931348623157e308,
                  double neginf = -1.7976931348623157e308);
void nan_to_num_inplace(std::span<double> x, double nan = 0.0);

// scipy.optimize.minimize(f, x0, method="Nelder-Mead"): SciPy's default initial
// simplex (5 % of each non-zero coordinate, 0.00025 for zeros), coefficients
// (non-adaptive), and stopping rules (xatol, fatol, maxiter = maxfev = 200*n
// unless given).
struct NelderMeadOptions {
  double xatol = 1e-4;
  double fatol = 1e-4;
  int maxiter = 0;  // 0: 200 * n
  int maxfev = 0;   // 0: 200 * n
  bool adaptive = false;
};
struct NelderMeadResult {
  std::vector<double> x;
  double fun = 0.0;
  int nit = 0;
  int nfev = 0;
  bool success = false;
};
NelderMeadResult nelder_mead(const std::function<double(std::span<const double>)>& f,
                             std::vector<double> x0, const NelderMeadOptions& opt = {});

}  // namespace lv::numeric
