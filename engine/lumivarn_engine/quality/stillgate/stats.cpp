/*
 * Turns per-frame offset series into two measures of unsteadiness. Range is the largest
 * 5th-to-95th percentile spread within any third of the frames. Drift is the largest change
 * between two frames whose time stamps are at most DRIFT_WIN apart. Each series is first cleaned
 * by robust_filter, which replaces outliers with a local median, and then by remove_jumps, which
 * subtracts sudden steps; non-finite values pass through unchanged and are skipped.
 */
#include "engine/lumivarn_engine/quality/stillgate/stats.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/numeric.hpp"

namespace lv::stillgate {

// Each finite value is compared with the median of the finite original values among itself and up
// to three neighbours on each side; with fewer than three such values it is kept. For example, in
// 0, 0, 9, 0, 0 the median at index 2 is 0, so the 9 becomes 0.
Series robust_filter(std::span<const double> values) {
  Series out(values.begin(), values.end());
  const int64_t n = static_cast<int64_t>(values.size());
  std::vector<double> window;
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) continue;
    window.clear();
    for (int64_t j = std::max<int64_t>(i - 3, 0); j <= std::min(i + 3, n - 1); ++j)
      if (std::isfinite(values[j])) window.push_back(values[j]);
    if (window.size() < 3) continue;
    const double m = numeric::median(window);
    if (std::abs(values[i] - m) > 2.5) out[i] = m;
  }
  return out;
}

// When consecutive finite samples at most gap indices apart differ by more than jump, that step is
// added to a running offset, which is subtracted from every later sample. The first finite sample
// is never shifted. For example, 0, 0, 10, 10 with jump 5 becomes 0, 0, 0, 0.
Series remove_jumps(std::span<const double> s, double jump, int64_t gap) {
  Series out(s.begin(), s.end());
  double offset = 0.0;
  int64_t a = -1;
  for (int64_t b = 0; b < static_cast<int64_t>(s.size()); ++b) {
    if (!std::isfinite(s[b])) continue;
    if (a >= 0) {
      if (b - a <= gap && std::abs(s[b] - s[a]) > jump) offset += s[b] - s[a];
      out[b] = s[b] - offset;
    }
    a = b;
  }
  return out;
}

namespace {

// Python's max(current or 0, x): the first argument wins unless x is larger.
double larger(const std::optional<double>& current, double x) {
  const double c = current.value_or(0.0);
  return x > c ? x : c;
}

}  // namespace

RangeDrift range_and_drift(const std::vector<Series>& series, std::span<const double> t, int64_t n,
                           const Settings& cfg) {
  RangeDrift out;
  if (n < 0) n = 0;
  for (const Series& x : series) {
    // A series longer than n is cut to n; a shorter one is used whole.
    const size_t len = std::min(static_cast<size_t>(n), x.size());
    const Series s = remove_jumps(robust_filter(std::span(x.data(), len)));
    std::vector<size_t> idx;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::isfinite(s[i])) idx.push_back(i);
    // A series with fewer than 20 finite samples is left out of both measures.
    if (idx.size() < 20) continue;
    // The thirds are bounded by n, not by the series length: n = 10 gives [0,3), [3,6) and [6,10),
    // with the remainder going to the last third.
    const int64_t k = n / 3;
    const int64_t bounds[4] = {0, k, 2 * k, n};
    for (int third = 0; third < 3; ++third) {
      std::vector<double> seg;
      for (size_t i : idx)
        if (static_cast<int64_t>(i) >= bounds[third] && static_cast<int64_t>(i) < bounds[third + 1])
          seg.push_back(s[i]);
      if (seg.size() < 11) continue;
      const double qs[2] = {95.0, 5.0};
      const std::vector<double> p = numeric::percentile(seg, qs);
      out.range = larger(out.range, p[0] - p[1]);
    }
    // The 1e-6 lets a gap of exactly DRIFT_WIN count despite rounding in the stamps.
    const double limit = cfg.DRIFT_WIN + 1e-6;
    auto stamp = [&](size_t i) {
      if (i >= t.size())
        throw std::out_of_range("range_and_drift: no time stamp for frame " + std::to_string(i));
      return t[i];
    };
    double d = 0.0;
    // The inner loop stops at the first later sample beyond the window, so with increasing stamps
    // it visits every pair within DRIFT_WIN.
    for (size_t i = 0; i < idx.size(); ++i)
      for (size_t j = i + 1; j < idx.size() && stamp(idx[j]) - stamp(idx[i]) <= limit; ++j)
        d = std::max(d, std::abs(s[idx[j]] - s[idx[i]]));
    out.drift = larger(out.drift, d);
  }
  return out;
}

}  // namespace lv::stillgate
