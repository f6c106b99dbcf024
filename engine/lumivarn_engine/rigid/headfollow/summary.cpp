// The run's summary: the filled quads of quads.json, the jerk percentiles and
// the last console line.
#include <algorithm>
#include <cmath>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::headfollow {

namespace {

// Only the first corner's x decides whether a frame counts as measured.
bool measured(const QuadD& q) {
  return std::isfinite(q[0].x);
}

}  // namespace

// Gives every unmeasured frame the quad of its nearest measured frame, or logo_quad when no frame
// is measured. next only moves forward, so the pass is linear in the frame count.
std::vector<QuadD> fill_quads(const std::vector<QuadD>& S, const QuadD& logo_quad) {
  std::vector<size_t> own;
  for (size_t f = 0; f < S.size(); ++f)
    if (measured(S[f])) own.push_back(f);
  std::vector<QuadD> out;
  out.reserve(S.size());
  size_t next = 0;  // first measured frame at or after f
  for (size_t f = 0; f < S.size(); ++f) {
    while (next < own.size() && own[next] < f) ++next;
    if (next < own.size() && own[next] == f) {
      out.push_back(S[f]);
    } else if (own.empty()) {
      out.push_back(logo_quad);
    } else {
      // Nearest measured frame; the earlier one on a tie.
      size_t best = next < own.size() ? own[next] : own.back();
      // On a tie the earlier frame wins: with measured {2, 6}, frame 4 has 4 - 2 <= 6 - 4 and
      // takes frame 2. Past the last measured frame, next == own.size() and the last measured
      // frame is used.
      if (next > 0 && (next == own.size() || f - own[next - 1] <= own[next] - f))
        best = own[next - 1];
      out.push_back(S[best]);
    }
  }
  return out;
}

// For each window of three frames, takes the largest second difference over the four corners.
// Windows that touch an unmeasured frame are dropped; with no windows left the result is nullopt.
std::optional<Jerk> quad_jerk(const std::vector<QuadD>& S) {
  std::vector<double> jerk;
  for (size_t f = 0; f + 2 < S.size(); ++f) {
    double worst = -1;
    for (size_t k = 0; k < 4; ++k) {
      const cv::Point2d d = S[f + 2][k] - 2.0 * S[f + 1][k] + S[f][k];
      const double len = std::hypot(d.x, d.y);
      // NaN is carried forward explicitly because std::max would silently drop it.
      worst = std::isnan(len) || std::isnan(worst) ? std::nan("") : std::max(worst, len);
    }
    if (std::isfinite(worst)) jerk.push_back(worst);
  }
  if (jerk.empty()) return std::nullopt;
  return Jerk{numeric::median(jerk), numeric::percentile(jerk, 95.0)};
}

std::string summary_line(const std::vector<QuadD>& S, const std::optional<Jerk>& jerk) {
  size_t count = 0;
  std::string missing = "[";
  for (size_t f = 0; f < S.size(); ++f) {
    if (measured(S[f])) {
      ++count;
      continue;
    }
    missing += (missing.size() > 1 ? ", " : "") + std::to_string(f);
  }
  missing += "]";
  // Prints "None" for both values when there is no jerk, in the Python manner.
  auto num = [&](double v) { return jerk ? pyfmt::repr(v) : std::string("None"); };
  return "measured " + std::to_string(count) + "/" + std::to_string(S.size()) + "; missing " +
         missing + "; jerk p50/p95 " + num(jerk ? jerk->p50 : 0.0) + "/" +
         num(jerk ? jerk->p95 : 0.0);
}

}  // namespace lv::headfollow
