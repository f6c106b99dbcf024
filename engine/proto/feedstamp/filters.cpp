/*
 * Smooths a stream of measures in two ways: MedianFilter keeps the last k finite values, takes
 * each element's median across them, then eases its output toward that median at rate 1/(1+tau),
 * while SmoothFilter eases a matrix straight toward each new value. Both return their stored
 * output by reference, so each call changes what earlier callers hold.
 */
#include "engine/proto/feedstamp/filters.hpp"

#include <cmath>
#include <stdexcept>

#include "support/numeric.hpp"

namespace lv::feedstamp {
namespace {

double rate_of(double tau) {
  // The negated comparison also rejects NaN; tau 0 gives rate 1 (output follows the input), tau 4
  // gives 0.2.
  if (!(tau >= 0.0) || !std::isfinite(tau))
    throw std::invalid_argument("filter: tau must be a finite number >= 0");
  return 1.0 / (1.0 + tau);
}

}  // namespace

MedianFilter::MedianFilter(double tau, std::size_t k) : rate_(rate_of(tau)), k_(k) {
  if (k_ < 1) throw std::invalid_argument("MedianFilter: k must be at least 1");
}

const std::optional<std::vector<double>>& MedianFilter::operator()(double x) {
  return (*this)(std::span<const double>(&x, 1));
}

const std::optional<std::vector<double>>& MedianFilter::operator()(std::span<const double> x) {
  // A non-finite value leaves both the window and the output unchanged.
  for (double v : x)
    if (!std::isfinite(v)) return y_;
  if (!recent_.empty() && recent_.front().size() != x.size())
    throw std::invalid_argument("MedianFilter: value length changed");
  // Dropping the oldest first keeps the window at most k long.
  if (recent_.size() == k_) recent_.pop_front();
  recent_.emplace_back(x.begin(), x.end());

  std::vector<double> m(x.size()), column(recent_.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t i = 0; i < recent_.size(); ++i) column[i] = recent_[i][j];
    m[j] = numeric::median(column);
  }
  // The first median is taken as is; later ones are eased, so with rate 0.2, output 1 and median 9
  // give 2.6.
  if (!y_) {
    y_ = std::move(m);
  } else {
    for (std::size_t j = 0; j < m.size(); ++j) (*y_)[j] = (*y_)[j] + rate_ * (m[j] - (*y_)[j]);
  }
  return y_;
}

std::optional<double> MedianFilter::scalar() const {
  if (!y_ || y_->empty()) return std::nullopt;
  return (*y_)[0];
}

SmoothFilter::SmoothFilter(double tau) : rate_(rate_of(tau)) {}

const cv::Mat& SmoothFilter::operator()(const cv::Mat& x) {
  if (x.depth() != CV_32F && x.depth() != CV_64F)
    throw std::invalid_argument("SmoothFilter: values must be 32- or 64-bit floats");
  if (y_.empty()) {
    y_ = x.clone();
    return y_;
  }
  if (x.size() != y_.size() || x.type() != y_.type())
    throw std::invalid_argument("SmoothFilter: value shape changed");
  // Cloning makes the input continuous, so one flat loop covers every channel; y_ is a clone and
  // so is continuous too.
  cv::Mat xc = x.isContinuous() ? x : x.clone();
  const std::size_t n = xc.total() * xc.channels();
  if (xc.depth() == CV_32F) {
    // NumPy scales a float32 array by a Python float in float32.
    const float r = static_cast<float>(rate_);
    const float* xs = xc.ptr<float>();
    float* ys = y_.ptr<float>();
    for (std::size_t i = 0; i < n; ++i) ys[i] = ys[i] + r * (xs[i] - ys[i]);
  } else {
    const double* xs = xc.ptr<double>();
    double* ys = y_.ptr<double>();
    for (std::size_t i = 0; i < n; ++i) ys[i] = ys[i] + rate_ * (xs[i] - ys[i]);
  }
  return y_;
}

}  // namespace lv::feedstamp
