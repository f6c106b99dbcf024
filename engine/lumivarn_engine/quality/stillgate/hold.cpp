/*
 * Measures, for the two ends of a held span, how far each end sits along the quad's down axis from
 * the outermost landmark present in that frame, then reports the largest spread of that gap inside
 * a sliding window of frames. down_coordinate turns a point into its down-axis coordinate using
 * the quad's two mean edge directions. Frames without a quad, landmarks, a solvable basis or
 * enough visibility stay unmeasured and are left out of every window.
 */
#include "engine/lumivarn_engine/quality/stillgate/hold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "support/pyfmt.hpp"

namespace lv::stillgate {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The 1e-9 keeps a zero vector from dividing by zero; it stays near zero.
cv::Point2d unit(cv::Point2d v) {
  return v / (std::sqrt(v.x * v.x + v.y * v.y) + 1e-9);
}

// np.clip(x, 0, 1): NaN stays NaN.
double clamp01(double x) {
  return std::isnan(x) ? x : std::min(std::max(x, 0.0), 1.0);
}

}  // namespace

std::optional<double> down_coordinate(const picture::QuadD& q, cv::Point2d p) {
  // d averages the two edges from corners 0 and 1 to corners 3 and 2, and r averages the edges
  // from corners 0 and 3 to corners 1 and 2. For the quad (0,0), (4,0), (4,2), (0,2), d is (0,1)
  // and r is (1,0): the rows swap, l is 0, u11 is 1, and the result is p.y.
  const cv::Point2d d = unit((q[3] + q[2] - q[0] - q[1]) / 2);
  const cv::Point2d r = unit((q[1] + q[2] - q[0] - q[3]) / 2);
  // M = [d r] (columns). LU with partial pivoting as LAPACK's getrf: the
  // first of equal pivots stays; an exact zero pivot is singular.
  double a[2][2] = {{d.x, r.x}, {d.y, r.y}};
  int perm[2] = {0, 1};
  if (std::abs(a[1][0]) > std::abs(a[0][0])) {
    std::swap(a[0], a[1]);
    std::swap(perm[0], perm[1]);
  }
  // A zero or NaN pivot makes the basis singular, as when d and r are parallel.
  if (a[0][0] == 0.0 || std::isnan(a[0][0])) return std::nullopt;
  const double l = a[1][0] * (1.0 / a[0][0]);
  const double u11 = a[1][1] - l * a[0][1];
  if (u11 == 0.0 || std::isnan(u11)) return std::nullopt;
  // Inverse column by column (P M = L U), then the first row of inv(M) . p.
  double inv[2][2];
  for (int c = 0; c < 2; ++c) {
    const double e0 = perm[0] == c ? 1.0 : 0.0;
    const double e1 = perm[1] == c ? 1.0 : 0.0;
    const double y1 = e1 - l * e0;
    const double x1 = y1 / u11;
    const double x0 = (e0 - x1 * a[0][1]) / a[0][0];
    inv[0][c] = x0;
    inv[1][c] = x1;
  }
  return inv[0][0] * p.x + inv[0][1] * p.y;
}

std::optional<double> hold_unsupported(
    const pyjson::Value& quads, int64_t n, const std::optional<std::vector<EndPair>>& off,
    const std::optional<std::vector<landmarks::LandmarkRow>>& table, std::span<const double> t,
    const std::optional<std::vector<EndShares>>& vis, const Settings& cfg) {
  (void)t;
  // No offsets or no landmark table: nothing to measure.
  if (!off || off->empty() || !table || table->empty()) return std::nullopt;
  const size_t cols = table->front().series.size();
  for (const auto& row : *table)
    if (row.series.size() != cols)
      throw std::invalid_argument("hold_unsupported: landmark rows of unequal length");

  // A negative n is treated as no frames.
  const size_t frames = static_cast<size_t>(std::max<int64_t>(n, 0));
  std::vector<std::array<double, 2>> gap(frames, {kNaN, kNaN});
  const size_t last = std::min(off->size(), frames);
  for (size_t f = 0; f < last; ++f) {
    const auto q = landmarks::quad_ok(quads, static_cast<int64_t>(f));
    double r0 = kNaN, r1 = kNaN;
    bool any = false;
    // Frames past the series length have no landmark present.
    if (f < cols) {
      for (const auto& row : *table) {
        // A non-finite series value means the landmark is absent in this frame.
        if (!std::isfinite(row.series[f])) continue;
        // np.min / np.max: a NaN reference position spreads.
        if (!any) {
          r0 = r1 = row.u;
        } else if (std::isnan(r0) || std::isnan(row.u)) {
          r0 = r1 = kNaN;
        } else {
          r0 = std::min(r0, row.u);
          r1 = std::max(r1, row.u);
        }
        any = true;
      }
    }
    if (!q || !any) continue;
    const auto a0 = down_coordinate(*q, (*off)[f][0]);
    const auto a1 = down_coordinate(*q, (*off)[f][1]);
    if (!a0 || !a1) continue;  // parallel axes: the frame is not measured
    auto span_at = [&](double x) { return *a0 + (*a1 - *a0) * x; };
    // With a0 = 10, a1 = 50, r0 = 0.2 and r1 = 0.9 the gaps are 10 − 18 = −8 and 50 − 46 = 4.
    gap[f] = {span_at(0.0) - span_at(clamp01(r0)), span_at(1.0) - span_at(clamp01(r1))};
    // An end seen less than 0.7 is dropped; frames past the visibility list keep both gaps.
    if (vis && f < vis->size())
      for (size_t k = 0; k < 2; ++k)
        if ((*vis)[f][k] < 0.7) gap[f][k] = kNaN;
  }

  // Starting at 0 makes a run with no countable window report 0.
  double worst = 0.0;
  for (size_t k = 0; k < 2; ++k) {
    std::vector<size_t> idx;
    for (size_t f = 0; f < frames; ++f)
      if (std::isfinite(gap[f][k])) idx.push_back(f);
    for (size_t j = 0; j < idx.size(); ++j) {
      // The window holds measured frames up to idx[j] + DRIFT_WIN inclusive, since upper_bound
      // stops at the first index past the bound.
      const double bound = static_cast<double>(idx[j]) + cfg.DRIFT_WIN;
      const size_t e = static_cast<size_t>(
          std::upper_bound(idx.begin(), idx.end(), bound,
                           [](double b, size_t v) { return b < static_cast<double>(v); }) -
          idx.begin());
      // Windows of three or fewer measured frames are skipped.
      if (e - j <= 3) continue;
      double lo = gap[idx[j]][k], hi = lo;
      for (size_t i = j; i < e; ++i) {
        lo = std::min(lo, gap[idx[i]][k]);
        hi = std::max(hi, gap[idx[i]][k]);
      }
      worst = std::max(worst, hi - lo);
    }
  }
  return pyfmt::round(worst, 2);
}

}  // namespace lv::stillgate
