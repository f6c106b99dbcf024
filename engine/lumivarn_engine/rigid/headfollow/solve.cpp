// The face solve: one homography per frame, walked out from the seed frame.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/internal.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::headfollow {

using namespace detail;

// Requires at least four points, and an RMS spread across the thinnest direction above min_spread
// / 4. A 40 px square gives a = c = 1600 and b = 0, so s_min = 40 and 40 / sqrt(4) = 20; that
// passes against 40 / 4 = 10 but not against 80 / 4 = 20.
bool point_spread(const Points& p, double min_spread) {
  const size_t K = p.size();
  if (K < 4) return false;
  double mx = 0, my = 0;
  for (const auto& q : p) mx += q.x, my += q.y;
  mx /= double(K), my /= double(K);
  double a = 0, b = 0, c = 0;
  for (const auto& q : p) {
    const double dx = q.x - mx, dy = q.y - my;
    a += dx * dx, b += dx * dy, c += dy * dy;
  }
  // Smallest eigenvalue of the 2 x 2 scatter = smallest singular value squared.
  const double h = (a + c) / 2, d = std::hypot((a - c) / 2, b);
  // Clamped at zero because rounding can make h - d slightly negative for collinear points.
  const double s_min = std::sqrt(std::max(h - d, 0.0));
  return s_min / std::sqrt(double(K)) > min_spread / 4;
}

namespace {

// Projects the seed-frame quad through H with a perspective divide, returning double corners.
QuadD map_quad(const QuadF& quad, const cv::Matx33d& H) {
  std::vector<cv::Point2d> src, dst;
  for (const auto& p : quad) src.emplace_back(p.x, p.y);
  cv::perspectiveTransform(src, dst, cv::Mat(H));
  return {dst[0], dst[1], dst[2], dst[3]};
}

// Corners are paired by index, so both quads must list their corners in the same order.
double mean_corner_distance(const QuadD& a, const QuadD& b) {
  double s = 0;
  for (size_t k = 0; k < 4; ++k) s += std::hypot(a[k].x - b[k].x, a[k].y - b[k].y);
  return s / 4;
}

// The result takes a's length; b must be at least as long.
Mask mask_and(const Mask& a, const Mask& b) {
  Mask m(a.size());
  for (size_t i = 0; i < a.size(); ++i) m[i] = a[i] && b[i];
  return m;
}

Mask mask_and_not(const Mask& a, const Mask& b) {
  Mask m(a.size());
  for (size_t i = 0; i < a.size(); ++i) m[i] = a[i] && !b[i];
  return m;
}

std::string whole_percent(double share) {
  return pyfmt::format_percent(share, 0);
}

}  // namespace

// Fits one homography per frame from the seed-frame points g to that frame's points. It walks
// forward from the seed frame to the end, then backward from the frame before the seed down to 0.
// Each accepted frame gets its projected quad, a variance R and a detail row; a rejected frame
// gets a detail row with a "why" and keeps NaN quad and R.
FaceSolve solve_face(const Points& g, const Tracks& tracks, const QuadF& quad,
                     const SolveOptions& opt) {
  check_tracks(g, tracks);
  const int n = tracks.n;
  const size_t N = g.size();
  // A negative min_points acts as 0.
  const size_t min_points = static_cast<size_t>(std::max(opt.min_points, 0));
  // Fixes OpenCV's global RNG so any random sampling in the fits repeats from run to run.
  cv::setRNGSeed(0);
  int seed = 0;
  if (opt.seed) {
    seed = *opt.seed;
  } else {
    // With no explicit seed, picks the first frame with the most visible points; the strict >
    // keeps the earlier frame on a tie.
    size_t best = 0;
    for (int f = 0; f < n; ++f) {
      const size_t v = count(frame_vis(tracks, f));
      if (f == 0 || v > best) best = v, seed = f;
    }
  }
  // An empty clip also throws here, since seed 0 is not below n = 0.
  if (seed < 0 || seed >= n)
    throw std::invalid_argument("seed frame " + std::to_string(seed) + " lies outside the clip's " +
                                std::to_string(n) + " frames");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  FaceSolve out;
  // Every frame starts unmeasured, so frames that are rejected keep NaN quads and R.
  out.quads.assign(size_t(n), QuadD{cv::Point2d(nan, nan), cv::Point2d(nan, nan),
                                    cv::Point2d(nan, nan), cv::Point2d(nan, nan)});
  out.R.assign(size_t(n), nan);
  out.detail.assign(size_t(n), pyjson::Value());
  // Reference thickness for the squash test below.
  const double seed_thick = quad_thickness(quad);
  std::optional<Mask> start = in_box(g, quad, opt.grow);
  // Without enough points inside the grown box, the start set is dropped and each walk's first
  // fits use every visible point.
  if (count(*start) < min_points) start.reset();

  // Each walk starts again from the start set with no last quad, so the backward run inherits
  // nothing from the forward run. accepted turns on the lineage check only after the first frame
  // this walk accepts.
  auto walk = [&](int from, int to, int step) {
    std::optional<Mask> face_set = start;
    std::optional<QuadD> last;
    bool accepted = false;
    for (int f = from; f != to; f += step) {
      const Mask ok = frame_vis(tracks, f);
      const Points p = frame_points(tracks, f);
      pyjson::Value row = pyjson::Value::object();
      row.set("frame", f);
      row.set("visible", count(ok));
      // Stores the row with its reason; the frame's quad and R stay NaN.
      auto reject = [&](std::string why) {
        row.set("why", std::move(why));
        out.detail[size_t(f)] = std::move(row);
      };
      if (count(ok) < min_points) {
        reject("too few visible points");
        continue;
      }
      Mask use = ok;
      bool restricted = false;
      // Uses only face-set points when enough of them are visible, and otherwise all visible
      // points.
      if (face_set) {
        Mask both = mask_and(ok, *face_set);
        if (count(both) >= min_points) use = std::move(both), restricted = true;
      }
      HomographyFit fit = frame_homography(g, p, use, ok, opt.thr);
      const bool failed =
          !fit.found || count(fit.inl) < min_points || !point_spread(pick(g, fit.inl));
      // When the restricted fit fails, has too few inliers or has collinear inliers, retries on
      // all visible points.
      if (failed && restricted) fit = frame_homography(g, p, ok, ok, opt.thr);
      if (!fit.found || count(fit.inl) < min_points) {
        reject("no homography");
        continue;
      }
      Mask inl = fit.inl;
      cv::Matx33d H = fit.H;
      // The used points the main fit left out. Once a quad has been accepted, they may hold a
      // second plane.
      const Mask rest = mask_and_not(use, inl);
      if (last && count(rest) >= min_points) {
        const HomographyFit rival = frame_homography(g, p, rest, mask_and_not(ok, inl), opt.thr);
        if (rival.found && count(rival.inl) >= min_points && point_spread(pick(g, rival.inl))) {
          const double main_err = mean_corner_distance(map_quad(quad, H), *last);
          const double rival_err = mean_corner_distance(map_quad(quad, rival.H), *last);
          row.set("rival", pyjson::Value::array({count(rival.inl), pyfmt::round(main_err, 1),
                                                 pyfmt::round(rival_err, 1)}));
          // The rival takes over only when its quad lies under half as far from the last accepted
          // quad: 4.9 against a main error of 10 wins, 5.0 does not.
          if (rival_err < 0.5 * main_err) inl = rival.inl, H = rival.H;
        }
      }
      // face_share is the fraction of visible face-set points that are inliers; set_share is the
      // fraction of inliers that belong to the face set. A frame is rejected only when both are
      // low, as with 48% and 12%.
      if (face_set && accepted) {
        const double agree = double(count(mask_and(inl, *face_set)));
        const double face_share =
            agree / double(std::max<size_t>(1, count(mask_and(ok, *face_set))));
        const double set_share = agree / double(count(inl));
        row.set("lineage", pyfmt::round(std::max(face_share, set_share), 2));
        if (face_share < AGREE_MIN && set_share < opt.lineage) {
          reject("the agreeing points are not the face's own (" + whole_percent(face_share) +
                 " of the face agrees, " + whole_percent(set_share) + " of the set is the face)");
          continue;
        }
      }
      const Points src = pick(g, inl), dst = pick(p, inl);
      if (!point_spread(src)) {
        reject("inliers on a line");
        continue;
      }
      // The final H is refit from the inliers alone.
      const auto refit = fit_homography(src, dst, 0, opt.thr, nullptr);
      if (!refit) {
        reject("no homography");
        continue;
      }
      H = *refit;
      const Mask all(src.size(), 1);
      // Residuals of every inlier under the refit H; their median drives R.
      std::vector<float> res = map_errors(src, dst, all, H, nullptr);
      const float res_med = numeric::median(std::span<const float>(res));
      const QuadD q = map_quad(quad, H);
      const QuadF qf = picture::points_cast<float>(q);
      const std::vector<cv::Point2f> qv(qf.begin(), qf.end());
      // Rejects non-finite corners, non-convex quads and areas of 4 px² or less; written as !(area
      // > 4) so that a NaN area is also rejected.
      if (!picture::all_finite(q) || !(cv::contourArea(qv) > 4.0) || !cv::isContourConvex(qv)) {
        reject("degenerate quad");
        continue;
      }
      if (quad_thickness(qf) < seed_thick / opt.squash) {
        reject("quad squashed beyond an edge-on view");
        continue;
      }
      const double k = double(count(inl));
      // R = (2 * median / sqrt(k))² + 0.05²: a 0.5 px median over 100 inliers gives 0.01 + 0.0025
      // = 0.0125, and a zero residual gives the floor of 0.0025.
      const double spread = 2.0 * double(res_med) / std::sqrt(k);
      out.quads[size_t(f)] = q;
      out.R[size_t(f)] = spread * spread + 0.05 * 0.05;
      row.set("inliers", count(inl));
      row.set("res_med", pyfmt::round(double(res_med), 2));
      out.detail[size_t(f)] = std::move(row);
      // The face set grows as the union of accepted inliers; when the start set was dropped, the
      // first accepted frame creates it.
      if (!face_set) {
        face_set = inl;
      } else {
        for (size_t i = 0; i < N; ++i) (*face_set)[i] = (*face_set)[i] || inl[i];
      }
      // Updated only on acceptance, so rivals are judged against the last accepted quad, which may
      // be several frames back.
      last = q;
      accepted = true;
    }
  };
  walk(seed, n, 1);
  // The backward run starts at seed - 1 and stops before -1, so the seed frame is solved only
  // once; with seed 0 this walk is empty.
  walk(seed - 1, -1, -1);
  return out;
}

}  // namespace lv::headfollow
