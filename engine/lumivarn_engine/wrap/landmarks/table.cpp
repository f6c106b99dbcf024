/*
 * Turns landmark tracks into per-frame displacement rows. Measurer maps a point of frame f to
 * decal (u, v), through that frame's grid when one is given and finite, else through its Quad, and
 * also gives the decal's extent along the landmark's axis. landmark_table measures each entry's
 * reference point first and drops the entry if that fails. It then fills a NaN row with the
 * coordinate change since the reference, times the current frame's extent.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"
#include "engine/lumivarn_engine/wrap/meshsheet/meshsheet.hpp"

namespace lv::landmarks {

namespace {

// Decal coordinates of a point and the decal's extent along the landmark's
// axis. Coordinates through a Quad are float32, and two of them subtract in
// float32, as the array code did.
struct Measure {
  double u, v;
  bool f32;
  double size;
};

double dist(cv::Point2d a, cv::Point2d b) {
  return cv::norm(a - b);
}

class Measurer {
 public:
  Measurer(const pyjson::Value& quads, const std::vector<cv::Mat>* grids)
      : quads_(quads), grids_(grids) {}

  // Grid path: checkRange rejects any NaN or infinite node, and such a grid falls back to the
  // Quad. The "v" extent is the column height at u clamped to 0..1; any other axis uses the middle
  // row's end-to-end width, e.g. 240 px for a middle row spanning x 80..320.
  std::optional<Measure> operator()(int64_t f, cv::Point2d p, const std::string& axis) const {
    if (grids_ && f >= 0 && static_cast<size_t>(f) < grids_->size()) {
      const cv::Mat& g = (*grids_)[static_cast<size_t>(f)];
      if (!g.empty() && cv::checkRange(g)) {
        const auto grid = meshsheet::Grid::from_mat(g);
        const cv::Point2d uv = meshsheet::inverse_map(grid, {p}).at(0);
        const int mid = grid.rows() / 2;
        const double size = axis == "v" ? meshsheet::column_height(grid, std::clamp(uv.x, 0.0, 1.0))
                                        : dist(grid.node(mid, grid.cols() - 1), grid.node(mid, 0));
        return Measure{uv.x, uv.y, false, size};
      }
    }
    // Quad path: an unusable Quad leaves the frame unmeasured. Extents join edge midpoints, bottom
    // to top for "v" and right to left otherwise; corners at x 100..300, y 100..400 give 300 and
    // 200 px.
    const auto q = quad_ok(quads_, f);
    if (!q) return std::nullopt;
    const cv::Point2f uv = quad_point(*q, p);
    const auto& c = *q;
    const double size = axis == "v" ? dist((c[3] + c[2]) / 2, (c[0] + c[1]) / 2)
                                    : dist((c[1] + c[2]) / 2, (c[0] + c[3]) / 2);
    return Measure{uv.x, uv.y, true, size};
  }

 private:
  const pyjson::Value& quads_;
  const std::vector<cv::Mat>* grids_;
};

double change(double now, double then, bool f32) {
  if (f32) return static_cast<double>(static_cast<float>(now) - static_cast<float>(then));
  return now - then;
}

}  // namespace

std::vector<LandmarkRow> landmark_table(const pyjson::Value& quads, int64_t n,
                                        const std::vector<LandmarkEntry>& lms,
                                        const std::vector<cv::Mat>* grids) {
  const Measurer measure(quads, grids);
  std::vector<LandmarkRow> out;
  const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  for (const LandmarkEntry& l : lms) {
    // Every entry must hold a position in its own reference frame, otherwise std::out_of_range.
    const cv::Point2d* at_ref = find_frame(l.pos, l.ref);
    if (!at_ref)
      throw std::out_of_range("landmark of reference frame " + std::to_string(l.ref) +
                              " has no position there");
    const auto m0 = measure(l.ref, *at_ref, l.axis);
    // An unmeasurable reference drops the whole entry, so the result can be shorter than lms.
    if (!m0) continue;
    std::vector<double> row(len, std::numeric_limits<double>::quiet_NaN());
    const bool along_v = l.axis == "v";
    for (const auto& [f, p] : l.pos) {
      // Only frames 0..n-1 have a place in the row.
      if (f < 0 || f >= n) continue;
      const auto m = measure(f, p, l.axis);
      if (!m) continue;
      // Float32 subtraction applies only when both ends went through Quads; a grid on either side
      // keeps double.
      const bool f32 = m->f32 && m0->f32;
      // Example: v going from 0.40 to 0.41 on a 300 px decal gives 0.01 * 300 = 3 px.
      row[static_cast<size_t>(f)] =
          (along_v ? change(m->v, m0->v, f32) : change(m->u, m0->u, f32)) * m->size;
    }
    out.push_back({l.axis, m0->u, std::move(row)});
  }
  return out;
}

}  // namespace lv::landmarks
