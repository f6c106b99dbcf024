// Smoothing of measures over time: MedianFilter (median of the last k finite
// values, then eased) and SmoothFilter (eased only). One object per measure;
// no locks (the owner calls it from one thread).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::feedstamp {

class MedianFilter {
 public:
  // rate = 1 / (1 + tau); tau >= 0, k >= 1 (std::invalid_argument otherwise).
  explicit MedianFilter(double tau, std::size_t k = 5);

  // Feeds one value (a number or a vector of fixed length). A value with any
  // non-finite element is ignored whole. Returns the output, none until a
  // finite value came. A vector of another length than the first throws.
  const std::optional<std::vector<double>>& operator()(std::span<const double> x);
  const std::optional<std::vector<double>>& operator()(double x);

  const std::optional<std::vector<double>>& y() const { return y_; }
  std::optional<double> scalar() const;  // y()[0]
  const std::deque<std::vector<double>>& recent() const { return recent_; }
  double rate() const { return rate_; }

 private:
  double rate_;
  std::size_t k_;
  std::deque<std::vector<double>> recent_;
  std::optional<std::vector<double>> y_;
};

class SmoothFilter {
 public:
  explicit SmoothFilter(double tau);  // tau >= 0

  // y = x on the first call, then y + rate * (x - y), element-wise in x's
  // depth (CV_32F or CV_64F); no check for NaN. The returned matrix is the
  // filter's own state: read it, do not write it.
  const cv::Mat& operator()(const cv::Mat& x);

  const cv::Mat& y() const { return y_; }  // empty until the first call
  double rate() const { return rate_; }

 private:
  double rate_;
  cv::Mat y_;
};

}  // namespace lv::feedstamp
