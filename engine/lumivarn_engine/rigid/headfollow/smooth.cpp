// Quad smoothing over time: bridge short gaps, drop short runs, smooth runs.
#include <cmath>
#include <stdexcept>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

namespace lv::headfollow {

namespace {

using M2 = cv::Matx22d;
using V2 = cv::Vec2d;

// Unmeasured frames hold NaN corners, so the first corner's x is enough to tell them apart.
bool measured(const QuadD& q) {
  return std::isfinite(q[0].x);
}

}  // namespace

// A constant-velocity model with state (position, velocity), a one-frame step and
// white-acceleration noise q. It runs a forward Kalman filter using variance r[k] for sample k,
// then a backward Rauch–Tung–Striebel pass, and returns the smoothed positions. The initial
// velocity variance is 100.
std::vector<double> kalman_smooth(const std::vector<double>& z, const std::vector<double>& r,
                                  double q) {
  const size_t n = z.size();
  if (n == 0) throw std::invalid_argument("kalman_smooth needs at least one sample");
  if (r.size() < n) throw std::invalid_argument("kalman_smooth: fewer variances than samples");
  const M2 F(1, 1, 0, 1);
  const M2 Q = q * M2(0.25, 0.5, 0.5, 1.0);
  V2 x(z[0], 0.0);
  M2 P(r[0], 0, 0, 100.0);
  std::vector<V2> xp(n), xf(n);
  std::vector<M2> Pp(n), Pf(n);
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) {
      x = F * x;
      P = F * P * F.t() + Q;
    }
    xp[k] = x, Pp[k] = P;
    const double S = P(0, 0) + r[k];
    // The measurement picks the position only, so the gain is P's first column divided by the
    // innovation variance S.
    const V2 K(P(0, 0) / S, P(1, 0) / S);
    x = x + K * (z[k] - x[0]);
    // This expands P - K·H·P with H = [1 0].
    P = P - M2(K[0] * P(0, 0), K[0] * P(0, 1), K[1] * P(0, 0), K[1] * P(0, 1));
    xf[k] = x, Pf[k] = P;
  }
  std::vector<V2> xs = xf;
  // Runs k from n-2 down to 0; a single sample skips the pass.
  for (size_t k = n - 1; k-- > 0;) {
    // Where NumPy's inv would raise on a singular prediction, say so.
    if (cv::determinant(Pp[k + 1]) == 0.0)
      throw std::runtime_error("kalman_smooth: singular predicted covariance");
    const M2 C = Pf[k] * F.t() * Pp[k + 1].inv();
    xs[k] = xf[k] + C * (xs[k + 1] - xp[k + 1]);
  }
  std::vector<double> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = xs[k][0];
  return out;
}

// Two tests must pass. The thicknesses must be within max_ratio of each other. The mean corner
// move must be at most qa's longer first side, floored at 1. For example, thicknesses 10 and 12
// with max_ratio 1.5 pass, and a 5-pixel mean move on 20-pixel sides passes. A NaN thickness fails
// through the negated comparison.
bool quads_agree(const QuadD& qa, const QuadD& qb, double max_ratio) {
  const double A = quad_thickness(qa), B = quad_thickness(qb);
  const double size = std::max({std::hypot(qa[1].x - qa[0].x, qa[1].y - qa[0].y),
                                std::hypot(qa[2].x - qa[1].x, qa[2].y - qa[1].y), 1.0});
  if (!(std::max(A, B) <= max_ratio * std::max(std::min(A, B), 1e-6))) return false;
  double moved = 0;
  for (size_t i = 0; i < 4; ++i) moved += std::hypot(qb[i].x - qa[i].x, qb[i].y - qa[i].y);
  return moved / 4 <= size;
}

// First fills short gaps between agreeing measured frames by linear interpolation. It then blanks
// runs shorter than min_len and smooths each coordinate of longer runs with kalman_smooth. Filled
// frames carry variance 1e8, so the smoother follows measured frames almost entirely.
std::vector<QuadD> smooth_quads(const std::vector<QuadD>& quads, const std::vector<double>& R,
                                double accel_std, int max_gap, int min_len) {
  const size_t n = quads.size();
  if (R.size() != n) throw std::invalid_argument("smooth_quads: one variance per frame");
  std::vector<QuadD> out = quads;
  std::vector<size_t> idx;
  for (size_t f = 0; f < n; ++f)
    if (measured(quads[f])) idx.push_back(f);
  if (idx.empty()) return out;
  std::vector<double> V(n, 1e8);
  for (size_t f : idx) V[f] = R[f];
  for (size_t j = 0; j + 1 < idx.size(); ++j) {
    const size_t a = idx[j], b = idx[j + 1];
    // Gap a=3, b=6 leaves 2 missing frames, so max_gap must be at least 2.
    if (b - a > 1 && b - a <= static_cast<size_t>(std::max(max_gap, 0)) + 1 &&
        quads_agree(quads[a], quads[b])) {
      for (size_t f = a + 1; f < b; ++f)
        for (size_t k = 0; k < 4; ++k)
          out[f][k] = quads[a][k] + (quads[b][k] - quads[a][k]) * double(f - a) / double(b - a);
    }
  }
  std::vector<std::pair<size_t, size_t>> runs;  // [first, last]
  for (size_t f = 0; f < n; ++f) {
    if (!measured(out[f])) continue;
    if (!runs.empty() && runs.back().second + 1 == f)
      runs.back().second = f;
    else
      runs.emplace_back(f, f);
  }
  const double nan = std::nan("");
  // accel_std is squared to give the acceleration variance.
  const double q = accel_std * accel_std;
  for (const auto& [first, lastf] : runs) {
    const size_t len = lastf - first + 1;
    if (static_cast<int64_t>(len) < min_len) {
      for (size_t f = first; f <= lastf; ++f)
        for (auto& c : out[f]) c = {nan, nan};
      continue;
    }
    // Runs of 1 or 2 frames that pass min_len are kept as measured, without smoothing.
    if (len < 3) continue;
    const std::vector<double> v(V.begin() + ptrdiff_t(first), V.begin() + ptrdiff_t(lastf + 1));
    for (size_t k = 0; k < 4; ++k)
      for (int d = 0; d < 2; ++d) {
        std::vector<double> z(len);
        for (size_t f = 0; f < len; ++f) z[f] = d == 0 ? out[first + f][k].x : out[first + f][k].y;
        const std::vector<double> s = kalman_smooth(z, v, q);
        for (size_t f = 0; f < len; ++f)
          (d == 0 ? out[first + f][k].x : out[first + f][k].y) = s[f];
      }
  }
  return out;
}

}  // namespace lv::headfollow
