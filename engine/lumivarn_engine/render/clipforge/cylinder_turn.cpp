/*
 * Moves each frame's logo quad sideways round an upright cylinder by one shared angle.
 * turn_on_cylinder reads each frame's cylinder angle from its quad's mean x, takes the median over
 * usable frames and shifts each quad so its angle drops by that median. cylinder_turn runs the
 * input checks, measures the profile in the masks, turns the quads in place and recomputes the
 * centres from the turned quads.
 */
#include "engine/lumivarn_engine/render/clipforge/cylinder_turn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::clipforge {
namespace {

// n must be non-negative and at most the quad count; extra quads are allowed.
void need_quads(const std::vector<picture::QuadD>& quads, int n) {
  if (n < 0 || quads.size() < static_cast<size_t>(n))
    throw std::out_of_range("no quad for frame " + std::to_string(quads.size()));
}

void need_facing(const std::optional<std::vector<double>>& facing, int n) {
  if (facing && facing->size() < static_cast<size_t>(n))
    throw std::invalid_argument("cloth facing values: " + std::to_string(facing->size()) +
                                " for a clip of " + std::to_string(n) + " frames");
}

double mean_x(const picture::QuadD& q) {
  return (q[0].x + q[1].x + q[2].x + q[3].x) / 4.0;
}

}  // namespace

cv::Mat quad_centres(const std::vector<picture::QuadD>& quads, int n, int W, int H) {
  need_quads(quads, n);
  // The clamp band scales with the larger frame side: for 1920 x 1080 it is -7680 .. 9600.
  const double big = std::max(W, H);
  cv::Mat c(n, 2, CV_64F);
  for (int i = 0; i < n; ++i) {
    const picture::QuadD& q = quads[static_cast<size_t>(i)];
    const double m[2] = {(q[0].x + q[1].x + q[2].x + q[3].x) / 4.0,
                         (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0};
    for (int k = 0; k < 2; ++k)
      c.at<double>(i, k) = std::clamp(numeric::nan_to_num(m[k]), -4 * big, 5 * big);
  }
  return c;
}

double turn_on_cylinder(const cv::Mat& profile, std::vector<picture::QuadD>& quads, int n,
                        const std::optional<std::vector<double>>& facing, std::ostream& out) {
  need_quads(quads, n);
  if (profile.rows < n || profile.cols != 2 || profile.type() != CV_64F)
    throw std::invalid_argument("cylinder profile must be n x 2 doubles");
  need_facing(facing, n);
  std::vector<double> angle(static_cast<size_t>(n)), usable;
  for (int i = 0; i < n; ++i) {
    const double a = profile.at<double>(i, 0), r = profile.at<double>(i, 1);
    // A NaN radius stays NaN (max would pick 1).
    const double d = r > 1.0 || std::isnan(r) ? r : 1.0;
    // The angle divides by at least 1, but the new place below uses the raw radius.
    const double qt = (mean_x(quads[static_cast<size_t>(i)]) - a) / d;
    // Clamping to 0.99 keeps quads off the silhouette edge: a quotient of 1.4 gives asin(0.99),
    // about 82 deg.
    const double th = std::asin(std::isnan(qt) ? qt : std::clamp(qt, -0.99, 0.99));
    angle[static_cast<size_t>(i)] = th;
    // Frames with facing 0.5 or below are still moved but do not vote on the turn.
    if (std::isfinite(th) && (!facing || (*facing)[static_cast<size_t>(i)] > 0.5))
      usable.push_back(th);
  }
  // With no usable frame the turn is 0, so quads stay put unless their quotient was clamped or
  // their radius is below 1.
  const double turn = usable.empty() ? 0.0 : numeric::median(usable);
  for (int i = 0; i < n; ++i) {
    const double th = angle[static_cast<size_t>(i)];
    if (!std::isfinite(th)) continue;
    picture::QuadD& q = quads[static_cast<size_t>(i)];
    // Each frame keeps its angle relative to the median, and a frame at the median lands on the
    // axis: axis 500, radius 60 and centre 530 give 30 deg, so alone it moves 30 px left.
    const double target = profile.at<double>(i, 0) + profile.at<double>(i, 1) * std::sin(th - turn);
    const double dx = target - mean_x(q);
    // All four corners shift by the same dx, so the quad's shape and y are unchanged.
    for (auto& p : q) p.x += dx;
  }
  // Rounded to no decimals, so -0.3 deg prints as -0.
  out << "cylinder: logo turned " << pyfmt::format_fixed(turn * 180.0 / std::numbers::pi, 0)
      << " deg towards the middle of the visible side\n";
  return turn;
}

CylinderTurn cylinder_turn(const std::string& masks_dir, std::vector<picture::QuadD>& quads, int n,
                           int W, int H, const std::optional<std::vector<double>>& facing,
                           std::ostream& out) {
  // Both checks run before the masks are read, so a short facing list throws without reading files
  // or printing.
  need_quads(quads, n);
  need_facing(facing, n);
  CylinderTurn t;
  t.profile = measure_in_masks(masks_dir, quads, n);
  // The returned turn is dropped; only the moved quads and the profile are kept.
  turn_on_cylinder(t.profile, quads, n, facing, out);
  t.centres = quad_centres(quads, n, W, H);
  return t;
}

}  // namespace lv::clipforge
