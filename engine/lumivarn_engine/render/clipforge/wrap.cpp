/*
 * Turns a per-frame grid of node positions into per-pixel grid coordinates and uses them to warp a
 * logo onto a crop. uv_maps collects the cells with finite corners and rasterises them smallest
 * first into an owner map, so larger cells overwrite overlaps. It then maps each owned pixel
 * through its cell's homography into (column, row) grid units. remap_logo shifts one frame's nodes
 * into crop space, scales those units to logo and gap-texture pixels, samples both, and multiplies
 * the logo by one minus the gap. The cell finder, whole-array or per-cell, is chosen on each call.
 */
#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"
#include "engine/picture/homography.hpp"

namespace lv::clipforge {
namespace {

// set_fast_wrap_uv stores 0 or 1 here; fast_wrap_uv uses the settings value only while this stays
// negative.
std::atomic<int> g_fast_wrap_override{-1};  // -1: the setting read at start

// Fill for pixels no cell owns; it is negative, so it lies above and left of every cell's [j, j+1]
// x [i, i+1] target square.
constexpr float kUncovered = -10.0f;

// Grid nodes as Gv x Gu x 2 float32 values in row order.
std::vector<float> node_values(const cv::Mat& nodes, int Gv, int Gu) {
  // Example: a 3 x 4 grid needs 24 values, in any matrix shape or depth.
  if (Gv < 1 || Gu < 1) throw std::invalid_argument("wrap grid: Gv and Gu must be positive");
  const size_t want = static_cast<size_t>(Gv) * Gu * 2;
  if (nodes.total() * static_cast<size_t>(nodes.channels()) != want)
    throw std::invalid_argument("wrap grid: expected " + std::to_string(want) + " node values");
  // reshape needs continuous data, hence the clone.
  cv::Mat flat = nodes.isContinuous() ? nodes : nodes.clone();
  cv::Mat f32;
  flat.reshape(1, 1).convertTo(f32, CV_32F);
  return std::vector<float>(f32.ptr<float>(), f32.ptr<float>() + want);
}

// Corners of cell (i, j): nodes [i, j], [i, j+1], [i+1, j+1], [i+1, j].
picture::QuadF cell_corners(const std::vector<float>& v, int Gu, int i, int j) {
  auto at = [&](int r, int c) {
    const size_t k = (static_cast<size_t>(r) * Gu + c) * 2;
    return cv::Point2f(v[k], v[k + 1]);
  };
  return {at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i + 1, j)};
}

// Half the absolute cross product of the diagonals, in float32.
float cell_area(const picture::QuadF& c) {
  const float d1x = c[2].x - c[0].x, d1y = c[2].y - c[0].y;
  const float d2x = c[3].x - c[1].x, d2y = c[3].y - c[1].y;
  // Example: the square (0,0), (2,0), (2,2), (0,2) has diagonals (2,2) and (-2,2), cross product
  // 2*2 - 2*(-2) = 8, area 4.
  return 0.5f * std::fabs(d1x * d2y - d1y * d2x);
}

// A polygon vertex at 1/16 pixel: nearest integer, halves to even, kept in
// int range (only absurd coordinates are clamped).
int fixed16(float v) {
  // Example: 10.03 becomes 160.48, rounded to 160; with shift 4 in fillConvexPoly, 160 reads back
  // as 10.0 pixels.
  const float r = std::nearbyint(v * 16.0f);
  return static_cast<int>(std::clamp(r, -1.0e9f, 1.0e9f));
}

struct UvMaps {
  cv::Mat u, v;
  cv::Mat covered;  // CV_8U, 1 where a cell gave finite (u, v)
};

UvMaps uv_maps(const cv::Mat& pts, int Gv, int Gu, int crop_w, int crop_h) {
  if (crop_w < 1 || crop_h < 1) throw std::invalid_argument("wrap_uv_map: empty crop");
  const std::vector<float> vals = node_values(pts, Gv, Gu);
  cv::Mat nodes(1, static_cast<int>(vals.size()), CV_32F, const_cast<float*>(vals.data()));
  // Both finders return the same list; the setting only picks the form.
  std::vector<Cell> cells =
      fast_wrap_uv() ? valid_cells(nodes, Gv, Gu) : valid_cells_loop(nodes, Gv, Gu);
  // Ascending area with stable ties, so later, larger cells paint over smaller ones in the owner
  // map and win any overlap; among equal areas the later cell in row order wins.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return a.area < b.area; });
  cv::Mat owner(crop_h, crop_w, CV_32S, cv::Scalar(-1));
  const int cols = std::max(Gu - 1, 0);
  // Indexed by i * cols + j. A skipped cell keeps a zero matrix, but no pixel is ever given its
  // index, so that matrix is never read.
  std::vector<cv::Matx33d> transforms(static_cast<size_t>(std::max(Gv - 1, 0)) * cols);
  for (const Cell& c : cells) {
    // Cells under 0.05 square pixels get neither a transform nor any owned pixels.
    if (static_cast<double>(c.area) < 0.05) continue;
    const picture::QuadF dst =
        picture::rect_quad<float>(static_cast<float>(c.j), static_cast<float>(c.i), 1.f, 1.f);
    const int k = c.i * cols + c.j;
    transforms[static_cast<size_t>(k)] = picture::homography(c.corners, dst);
    cv::Point poly[4];
    for (int t = 0; t < 4; ++t)
      poly[t] = {fixed16(c.corners[static_cast<size_t>(t)].x),
                 fixed16(c.corners[static_cast<size_t>(t)].y)};
    // Shift 4 gives the vertices four fractional bits, matching the 1/16 scale of fixed16.
    cv::fillConvexPoly(owner, poly, 4, cv::Scalar(k), cv::LINE_8, 4);
  }
  UvMaps m{cv::Mat(crop_h, crop_w, CV_32F, cv::Scalar(kUncovered)),
           cv::Mat(crop_h, crop_w, CV_32F, cv::Scalar(kUncovered)),
           cv::Mat::zeros(crop_h, crop_w, CV_8U)};
  // Each row reads only owner and transforms and writes only its own row of the outputs, so rows
  // run in parallel.
  cv::parallel_for_(cv::Range(0, crop_h), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const int* o = owner.ptr<int>(y);
      float* pu = m.u.ptr<float>(y);
      float* pv = m.v.ptr<float>(y);
      uchar* pc = m.covered.ptr<uchar>(y);
      for (int x = 0; x < crop_w; ++x) {
        if (o[x] < 0) continue;
        const cv::Matx33d& M = transforms[static_cast<size_t>(o[x])];
        const double a = M(0, 0) * x + M(0, 1) * y + M(0, 2);
        const double b = M(1, 0) * x + M(1, 1) * y + M(1, 2);
        const double w = M(2, 0) * x + M(2, 1) * y + M(2, 2);
        // Projective divide; a w of zero yields infinity or NaN, which the next check catches.
        const float u = static_cast<float>(a / w), v = static_cast<float>(b / w);
        // A transform that sends the pixel to infinity leaves it uncovered.
        if (!std::isfinite(u) || !std::isfinite(v)) continue;
        pu[x] = u;
        pv[x] = v;
        pc[x] = 1;
      }
    }
  });
  return m;
}

}  // namespace

bool fast_wrap_uv() {
  const int o = g_fast_wrap_override.load(std::memory_order_relaxed);
  return o < 0 ? settings().fast_wrap_uv : o != 0;
}

void set_fast_wrap_uv(bool on) {
  g_fast_wrap_override.store(on ? 1 : 0);
}

std::vector<Cell> valid_cells(const cv::Mat& nodes, int Gv, int Gu) {
  const std::vector<float> v = node_values(nodes, Gv, Gu);
  // Whole-array form: the finite flags and areas of all cells first, then the
  // records of the finite ones.
  const int rows = Gv - 1, cols = Gu - 1;
  // A single row or column of nodes has no cells.
  if (rows < 1 || cols < 1) return {};
  std::vector<uchar> finite(static_cast<size_t>(Gv) * Gu);
  for (size_t k = 0; k < finite.size(); ++k)
    finite[k] = std::isfinite(v[2 * k]) && std::isfinite(v[2 * k + 1]);
  std::vector<Cell> out;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const size_t a = static_cast<size_t>(i) * Gu + j, b = a + Gu;
      if (!(finite[a] && finite[a + 1] && finite[b] && finite[b + 1])) continue;
      const auto c = cell_corners(v, Gu, i, j);
      out.push_back({cell_area(c), i, j, c});
    }
  return out;
}

std::vector<Cell> valid_cells_loop(const cv::Mat& nodes, int Gv, int Gu) {
  const std::vector<float> v = node_values(nodes, Gv, Gu);
  std::vector<Cell> order;
  for (int i = 0; i + 1 < Gv; ++i)
    for (int j = 0; j + 1 < Gu; ++j) {
      const auto c = cell_corners(v, Gu, i, j);
      // The per-cell form tests each cell's four corners directly instead of per-node flags.
      if (!picture::all_finite(c)) continue;
      order.push_back({cell_area(c), i, j, c});
    }
  return order;
}

std::pair<cv::Mat, cv::Mat> wrap_uv_map(const cv::Mat& pts, int Gv, int Gu, int crop_w,
                                        int crop_h) {
  UvMaps m = uv_maps(pts, Gv, Gu, crop_w, crop_h);
  return {m.u, m.v};
}

cv::Mat remap_logo(const cv::Mat& small, const Drape& drape, int f, int x0, int y0, int crop_w,
                   int crop_h) {
  const int Gv = drape.Gv, Gu = drape.Gu;
  // uv_maps and the scaling below divide by Gu - 1 and Gv - 1, so a single row or column is
  // refused.
  if (Gv < 2 || Gu < 2) throw std::invalid_argument("remap_logo: the grid needs 2 x 2 nodes");
  if (drape.cut.empty() || drape.cut.channels() != 1 || drape.cut.dims != 2)
    throw std::invalid_argument("remap_logo: the gap texture must be one two-axis plane");
  if (small.empty() || small.dims != 2) throw std::invalid_argument("remap_logo: empty logo");
  // P2 is either n x Gv*Gu x 2 or n rows of Gv*Gu*2 values; the frame count is the first axis
  // either way.
  const int frames = drape.P2.dims == 3 ? drape.P2.size[0] : drape.P2.rows;
  if (f < 0 || f >= frames)
    throw std::out_of_range("remap_logo: no node positions for frame " + std::to_string(f));
  const size_t per = static_cast<size_t>(Gv) * Gu * 2;
  if (drape.P2.total() * drape.P2.channels() != per * static_cast<size_t>(frames))
    throw std::invalid_argument("remap_logo: P2 must hold Gv * Gu * 2 values per frame");
  cv::Mat row(1, static_cast<int>(per), CV_64F);
  {
    cv::Mat all = drape.P2.isContinuous() ? drape.P2 : drape.P2.clone();
    // A header over frame f's slice, starting per * f elements in at the source depth; convertTo
    // then copies it out as doubles.
    const cv::Mat one(1, static_cast<int>(per), CV_MAKETYPE(all.depth(), 1),
                      const_cast<uchar*>(all.ptr()) + per * f * all.elemSize1());
    one.convertTo(row, CV_64F);
  }
  // Moves node coordinates from frame pixels into crop pixels; even entries are x, odd entries are
  // y.
  for (size_t k = 0; k < per; k += 2) {
    row.at<double>(0, static_cast<int>(k)) -= x0;
    row.at<double>(0, static_cast<int>(k + 1)) -= y0;
  }
  const UvMaps uv = uv_maps(row, Gv, Gu, crop_w, crop_h);
  const int h = small.rows, w = small.cols;
  const int ch = drape.cut.rows, cw = drape.cut.cols;
  cv::Mat lx(crop_h, crop_w, CV_32F), ly(crop_h, crop_w, CV_32F);
  cv::Mat gx(crop_h, crop_w, CV_32F), gy(crop_h, crop_w, CV_32F);
  const float su = static_cast<float>(Gu - 1), sv = static_cast<float>(Gv - 1);
  cv::parallel_for_(cv::Range(0, crop_h), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* u = uv.u.ptr<float>(y);
      const float* v = uv.v.ptr<float>(y);
      float *px = lx.ptr<float>(y), *py = ly.ptr<float>(y);
      float *qx = gx.ptr<float>(y), *qy = gy.ptr<float>(y);
      for (int x = 0; x < crop_w; ++x) {
        // Grid units become 0..1 across the whole grid, then logo and gap-texture pixels. Example:
        // with Gu = 5, u = 2 gives 0.5, which is logo column 0.5 * (w - 1).
        const float un = u[x] / su, vn = v[x] / sv;
        px[x] = un * static_cast<float>(w - 1);
        py[x] = vn * static_cast<float>(h - 1);
        qx[x] = un * static_cast<float>(cw - 1);
        qy[x] = vn * static_cast<float>(ch - 1);
      }
    }
  });
  cv::Mat warped, cut32, gap;
  // Samples outside the logo read as zero.
  cv::remap(small, warped, lx, ly, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  drape.cut.convertTo(cut32, CV_32F);
  cv::remap(cut32, gap, gx, gy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // The layer is double only for a double logo; otherwise it is float32, whatever the logo's
  // depth.
  const int depth = small.depth() == CV_64F ? CV_64F : CV_32F;
  const int C = small.channels();
  cv::Mat layer = warped;
  if (warped.depth() != depth) warped.convertTo(layer, CV_MAKETYPE(depth, C));
  // Generic over the layer's element type; the null pointer only carries T.
  auto apply = [&](auto* dummy) {
    using T = std::remove_pointer_t<decltype(dummy)>;
    cv::parallel_for_(cv::Range(0, crop_h), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        T* p = layer.ptr<T>(y);
        const float* g = gap.ptr<float>(y);
        const uchar* cov = uv.covered.ptr<uchar>(y);
        for (int x = 0; x < crop_w; ++x) {
          // Uncovered pixels are empty even where a narrow logo's border would leak in.
          const float keep = cov[x] ? 1.0f - std::clamp(g[x], 0.0f, 1.0f) : 0.0f;
          for (int k = 0; k < C; ++k) p[x * C + k] = p[x * C + k] * static_cast<T>(keep);
        }
      }
    });
  };
  if (depth == CV_64F)
    apply(static_cast<double*>(nullptr));
  else
    apply(static_cast<float*>(nullptr));
  return layer;
}

}  // namespace lv::clipforge
