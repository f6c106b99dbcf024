// Plane homographies between the seed frame and the other frames.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/internal.hpp"
#include "support/numeric.hpp"

namespace lv::headfollow {

namespace detail {

// Keeps the points whose mask entry is nonzero, in their original order; it reads m[i] for every
// point, so the mask needs at least as many entries as pts.
Points pick(const Points& pts, const Mask& m) {
  Points out;
  for (size_t i = 0; i < pts.size(); ++i)
    if (m[i]) out.push_back(pts[i]);
  return out;
}

// Counts the nonzero entries, so masks holding 1 or 255 count alike.
size_t count(const Mask& m) {
  return static_cast<size_t>(std::count_if(m.begin(), m.end(), [](uint8_t v) { return v != 0; }));
}

std::optional<cv::Matx33d> fit_homography(const Points& src, const Points& dst, int method,
                                          double thr, Mask* inliers) {
  // Fewer than four pairs fix no homography.
  if (src.size() < 4) return std::nullopt;
  cv::Mat mask;
  // The inlier mask is requested only when the caller wants it back; otherwise OpenCV gets
  // noArray.
  const cv::Mat H = cv::findHomography(src, dst, method, thr, inliers ? mask : cv::noArray());
  if (H.empty()) return std::nullopt;
  if (inliers) {
    if (mask.empty()) return std::nullopt;
    // One byte per input pair, in the order of src, so the mask lines up with the picked points
    // rather than with the full point set.
    inliers->assign(mask.datastart, mask.dataend);
  }
  cv::Matx33d out;
  // The header shares out's storage, so convertTo writes the double result straight into the
  // returned matrix.
  H.convertTo(cv::Mat(out, false), CV_64F);
  return out;
}

// Distance of each point of `ok` mapped by H from its tracked position, in
// float32 as the point arrays are.
std::vector<float> map_errors(const Points& g, const Points& p, const Mask& ok,
                              const cv::Matx33d& H, std::vector<int>* index) {
  // Only rows of `ok` are mapped; idx[k] records the original row of err[k], and p is read at that
  // row. For example, ok = {0,1,1} gives idx = {1,2}.
  Points src;
  std::vector<int> idx;
  for (size_t i = 0; i < g.size(); ++i)
    if (ok[i]) src.push_back(g[i]), idx.push_back(static_cast<int>(i));
  std::vector<float> err(src.size());
  if (!src.empty()) {
    Points proj;
    cv::perspectiveTransform(src, proj, cv::Mat(H));
    for (size_t k = 0; k < src.size(); ++k) {
      const float dx = proj[k].x - p[idx[k]].x, dy = proj[k].y - p[idx[k]].y;
      err[k] = std::sqrt(dx * dx + dy * dy);
    }
  }
  if (index) *index = std::move(idx);
  return err;
}

// Tracks hold frames one after another, N points each, so frame f spans rows f*N to (f+1)*N; f
// must lie in [0, n).
Points frame_points(const Tracks& t, int f) {
  return Points(t.xy.begin() + static_cast<ptrdiff_t>(f) * t.N,
                t.xy.begin() + static_cast<ptrdiff_t>(f + 1) * t.N);
}

Mask frame_vis(const Tracks& t, int f) {
  return Mask(t.vis.begin() + static_cast<ptrdiff_t>(f) * t.N,
              t.vis.begin() + static_cast<ptrdiff_t>(f + 1) * t.N);
}

// Corners are pushed out from the centroid by the factor grow before taking their bounding box.
// For example, the square (0,0)-(10,10) with grow 1.5 gives the box -2.5..12.5, and both edges
// count as inside.
Mask in_box(const Points& g, const QuadF& quad, double grow) {
  float sx = 0.f, sy = 0.f;
  for (const auto& q : quad) sx += q.x, sy += q.y;
  const float cx = sx / 4.f, cy = sy / 4.f, gr = static_cast<float>(grow);
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto& q : quad) {
    const float bx = cx + (q.x - cx) * gr, by = cy + (q.y - cy) * gr;
    x0 = std::min(x0, bx), x1 = std::max(x1, bx), y0 = std::min(y0, by), y1 = std::max(y1, by);
  }
  Mask m(g.size(), 0);
  for (size_t i = 0; i < g.size(); ++i)
    m[i] = g[i].x >= x0 && g[i].x <= x1 && g[i].y >= y0 && g[i].y <= y1;
  return m;
}

// Requires one track per seed point, and n*N positions and visibilities.
void check_tracks(const Points& g, const Tracks& t) {
  if (t.N != static_cast<int>(g.size()) || t.xy.size() != size_t(t.n) * t.N ||
      t.vis.size() != t.xy.size())
    throw std::invalid_argument("tracks of " + std::to_string(t.N) + " points for " +
                                std::to_string(g.size()) + " seed points");
}

}  // namespace detail

using namespace detail;

// A RANSAC fit on the `use` points seeds up to three refinement passes over the `ok` points. Each
// pass takes the points whose error under the current H is below thr and refits on them by least
// squares (method 0). Returns found false when RANSAC finds no matrix or fewer than 4 inliers.
// Found can still be true with inl all zero when fewer than four ok points fall within thr.
HomographyFit frame_homography(const Points& g, const Points& p, const Mask& use, const Mask& ok,
                               double thr) {
  const size_t N = g.size();
  if (p.size() != N || use.size() != N || ok.size() != N)
    throw std::invalid_argument("frame_homography: point sets of unequal sizes");
  HomographyFit fit;
  Mask ransac;
  const auto H = fit_homography(pick(g, use), pick(p, use), cv::RANSAC, thr, &ransac);
  if (!H || count(ransac) < 4) return fit;
  fit.found = true;
  fit.H = *H;
  fit.inl.assign(N, 0);
  size_t have = 0;
  const float tf = static_cast<float>(thr);
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<int> idx;
    const std::vector<float> err = map_errors(g, p, ok, fit.H, &idx);
    Mask cand(N, 0);
    size_t c = 0;
    for (size_t k = 0; k < err.size(); ++k)
      if (err[k] < tf) cand[idx[k]] = 1, ++c;
    // The inlier count must grow on every pass, so inl only ever grows and the loop ends.
    if (c <= have || c < 4) break;
    fit.inl = std::move(cand);
    have = c;
    const auto refit = fit_homography(pick(g, fit.inl), pick(p, fit.inl), 0, thr, nullptr);
    if (!refit) break;
    fit.H = *refit;
  }
  return fit;
}

// Starts from the points inside the grown quad box, or from every point when fewer than 12 lie
// there. Each pass fits one homography per frame and takes each point's median error over frames.
// It keeps the points below max(min_tol, 2.5 × median of the members' medians). For example,
// member medians 0.4, 0.6 and 1.0 give 1.5, which min_tol 2 raises to 2.
Mask plane_points(const Points& g, const Tracks& tracks, const QuadF& quad,
                  const PlaneOptions& opt) {
  check_tracks(g, tracks);
  const int n = tracks.n;
  const size_t N = g.size();
  Mask member = in_box(g, quad, opt.grow);
  if (count(member) < 12) member.assign(N, 1);
  const double inf = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < opt.passes; ++pass) {
    // err[i * n + f]: point-major, so each point's frames are contiguous.
    std::vector<double> err(N * size_t(n), std::nan(""));
    for (int f = 0; f < n; ++f) {
      const Points P = frame_points(tracks, f);
      const Mask vis = frame_vis(tracks, f);
      Mask fit_set(N, 0);
      for (size_t i = 0; i < N; ++i) fit_set[i] = member[i] && vis[i];
      // Frames with fewer than 8 visible members leave their cells NaN and add nothing to any
      // median.
      if (count(fit_set) < 8) continue;
      Mask ransac;
      const auto H =
          fit_homography(pick(g, fit_set), pick(P, fit_set), cv::RANSAC, HOMOGRAPHY_TOL, &ransac);
      if (!H || count(ransac) < 8) continue;
      std::vector<int> idx;
      // Errors are recorded for every visible point, members or not, so outsiders can join the
      // set.
      const std::vector<float> e = map_errors(g, P, vis, *H, &idx);
      for (size_t k = 0; k < e.size(); ++k) err[size_t(idx[k]) * n + f] = e[k];
    }
    std::vector<double> med(N, inf);
    std::vector<double> cells;
    for (size_t i = 0; i < N; ++i) {
      cells.clear();
      for (int f = 0; f < n; ++f)
        if (std::isfinite(err[i * n + f])) cells.push_back(err[i * n + f]);
      // Points with no finite cells, or fewer than min_frames, keep an infinite median and always
      // fail the tolerance.
      if (!cells.empty() && cells.size() >= static_cast<size_t>(std::max(opt.min_frames, 0)))
        med[i] = numeric::median(cells);
    }
    std::vector<double> member_med;
    for (size_t i = 0; i < N; ++i)
      if (member[i] && std::isfinite(med[i])) member_med.push_back(med[i]);
    const double tol =
        member_med.empty() ? opt.min_tol : std::max(opt.min_tol, 2.5 * numeric::median(member_med));
    Mask next(N, 0);
    for (size_t i = 0; i < N; ++i) next[i] = med[i] < tol;
    // A set that would fall below 12 points is rejected in favour of the current one; an unchanged
    // set stops early.
    if (count(next) < 12 || next == member) return member;
    member = std::move(next);
  }
  return member;
}

}  // namespace lv::headfollow
