/*
 * Measures two things about edges. edge_lines finds the angle between the logo quad's axes and the
 * best straight segment of an object mask's outline. edge_step finds the strongest lightness step
 * that runs straight across the logo rectangle of canvas planes laid out by logo_canvas(aspect)
 * and keeps one sign along its length. Small helpers reproduce Python's float modulo and int(), so
 * angles fold and sizes truncate the same way.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::spotaudit {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double degrees(double rad) {
  return rad * (180.0 / std::numbers::pi);
}

// Python's float modulo: the result takes the divisor's sign.
double pymod(double x, double m) {
  double r = std::fmod(x, m);
  // Example: pymod(-10, 180): fmod gives -10, whose sign differs from 180's, so 170 is returned.
  if (r != 0.0 && ((r < 0) != (m < 0))) r += m;
  if (r == 0.0) r = std::copysign(0.0, m);
  return r;
}

// ((a - b + 90) mod 180) - 90: the angle between a line and an axis in [-90, 90).
double fold(double a, double b) {
  // Example: a segment at 170 degrees against an axis at 0 gives (170 + 90) mod 180 = 80, minus 90
  // is -10, so a nearly horizontal line reads as 10 degrees off, not 170.
  return pymod(a - b + 90.0, 180.0) - 90.0;
}

// int() of a non-negative double that Python would take.
int trunc_int(double x) {
  return static_cast<int>(std::trunc(x));
}

}  // namespace

std::optional<double> edge_lines(const cv::Mat& mask, const Quad& q) {
  if (mask.channels() != 1) throw std::invalid_argument("edge_lines: mask must have one channel");
  cv::Mat B;
  cv::compare(mask, 127, B, cv::CMP_GT);  // 255 where object
  int count = 0, rmin = INT32_MAX, rmax = -1, cmin = INT32_MAX, cmax = -1;
  // Only every second row and column is scanned, so counts and extents are in half-grid units,
  // hence the doubled size below.
  for (int r = 0, hr = 0; r < B.rows; r += 2, ++hr) {
    const uint8_t* row = B.ptr<uint8_t>(r);
    for (int c = 0, hc = 0; c < B.cols; c += 2, ++hc) {
      if (row[c]) {
        ++count;
        rmin = std::min(rmin, hr), rmax = std::max(rmax, hr);
        cmin = std::min(cmin, hc), cmax = std::max(cmax, hc);
      }
    }
  }
  if (count < 50) return std::nullopt;
  const double size = 2.0 * std::max(rmax - rmin, cmax - cmin);

  cv::Mat edges;
  cv::Canny(B, edges, 50, 150);
  std::vector<cv::Vec4i> segs;
  // The angle step is half a degree. Segments must be at least a quarter of the object's larger
  // extent long, and gaps up to 3% of it plus 3 px are bridged.
  cv::HoughLinesP(edges, segs, 1, CV_PI / 360, 40, trunc_int(0.25 * size),
                  trunc_int(0.03 * size) + 3);
  if (segs.empty()) return std::nullopt;

  // Midpoint of the right side minus midpoint of the left side gives the logo's horizontal axis as
  // a vector. Its angle is base, and its length cw scales distances.
  const cv::Point2d c = (q[1] + q[2] - q[0] - q[3]) / 2.0;
  const double base = degrees(std::atan2(c.y, c.x));
  const cv::Point2d o = (q[0] + q[1] + q[2] + q[3]) / 4.0;
  const double cw = std::max(std::hypot(c.x, c.y), 1.0);

  std::optional<std::pair<double, double>> best;  // (score, d)
  for (const cv::Vec4i& s : segs) {
    const double dx = s[2] - s[0], dy = s[3] - s[1];
    const double a = degrees(std::atan2(dy, dx));
    const double L = std::hypot(dx, dy);
    for (double b : {base, base + 90.0}) {
      const double d = fold(a, b);
      if (std::abs(d) >= 30.0) continue;
      const double ux = dx / std::max(L, 1e-9), uy = dy / std::max(L, 1e-9);
      const double dist = std::abs(ux * (o.y - s[1]) - uy * (o.x - s[0]));
      // Longer segments and ones nearer the quad's centre score higher; a segment at distance cw
      // counts half its length. Because the comparison is strict, ties keep the first segment
      // found.
      const double score = L / (1.0 + dist / cw);
      if (!best || score > best->first) best = std::make_pair(score, d);
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

EdgeStep edge_step(const cv::Mat& L, const cv::Mat& mask, double aspect) {
  if (L.channels() != 1 || mask.channels() != 1) {
    throw std::invalid_argument("edge_step: lightness and mask must have one channel");
  }
  const Canvas cv_ = logo_canvas(aspect);
  cv::Mat Lf, Lb, Mf;
  L.convertTo(Lf, CV_32F);
  cv::GaussianBlur(Lf, Lb, cv::Size(0, 0), 1.0);
  mask.convertTo(Mf, CV_32F);

  EdgeStep best;
  const int n_pos = 24;
  for (const char* o : {"v", "h"}) {
    const bool vert = o[0] == 'v';
    // For a vertical boundary, span runs down the rectangle's height and offsets range across its
    // width; "h" swaps the two, and an extent under 24 px skips that orientation.
    const int span = vert ? cv_.h : cv_.w;
    const int extent = vert ? cv_.w : cv_.h;
    if (extent < 24) continue;
    const int g = std::max(2, trunc_int(0.04 * extent));
    // Samples lie g to b px either side of the line. For example, extent 200 gives g 8 and b 24,
    // so distances 8, 10, ..., 24 and offsets 30, 32, ..., 170.
    const int b = std::max(4, trunc_int(0.12 * extent));
    const std::vector<double> pos = numeric::linspace(0.05 * span, 0.95 * span, n_pos);
    std::vector<int> offsets, dists;
    for (int x = trunc_int(0.15 * extent); x <= trunc_int(0.85 * extent); x += 2)
      offsets.push_back(x);
    for (int d = g; d <= b; d += 2) dists.push_back(d);
    const int n_off = static_cast<int>(offsets.size()), n_d = static_cast<int>(dists.size());
    if (n_off == 0) continue;
    const int cols = n_pos * n_d;

    // One row per offset and one column per (position, distance) pair, so each remap samples every
    // candidate line of this tilt and side at once.
    cv::Mat mapx(n_off, cols, CV_32F), mapy(n_off, cols, CV_32F);
    cv::Mat lum, msk;
    // side means [side][offset][pos]
    std::vector<double> means(2 * static_cast<size_t>(n_off) * n_pos);
    for (int ti = 0; ti <= 12; ++ti) {
      const double a = -30.0 + 5.0 * ti;
      const double rad = a * (std::numbers::pi / 180.0);
      const double sa = std::sin(rad), ca = std::cos(rad);
      const double tx = vert ? sa : ca, ty = vert ? ca : sa;
      const double nx = -ty, ny = tx;
      for (int side = 0; side < 2; ++side) {
        const double sgn = side == 0 ? 1.0 : -1.0;
        for (int i = 0; i < n_off; ++i) {
          const double x = offsets[i];
          const double sx = vert ? cv_.mx + x - sa * span / 2.0 : cv_.mx;
          const double sy = vert ? cv_.my : cv_.my + x - sa * span / 2.0;
          float* px = mapx.ptr<float>(i);
          float* py = mapy.ptr<float>(i);
          for (int p = 0; p < n_pos; ++p) {
            const double lx = sx + pos[p] * tx, ly = sy + pos[p] * ty;
            for (int k = 0; k < n_d; ++k) {
              px[p * n_d + k] = static_cast<float>(lx + sgn * dists[k] * nx);
              py[p * n_d + k] = static_cast<float>(ly + sgn * dists[k] * ny);
            }
          }
        }
        cv::remap(Lb, lum, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        // Points outside the canvas read 0 from the mask map and so drop out of the mean. A
        // position with no object sample on a side stays NaN.
        cv::remap(Mf, msk, mapx, mapy, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        for (int i = 0; i < n_off; ++i) {
          const float* lr = lum.ptr<float>(i);
          const float* mr = msk.ptr<float>(i);
          for (int p = 0; p < n_pos; ++p) {
            double sum = 0.0;
            int cnt = 0;
            for (int k = 0; k < n_d; ++k) {
              if (mr[p * n_d + k] > 0.5f) {
                sum += lr[p * n_d + k];
                ++cnt;
              }
            }
            means[(static_cast<size_t>(side) * n_off + i) * n_pos + p] = cnt ? sum / cnt : kNaN;
          }
        }
      }
      // The 24 positions form 4 groups of 6. The side difference must keep one sign over at least
      // 3 group medians, so a boundary that flips along its length is dropped.
      for (int i = 0; i < n_off; ++i) {
        // Per group of 6 line points: the median of its finite differences when 3 or more.
        std::array<double, 4> gv;
        size_t n_gv = 0;
        for (int gi = 0; gi < 4; ++gi) {
          std::array<double, 6> fin;
          size_t n_fin = 0;
          for (int p = gi * 6; p < gi * 6 + 6; ++p) {
            const double d = means[static_cast<size_t>(i) * n_pos + p] -
                             means[(static_cast<size_t>(n_off) + i) * n_pos + p];
            if (std::isfinite(d)) fin[n_fin++] = d;
          }
          if (n_fin < 3) continue;
          for (size_t a = 1; a < n_fin; ++a) {  // insertion sort of at most 6 values
            for (size_t b = a; b > 0 && fin[b - 1] > fin[b]; --b) std::swap(fin[b - 1], fin[b]);
          }
          const double med =
              n_fin % 2 ? fin[n_fin / 2] : (fin[n_fin / 2 - 1] + fin[n_fin / 2]) / 2.0;
          if (std::isfinite(med)) gv[n_gv++] = med;
        }
        if (n_gv < 3) continue;
        const auto gend = gv.begin() + static_cast<ptrdiff_t>(n_gv);
        const bool pos_all = std::all_of(gv.begin(), gend, [](double v) { return v > 0; });
        const bool neg_all = std::all_of(gv.begin(), gend, [](double v) { return v < 0; });
        if (!pos_all && !neg_all) continue;
        double m = std::abs(gv[0]);
        // The step is the weakest group's magnitude; for example, group medians 20, 18 and 22 give
        // 18. The largest such step over all offsets, tilts and orientations wins, and a tie keeps
        // the first found.
        for (auto it = gv.begin(); it != gend; ++it) m = std::min(m, std::abs(*it));
        if (m > best.step) {
          best.step = m;
          best.where = EdgeWhere{o, pyfmt::round(a, 1), offsets[i]};
        }
      }
    }
  }
  return best;
}

}  // namespace lv::spotaudit
