/*
 * A Grid holds R x C image nodes in row-major order, checked at construction. forward reads the
 * four nodes of one cell and blends them, and inverse_map inverts forward by Newton steps.
 * inverse_map takes its start from corner_transform and each step from solve2, using the header's
 * finite-difference step and tolerance. column_height is two forward calls.
 */
#include "engine/lumivarn_engine/wrap/meshsheet/meshsheet.hpp"

#include "engine/picture/homography.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/picture/homography.hpp"

namespace lv::meshsheet {

Grid::Grid(int rows, int cols, std::vector<cv::Point2d> nodes)
    : rows_(rows), cols_(cols), nodes_(std::move(nodes)) {
  if (rows < 2 || cols < 2)
    throw std::invalid_argument("meshsheet: a decal grid needs at least 2 x 2 nodes, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  // The product is taken in size_t, so a large rows x cols cannot overflow int.
  if (nodes_.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols))
    throw std::invalid_argument("meshsheet: " + std::to_string(nodes_.size()) +
                                " nodes do not fill a " + std::to_string(rows) + " x " +
                                std::to_string(cols) + " grid");
}

Grid Grid::from_mat(const cv::Mat& m) {
  if (m.dims != 2 || m.channels() != 2 || (m.depth() != CV_32F && m.depth() != CV_64F))
    throw std::invalid_argument("meshsheet: a decal grid is an R x C array of (x, y) nodes");
  cv::Mat d;
  m.convertTo(d, CV_64FC2);
  std::vector<cv::Point2d> nodes;
  nodes.reserve(d.total());
  // This is a row-major copy that matches node(j, i) = nodes_[j * cols + i].
  for (int j = 0; j < d.rows; ++j)
    for (int i = 0; i < d.cols; ++i) nodes.push_back(d.at<cv::Point2d>(j, i));
  return Grid(d.rows, d.cols, std::move(nodes));
}

namespace {

// floor(x) clamped to 0..last; a non-finite x takes cell 0 (its result is
// non-finite anyway, through the fraction).
int cell(double x, int last) {
  if (!std::isfinite(x)) return 0;
  // last is cols - 2 or rows - 2, so index + 1 always names a node, and values past the edge
  // extrapolate. For example, u 1.25 on a 2 x 2 grid gives cell 0 with fraction 1.25, and u 1 with
  // 3 columns gives cell 1 with fraction 1, which is exactly the last node.
  return static_cast<int>(std::clamp(std::floor(x), 0.0, static_cast<double>(last)));
}

}  // namespace

cv::Point2d forward(const Grid& g, double u, double v) {
  const double x = u * (g.cols() - 1), y = v * (g.rows() - 1);
  const int i0 = cell(x, g.cols() - 2), j0 = cell(y, g.rows() - 2);
  const double fx = x - i0, fy = y - j0;
  return (1 - fy) * ((1 - fx) * g.node(j0, i0) + fx * g.node(j0, i0 + 1)) +
         fy * ((1 - fx) * g.node(j0 + 1, i0) + fx * g.node(j0 + 1, i0 + 1));
}

std::vector<cv::Point2d> forward(const Grid& g, const std::vector<double>& u,
                                 const std::vector<double>& v) {
  // This throws only when the sizes differ and neither is 1; a side of length 1 is reused at every
  // k.
  if (u.size() != v.size() && u.size() != 1 && v.size() != 1)
    throw std::invalid_argument("meshsheet: u (" + std::to_string(u.size()) + ") and v (" +
                                std::to_string(v.size()) + ") do not broadcast");
  const size_t n = std::max(u.size(), v.size());
  std::vector<cv::Point2d> out(n);
  for (size_t k = 0; k < n; ++k)
    out[k] = forward(g, u[u.size() == 1 ? 0 : k], v[v.size() == 1 ? 0 : k]);
  return out;
}

namespace {

// The corners' perspective transform onto the unit square, from 32-bit
// corners as OpenCV's four-point solve takes them; refused when the solve
// failed (it then leaves a matrix that does not map the corners).
cv::Matx33d corner_transform(const Grid& g) {
  const int r = g.rows() - 1, c = g.cols() - 1;
  // The corners are node (0, 0), top-right, bottom-right and bottom-left, matched to dst point by
  // point.
  const picture::QuadF src = picture::points_cast<float>(
      picture::QuadD{g.node(0, 0), g.node(0, c), g.node(r, c), g.node(r, 0)});
  const picture::QuadF dst = picture::unit_square<float>();
  const cv::Matx33d m = picture::homography(src, dst);
  // Each corner is mapped back through m and must land, finite, within 1e-3 of its target.
  for (int k = 0; k < 4; ++k) {
    cv::Vec3d q = m * cv::Vec3d(src[k].x, src[k].y, 1.0);
    const double x = q[0] / q[2], y = q[1] / q[2];
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x - dst[k].x) > 1e-3 ||
        std::abs(y - dst[k].y) > 1e-3)
      throw std::invalid_argument(
          "meshsheet: the grid's corner nodes admit no perspective transform (degenerate quad)");
  }
  return m;
}

// Solves J s = r as LAPACK's gesv would: LU with partial pivoting; false on
// an exactly zero pivot (NumPy's singular matrix).
bool solve2(double a, double b, double c, double d, cv::Point2d r, cv::Point2d& s) {
  double r0 = r.x, r1 = r.y;
  // This is the pivoting step: the row with the larger first-column entry becomes the pivot row.
  if (std::abs(c) > std::abs(a)) {
    std::swap(a, c);
    std::swap(b, d);
    std::swap(r0, r1);
  }
  if (a == 0.0) return false;
  const double l = c / a;
  const double u22 = d - l * b;
  if (u22 == 0.0) return false;
  const double y1 = r1 - l * r0;
  // Example: a 0, b 1, c 2, d 3 and r (4, 5) swap the rows, giving l 0 and u22 1, so s = (-3.5,
  // 4). Check: 0 x -3.5 + 1 x 4 = 4 and 2 x -3.5 + 3 x 4 = 5.
  s.y = y1 / u22;
  s.x = (r0 - b * s.y) / a;
  return true;
}

}  // namespace

std::vector<cv::Point2d> inverse_map(const Grid& g, const std::vector<cv::Point2d>& pts,
                                     int iters) {
  const cv::Matx33d m = corner_transform(g);
  std::vector<cv::Point2f> p32, e32;
  p32.reserve(pts.size());
  for (const auto& p : pts) p32.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  std::vector<cv::Point2d> e(pts.size());
  // With no points the transform is skipped, and an empty vector comes back.
  if (!pts.empty()) {
    cv::perspectiveTransform(p32, e32, m);
    for (size_t k = 0; k < e.size(); ++k) e[k] = cv::Point2d(e32[k].x, e32[k].y);
  }
  const double h = INVERSE_H;
  std::vector<cv::Point2d> step(e.size());
  for (int it = 0; it < iters; ++it) {
    double worst = 0.0;
    bool finite = true;
    // The Jacobian columns are forward differences in u and v, and solving [[dx/du, dx/dv],
    // [dy/du, dy/dv]] s = f - p gives the Newton step that is subtracted.
    for (size_t k = 0; k < e.size(); ++k) {
      const cv::Point2d f = forward(g, e[k].x, e[k].y);
      const cv::Point2d du = (forward(g, e[k].x + h, e[k].y) - f) / h;
      const cv::Point2d dv = (forward(g, e[k].x, e[k].y + h) - f) / h;
      // Steps are applied only after every point has solved, so returning here leaves all
      // estimates as they were before this iteration.
      if (!solve2(du.x, dv.x, du.y, dv.y, f - pts[k], step[k])) return e;
      const double a = std::max(std::abs(step[k].x), std::abs(step[k].y));
      // std::max with a NaN second argument keeps worst, so without this flag a NaN step would
      // pass as converged.
      if (std::isnan(a)) finite = false;
      worst = std::max(worst, a);
    }
    for (size_t k = 0; k < e.size(); ++k) e[k] -= step[k];
    // The test follows the update, so the stopping step is itself applied. With iters 0 the loop
    // never runs, and the perspective start is returned.
    if (finite && worst < INVERSE_TOL) break;
  }
  return e;
}

double column_height(const Grid& g, double u) {
  const cv::Point2d d = forward(g, u, 1.0) - forward(g, u, 0.0);
  return std::hypot(d.x, d.y);
}

}  // namespace lv::meshsheet
