/*
 * Filters landmark anchors by how well their frame-to-frame steps follow the object's motion. For
 * every tracked frame f whose successor is also tracked, the anchor's position is mapped into that
 * frame's Quad as (u, v). The four corner shifts are mixed bilinearly at that (u, v) and compared
 * with the anchor's real step. The median of these residuals decides whether the anchor stays.
 */
#include "engine/lumivarn_engine/wrap/landmarks/anchors.hpp"

#include <algorithm>
#include <cmath>

#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "support/numeric.hpp"

namespace lv::landmarks {

std::vector<LandmarkEntry> rigid_anchors(const pyjson::Value& quads,
                                         std::span<const LandmarkEntry> anchors,
                                         const ObjectMotion* motion, double max_residual,
                                         size_t min_pairs) {
  // Without motion there is nothing to compare against, so the anchors come back unchanged.
  if (!motion || motion->empty()) return {anchors.begin(), anchors.end()};
  std::vector<LandmarkEntry> out;
  std::vector<double> res;
  for (const LandmarkEntry& a : anchors) {
    std::vector<std::pair<int64_t, cv::Point2d>> pos(a.pos.begin(), a.pos.end());
    std::sort(pos.begin(), pos.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    res.clear();
    for (const auto& [f, p] : pos) {
      // A gap in the track removes the pair that starts at f.
      const cv::Point2d* next = find_frame(a.pos, f + 1);
      // Motion entries are optional per frame, so a frame without one cannot be judged.
      if (!next || f < 0 || f >= std::ssize(*motion) || !(*motion)[static_cast<size_t>(f)])
        continue;
      const auto q = quad_ok(quads, f);
      if (!q) continue;
      const cv::Point2f uv = quad_point(*q, p);
      if (std::isnan(uv.x) || std::isnan(uv.y)) continue;  // degenerate Quad
      const double u = uv.x, v = uv.y;
      const CornerMotion& w = *(*motion)[static_cast<size_t>(f)];
      // w[0..3] are weighted at the unit-square corners (0,0), (1,0), (1,1) and (0,1). With corner
      // shifts (1,0), (3,0), (3,2), (1,2) at u = 0.25, v = 0.3, the prediction is (1.5, 0.6).
      const cv::Point2d pred =
          (1 - u) * (1 - v) * w[0] + u * (1 - v) * w[1] + u * v * w[2] + (1 - u) * v * w[3];
      const cv::Point2d d = *next - p - pred;
      res.push_back(std::sqrt(d.x * d.x + d.y * d.y));
    }
    // Too few usable pairs keeps the anchor whatever its residuals are.
    if (res.size() < min_pairs || numeric::median(res) <= max_residual) out.push_back(a);
  }
  return out;
}

}  // namespace lv::landmarks
