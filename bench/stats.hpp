#pragma once
// Order statistics the benchmarks print: one definition, so every figure is
// computed the same way.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace lv::bench {

// The p-th percentile (0..100) with linear interpolation between order
// statistics, as NumPy's default; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double pos = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(v.size() - 1);
  const auto i = static_cast<size_t>(pos);
  return i + 1 < v.size() ? v[i] + (v[i + 1] - v[i]) * (pos - static_cast<double>(i)) : v[i];
}

inline double median(std::vector<double> v) {
  return percentile(std::move(v), 50.0);
}

// Median wall time of `reps` calls of `run`, in milliseconds.
template <class F>
double median_ms(F&& run, int reps) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(std::move(t));
}

}  // namespace lv::bench
