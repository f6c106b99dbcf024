// Test side of toolkit_oracle.py: arrays to and from the NumPy/SciPy oracle.
// Only the toolkit's tests include it (LV_PYTHON and LV_TEST_DIR are theirs).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "support/npz.hpp"
#include "support/process.hpp"

namespace lv::clipforge::testing {

// A matrix as an array of its own shape (channels last), as float64 or float32.
inline npz::Array as_array(const cv::Mat& m, bool f32 = false) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  std::vector<size_t> shape;
  for (int d = 0; d < c.dims; ++d) shape.push_back(static_cast<size_t>(c.size[d]));
  if (c.channels() > 1) shape.push_back(static_cast<size_t>(c.channels()));
  cv::Mat d;
  c.convertTo(d, f32 ? CV_32F : CV_64F);
  const size_t n = d.total() * d.channels();
  return f32 ? npz::Array::f4(shape, std::span<const float>(d.ptr<float>(), n))
             : npz::Array::f8(shape, std::span<const double>(d.ptr<double>(), n));
}

inline npz::Array f8v(std::vector<size_t> shape, const std::vector<double>& v) {
  return npz::Array::f8(std::move(shape), v);
}

// Runs the oracle over the given inputs in `dir` and returns its outputs.
inline npz::Archive oracle(const std::filesystem::path& dir, const npz::Archive& in) {
  npz::save_npz((dir / "in.npz").string(), in, false);
  const auto res = process::run({LV_PYTHON, LV_TEST_DIR "/toolkit_oracle.py",
                                 (dir / "in.npz").string(), (dir / "out.npz").string()});
  if (res.status != 0) throw std::runtime_error(res.err);
  return npz::load_npz((dir / "out.npz").string());
}

// Largest absolute difference; NaN against NaN agrees, NaN against a number does not.
inline double max_diff(const cv::Mat& got, const npz::Array& want) {
  cv::Mat g;
  (got.isContinuous() ? got : got.clone()).convertTo(g, CV_64F);
  const std::vector<double> w = npz::as_doubles(want);
  EXPECT_EQ(w.size(), g.total() * g.channels());
  double worst = 0;
  for (size_t i = 0; i < w.size() && i < g.total() * g.channels(); ++i) {
    const double a = g.ptr<double>()[i];
    if (std::isnan(a) && std::isnan(w[i])) continue;
    if (std::isnan(a) != std::isnan(w[i])) return INFINITY;
    worst = std::max(worst, std::abs(a - w[i]));
  }
  return worst;
}

}  // namespace lv::clipforge::testing
