/*
 * Gives frame times in frame units and smooths per-frame values along the frame axis. Every
 * smoothing entry point first runs check on sigma, the shape and the stamps. The flat double and
 * float overloads go through smooth_flat, which widens to double, filters in place and narrows
 * back. The in-place overload filters the caller's buffer directly. The matrix overload uses a
 * row-wise filter. Sigma 0 or no frames skips the filter, so the values come back as they were.
 */
#include "engine/lumivarn_engine/io/timing/timing.hpp"

#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "support/numeric.hpp"

namespace lv::timing {
namespace {

// The size passes only as a whole number of frames: with rows 0 the size must be 0, and a size of
// 6 with rows 4 fails, since 6 % 4 is 2.
void check(size_t size, size_t rows, std::span<const double> times, double sigma) {
  // A plain sigma < 0 test would let NaN through, since every comparison with NaN is false.
  if (std::isnan(sigma) || sigma < 0) {
    throw std::invalid_argument("smooth_over_time: sigma must be 0 or more, got " +
                                std::to_string(sigma));
  }
  if (rows == 0 ? size != 0 : size % rows != 0) {
    throw std::invalid_argument("smooth_over_time: " + std::to_string(size) + " values are not " +
                                std::to_string(rows) + " equal frames");
  }
  if (times.size() < rows) {
    throw std::invalid_argument("smooth_over_time: " + std::to_string(times.size()) +
                                " time stamps for " + std::to_string(rows) + " frames");
  }
  // Only the first rows stamps are checked, so a caller may pass the stamps of the whole clip for
  // a shorter span of frames.
  for (size_t i = 0; i < rows; ++i) {
    // Stamps must be finite and strictly increasing: {0, 2, 1} fails at frame 2, and {0, NaN, 2}
    // fails at frame 1.
    bool ok = std::isfinite(times[i]) && (i == 0 || times[i] > times[i - 1]);
    if (!ok) {
      throw std::invalid_argument("smooth_over_time: time stamps must increase (frame " +
                                  std::to_string(i) + ")");
    }
  }
}

// Copies into double, filters, and returns either that buffer or a copy narrowed element by
// element to T.
template <class T>
std::vector<T> smooth_flat(std::span<const T> values, size_t rows, std::span<const double> times,
                           double sigma) {
  check(values.size(), rows, times, sigma);
  std::vector<double> d(values.begin(), values.end());
  // Row by row: a wide frame (thousands of values) would stride through memory by columns.
  if (rows != 0 && sigma != 0) numeric::gaussian_filter1d_axis0_inplace(d, rows, sigma);
  if constexpr (std::is_same_v<T, double>) {
    return d;
  } else {
    return std::vector<T>(d.begin(), d.end());
  }
}

}  // namespace

// The folder is not used. Each stamp equals its index, and step keeps its default of 1.0.
FrameTiming frame_timing(const std::string& /*frames_folder*/, int64_t n) {
  if (n < 0) throw std::invalid_argument("frame_timing: negative frame count " + std::to_string(n));
  FrameTiming t;
  t.times.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < t.times.size(); ++i) t.times[i] = static_cast<double>(i);
  return t;
}

std::vector<double> smooth_over_time(std::span<const double> values, size_t rows,
                                     std::span<const double> times, double sigma) {
  return smooth_flat(values, rows, times, sigma);
}

void smooth_over_time_inplace(std::span<double> values, size_t rows, std::span<const double> times,
                              double sigma) {
  check(values.size(), rows, times, sigma);
  // Same checks and skip as smooth_flat, but on the caller's own buffer.
  if (rows != 0 && sigma != 0) numeric::gaussian_filter1d_axis0_inplace(values, rows, sigma);
}

std::vector<float> smooth_over_time(std::span<const float> values, size_t rows,
                                    std::span<const double> times, double sigma) {
  return smooth_flat(values, rows, times, sigma);
}

Eigen::MatrixXd smooth_over_time(const Eigen::MatrixXd& values, std::span<const double> times,
                                 double sigma) {
  const auto rows = static_cast<size_t>(values.rows());
  // rows * cols is passed as the size, so the divisibility test always passes here, while sigma
  // and the stamps are still checked.
  check(rows * static_cast<size_t>(values.cols()), rows, times, sigma);
  // With no cells or sigma 0, the result is a copy of the input.
  if (rows == 0 || values.cols() == 0 || sigma == 0) return values;
  return numeric::gaussian_filter1d_rows(values, sigma);
}

}  // namespace lv::timing
