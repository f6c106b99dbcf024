#include "engine/lumivarn_engine/io/timing/timing.hpp"

#include <cmath>
#include <stdexcept>

#include "support/numeric.hpp"

namespace lv::timing {
namespace {

void check(size_t size, size_t rows, std::span<const double> times, double sigma) {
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
  for (size_t i = 0; i < rows; ++i) {
    bool ok = std::isfinite(times[i]) && (i == 0 || times[i] > times[i - 1]);
    if (!ok) {
      throw std::invalid_argument("smooth_over_time: time stamps must increase (frame " +
                                  std::to_string(i) + ")");
    }
  }
}

// Filters every column of a row-major rows x cols block through `get`/`put`.
template <class Get, class Put>
void filter_columns(size_t rows, size_t cols, double sigma, Get get, Put put) {
  std::vector<double> col(rows);
  for (size_t c = 0; c < cols; ++c) {
    for (size_t r = 0; r < rows; ++r) col[r] = get(r, c);
    std::vector<double> out = numeric::gaussian_filter1d(col, sigma);
    for (size_t r = 0; r < rows; ++r) put(r, c, out[r]);
  }
}

template <class T>
std::vector<T> smooth_flat(std::span<const T> values, size_t rows, std::span<const double> times,
                           double sigma) {
  check(values.size(), rows, times, sigma);
  std::vector<T> out(values.begin(), values.end());
  if (rows == 0 || sigma == 0) return out;
  const size_t cols = values.size() / rows;
  filter_columns(
      rows, cols, sigma, [&](size_t r, size_t c) { return double(values[r * cols + c]); },
      [&](size_t r, size_t c, double v) { out[r * cols + c] = static_cast<T>(v); });
  return out;
}

}  // namespace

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

std::vector<float> smooth_over_time(std::span<const float> values, size_t rows,
                                    std::span<const double> times, double sigma) {
  return smooth_flat(values, rows, times, sigma);
}

Eigen::MatrixXd smooth_over_time(const Eigen::MatrixXd& values, std::span<const double> times,
                                 double sigma) {
  const auto rows = static_cast<size_t>(values.rows());
  check(rows * static_cast<size_t>(values.cols()), rows, times, sigma);
  if (rows == 0 || values.cols() == 0 || sigma == 0) return values;
  return numeric::gaussian_filter1d_rows(values, sigma);
}

}  // namespace lv::timing
