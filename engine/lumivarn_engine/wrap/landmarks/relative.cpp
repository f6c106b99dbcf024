/*
 * Scores how abruptly a decal's corners change speed relative to the object that carries them. The
 * first pass fills `c`, one CornerMotion per frame pair, with each corner's velocity after the
 * object's own motion is taken away. Pairs that cannot be measured keep NaN points. The second
 * pass compares neighbouring velocities and keeps the largest corner change, scaled by the median
 * time step squared.
 */
#include "engine/lumivarn_engine/wrap/landmarks/relative.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "support/numeric.hpp"

namespace lv::landmarks {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool all_finite(const CornerMotion& c) {
  return std::all_of(c.begin(), c.end(),
                     [](const cv::Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}
}  // namespace

std::vector<double> relative_jerk(const pyjson::Value& quads, int64_t n, const ObjectMotion& motion,
                                  std::span<const double> t) {
  // A negative n counts as zero frames, which yields an empty result.
  const size_t count = static_cast<size_t>(std::max<int64_t>(n, 0));
  if (t.size() < count)
    throw std::out_of_range("frame times hold " + std::to_string(t.size()) + " entries, not " +
                            std::to_string(count));
  std::vector<double> out(count, kNaN);
  CornerMotion none;
  none.fill(cv::Point2d(kNaN, kNaN));
  // c[i] holds the pair (i, i+1). An all-NaN entry marks a skipped pair, and all_finite later
  // rejects it.
  std::vector<CornerMotion> c(count, none);
  for (size_t i = 0; i + 1 < count; ++i) {
    const auto a = quad_ok(quads, static_cast<int64_t>(i));
    const auto b = quad_ok(quads, static_cast<int64_t>(i + 1));
    if (!a || !b) continue;
    // Motion is indexed only for pairs whose Quads are both usable, so a short motion vector
    // passes when the trailing pairs lack Quads.
    if (i >= motion.size())
      throw std::out_of_range("no object motion entry for frame " + std::to_string(i));
    if (!motion[i]) continue;
    // Equal times make step 0, and the division then gives inf or NaN; all_finite rejects those
    // velocities in the second pass.
    const double step = t[i + 1] - t[i];
    for (size_t k = 0; k < 4; ++k) c[i][k] = (((*b)[k] - (*a)[k]) - (*motion[i])[k]) / step;
  }
  double dt = 1.0;
  if (count > 1) {
    // The median runs over all of t, not just the first count entries. For t = {0, 2, 4, 6, 8,
    // 10}, dt = 2.
    std::vector<double> steps(t.size() - 1);
    for (size_t i = 0; i + 1 < t.size(); ++i) steps[i] = t[i + 1] - t[i];
    dt = numeric::median(steps);
  }
  for (size_t i = 1; i + 1 < count; ++i) {
    if (!all_finite(c[i - 1]) || !all_finite(c[i])) continue;
    double m = 0.0;
    for (size_t k = 0; k < 4; ++k) {
      const cv::Point2d d = c[i][k] - c[i - 1][k];
      m = std::max(m, std::sqrt(d.x * d.x + d.y * d.y));
    }
    // Example: a 0.5 px corner slide in pair (2, 3) with unit steps gives c[2] = 0.5 and c[1] =
    // c[3] = 0. So out[2] = out[3] = 1 x (1 x 0.5) = 0.5.
    out[i] = dt * (dt * m);
  }
  return out;
}

}  // namespace lv::landmarks
