// Moving a placed print: by the fabric (fresh corners or persistent points),
// else by the shoulders; a gentle pull towards the rest placement, an
// optional size control, then the sanity test and the logs.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/proto/live/shirt_tracker.hpp"
#include "engine/proto/live/shirt_tracker_detail.hpp"
#include "engine/proto/live/similarity.hpp"
#include "support/numeric.hpp"

namespace lv::live {

using namespace detail;

namespace {

// One window and one level count serve both the flow and the pyramids built ahead of it, so a
// prebuilt pyramid matches what calcOpticalFlowPyrLK would build itself. Changing one without the
// other breaks that match.
const cv::Size kWin(15, 15);
constexpr int kLevels = 3;

// Nearest pixel (halves to even) inside the frame, or none.
std::optional<cv::Point> pixel_of(cv::Point2f p, int W, int H) {
  // Non-finite points are refused before rounding. Halves round to the even pixel, so 2.5 maps to
  // 2 and 3.5 maps to 4.
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  const double x = lv::numeric::round_half_even(static_cast<double>(p.x));
  const double y = lv::numeric::round_half_even(static_cast<double>(p.y));
  if (!(x >= 0 && x < W && y >= 0 && y < H)) return std::nullopt;
  return cv::Point(static_cast<int>(x), static_cast<int>(y));
}

// Forward and backward Lucas-Kanade; keeps the points that come back within
// half a pixel and land on cloth. Returns the kept indices and new positions.
// The pyramids are those the flow would build from the two frames itself.
void follow(const std::vector<cv::Mat>& prev, const std::vector<cv::Mat>& next, const cv::Mat& gray,
            const cv::Mat& cloth, const std::vector<cv::Point2f>& p0, std::vector<int>& keep,
            std::vector<cv::Point2f>& p1) {
  std::vector<cv::Point2f> p0b;
  std::vector<uchar> s1, s2;
  std::vector<float> e1, e2;
  // The flow runs forward from prev to next, then back from the positions it found. A point is
  // kept only if it returns near where it started.
  cv::calcOpticalFlowPyrLK(prev, next, p0, p1, s1, e1, kWin, kLevels);
  cv::calcOpticalFlowPyrLK(next, prev, p1, p0b, s2, e2, kWin, kLevels);
  keep.clear();
  for (size_t i = 0; i < p0.size(); ++i) {
    // Both passes must report the point as found.
    if (s1[i] != 1 || s2[i] != 1) continue;
    const double fb = std::hypot(static_cast<double>(p0b[i].x) - p0[i].x,
                                 static_cast<double>(p0b[i].y) - p0[i].y);
    // The test is negated so that a NaN distance is rejected too.
    if (!(fb < FB_MAX)) continue;
    const auto q = pixel_of(p1[i], gray.cols, gray.rows);
    // The cloth map is read as float at the rounded landing pixel, so it must be CV_32F and the
    // same size as gray.
    if (!q || !(cloth.at<float>(q->y, q->x) >= CLOTH_MIN)) continue;
    keep.push_back(static_cast<int>(i));
  }
}

// The mask is 255 where the cloth map over the box reaches CLOTH_MIN and 0 elsewhere. The box must
// lie within the map.
cv::Mat cloth_mask(const cv::Mat& cloth, const cv::Rect& box) {
  cv::Mat m;
  cv::compare(cloth(box), CLOTH_MIN, m, cv::CMP_GE);
  return m;
}

std::vector<cv::Point2f> corners_in(const cv::Mat& gray, const cv::Rect& box, int max_corners,
                                    const cv::Mat& mask) {
  std::vector<cv::Point2f> c;
  if (max_corners <= 0) return c;
  // Quality level 0.003, corners at least 5 pixels apart, block size 5. Corners come back relative
  // to the box and are shifted into frame coordinates.
  cv::goodFeaturesToTrack(gray(box), c, max_corners, 0.003, 5, mask, 5);
  for (auto& p : c) p += cv::Point2f(static_cast<float>(box.x), static_cast<float>(box.y));
  return c;
}

// Node i's share of the nearby residuals: sum_j w_ij r_j / (sum_j w_ij + 3),
// with Gaussian weights of width sigma about the points `at`.
template <class P>
cv::Point2d local_correction(P node, const std::vector<cv::Point2d>& at,
                             const std::vector<cv::Point2d>& res, double sigma) {
  // The 3 in the denominator (kPrior) damps the correction where few points are near. One residual
  // of (2, 0) at full weight gives (0.5, 0), and a node far from every point gets almost nothing.
  const double k = 1.0 / (2 * sigma * sigma);
  double sw = 0, sx = 0, sy = 0;
  for (size_t j = 0; j < at.size(); ++j) {
    const double dx = node.x - at[j].x, dy = node.y - at[j].y;
    const double w = std::exp(-(dx * dx + dy * dy) * k);
    sw += w;
    sx += w * res[j].x;
    sy += w * res[j].y;
  }
  return {sx / (sw + kPrior), sy / (sw + kPrior)};
}

// Returns the square root of the absolute determinant of the linear part, the mean scale. A
// uniform 1.1 gives 1.1; stretching x by 2 while halving y gives 1.
double scale_of(const cv::Mat& M) {
  cv::Mat d;
  M.convertTo(d, CV_64F);
  return std::sqrt(
      std::abs(d.at<double>(0, 0) * d.at<double>(1, 1) - d.at<double>(0, 1) * d.at<double>(1, 0)));
}

std::vector<cv::Point2f> as_float(const MeshD& m) {
  std::vector<cv::Point2f> v;
  v.reserve(m.size());
  for (const auto& p : m) v.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return v;
}

// The copy assumes apply returns exactly one point per node.
MeshD apply_mesh(const cv::Mat& M, const MeshD& m) {
  const std::vector<cv::Point2d> out = live::apply(M, std::span<const cv::Point2d>(m));
  MeshD r{};
  std::copy(out.begin(), out.end(), r.begin());
  return r;
}

}  // namespace

// Inside a step, the current frame's pyramid is built once and reused. Outside a step, every call
// rebuilds it and leaves the flag cleared, since the image may change before the next use.
const std::vector<cv::Mat>& ShirtTracker::pyramid_of(const cv::Mat& gray) {
  if (!gray_pyr_ok_ || !in_step_)
    cv::buildOpticalFlowPyramid(gray, gray_pyr_, kWin, kLevels, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, false);
  gray_pyr_ok_ = in_step_;
  return gray_pyr_;
}

const std::vector<cv::Mat>& ShirtTracker::prev_pyramid() {
  // A prev_gray replaced from outside the step has a pyramid of its own.
  if (prev_pyr_for_ != prev_gray.data || !in_step_) prev_pyr_ok_ = false;
  prev_pyr_for_ = prev_gray.data;
  if (!prev_pyr_ok_)
    cv::buildOpticalFlowPyramid(prev_gray, prev_pyr_, kWin, kLevels, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, false);
  // Outside a step prev_gray may be changed in place before the next one.
  prev_pyr_ok_ = in_step_;
  return prev_pyr_;
}

// b is the print's box as x0, y0, x1, y1. Both sides must exceed MIN_POINTS, and both previous
// frames must be kept. mesh must already be set.
std::optional<ShirtTracker::Candidate> ShirtTracker::fabric_step(const cv::Mat& gray,
                                                                 const cv::Mat& cloth,
                                                                 const cv::Vec4i& b) {
  const int x0 = b[0], y0 = b[1], x1 = b[2], y1 = b[3];
  if (!knobs_.fabric || !(x1 - x0 > MIN_POINTS && y1 - y0 > MIN_POINTS)) return std::nullopt;
  if (prev_gray.empty() || prev_cloth.empty()) return std::nullopt;
  const double s_now = first_row_length(*mesh);

  // persist moves persistent points instead of fresh corners. Its step_scale is the ratio of
  // top-edge lengths, with the old length floored at 1e-6.
  if (knobs_.step == "persist") {
    const std::optional<PrintMesh> m = fabric_flow(gray, cloth, b);
    if (!m) return std::nullopt;
    Candidate c;
    c.moved = to_double(*m);
    c.kind = "fabric";
    c.step_scale = first_row_length(*m) / std::max(s_now, 1e-6);
    stats.fabric_steps += 1;
    // For persist, stats.pts records how many tracked points survived. In the other branch it
    // records how many RANSAC inliers fed the correction.
    stats.pts.push_back(static_cast<int64_t>(track_pts.size()));
    return c;
  }

  // A top edge of no length gives the local correction no width to work with.
  if (!(s_now > 0) || !std::isfinite(s_now)) return std::nullopt;
  const cv::Rect box(x0, y0, x1 - x0, y1 - y0);
  cv::Mat mask = cloth_mask(prev_cloth, box);
  if (knobs_.erode > 0) {
    // A kernel wider than twice the box erodes exactly as any larger one.
    const int64_t cap = 2 * std::max<int64_t>(box.width, box.height) + 1;
    const int side = static_cast<int>(std::min<int64_t>(2 * knobs_.erode + 1, cap));
    cv::erode(mask, mask, cv::Mat::ones(side, side, CV_8U));
  }
  // Corners come from the previous frame, limited to its own cloth, and are then followed into the
  // current frame.
  const std::vector<cv::Point2f> p0 = corners_in(prev_gray, box, FABRIC_POINTS, mask);
  if (p0.size() < static_cast<size_t>(MIN_POINTS)) return std::nullopt;

  std::vector<int> keep;
  std::vector<cv::Point2f> p1;
  follow(prev_pyramid(), pyramid_of(gray), gray, cloth, p0, keep, p1);
  if (keep.size() < static_cast<size_t>(MIN_POINTS)) return std::nullopt;
  std::vector<cv::Point2f> a, bb;
  for (int i : keep) a.push_back(p0[i]), bb.push_back(p1[i]);

  std::vector<uchar> inl;
  // similarity fits rotation, uniform scale and shift; any other step value fits a full affine.
  // Both use RANSAC with a 1-pixel threshold.
  const cv::Mat A = knobs_.step == "similarity"
                        ? cv::estimateAffinePartial2D(a, bb, inl, cv::RANSAC, 1.0)
                        : cv::estimateAffine2D(a, bb, inl, cv::RANSAC, 1.0);
  // With no fit there is no fabric candidate, and the shoulders move the mesh instead.
  if (A.empty()) return std::nullopt;
  std::vector<cv::Point2d> ai, res;
  // Residuals are what each inlier did beyond the fitted motion. They feed the local correction.
  for (size_t j = 0; j < a.size(); ++j) {
    if (inl[j] != 1) continue;
    const cv::Point2d pa(a[j].x, a[j].y);
    const cv::Point2d fit = live::apply(A, pa);
    ai.push_back(pa);
    res.emplace_back(bb[j].x - fit.x, bb[j].y - fit.y);
  }
  if (ai.size() < static_cast<size_t>(MIN_POINTS)) return std::nullopt;

  // The correction's reach scales with the print's top edge, so it covers the same share of the
  // print at any size.
  const double sigma = SIGMA_SHARE * s_now;
  const MeshD cur = to_double(*mesh);
  Candidate c;
  for (int i = 0; i < MESH_NODES; ++i)
    c.moved[i] = live::apply(A, cur[i]) + local_correction(cur[i], ai, res, sigma);
  c.kind = "fabric";
  c.step_scale = scale_of(A);
  stats.fabric_steps += 1;
  stats.pts.push_back(static_cast<int64_t>(ai.size()));
  return c;
}

// Each persistent point carries track_uv, its place in the print's unit square. A homography from
// those places to the points' image positions gives the new mesh. track_pts and track_uv are
// always pruned together, so their indices stay paired.
std::optional<PrintMesh> ShirtTracker::fabric_flow(const cv::Mat& gray, const cv::Mat& cloth,
                                                   const cv::Vec4i& b) {
  std::optional<PrintMesh> moved;
  const size_t need = static_cast<size_t>(MIN_POINTS);

  if (track_pts.size() >= need && !prev_gray.empty()) {
    std::vector<int> keep;
    std::vector<cv::Point2f> p1;
    follow(prev_pyramid(), pyramid_of(gray), gray, cloth, track_pts, keep, p1);
    std::vector<cv::Point2f> pts, uv;
    for (int i : keep) pts.push_back(p1[i]), uv.push_back(track_uv[i]);
    track_pts = std::move(pts);
    track_uv = std::move(uv);

    cv::Mat Hm;
    std::vector<uchar> inl;
    // With fewer than MIN_POINTS survivors no homography is tried, and since inl stays empty the
    // check below fails.
    if (track_pts.size() >= need)
      Hm = cv::findHomography(track_uv, track_pts, cv::RANSAC, 1.5, inl);
    int n_in = 0;
    for (uchar f : inl) n_in += f == 1;
    if (!Hm.empty() && n_in >= MIN_POINTS) {
      std::vector<cv::Point2d> uvd(track_uv.begin(), track_uv.end()), mapped;
      cv::perspectiveTransform(uvd, mapped, Hm);
      std::vector<cv::Point2f> pts, uv;
      std::vector<cv::Point2d> good_at, good_res;
      for (size_t i = 0; i < track_pts.size(); ++i) {
        const double err = std::hypot(track_pts[i].x - mapped[i].x, track_pts[i].y - mapped[i].y);
        // Points off the fit by DROP_ERR or more, or by NaN, are dropped for good. Only those
        // within 1.5 pixels feed the correction.
        if (!(err < DROP_ERR)) continue;
        pts.push_back(track_pts[i]);
        uv.push_back(track_uv[i]);
        if (err < 1.5) {
          const cv::Point2f m(static_cast<float>(mapped[i].x), static_cast<float>(mapped[i].y));
          good_at.emplace_back(track_pts[i].x, track_pts[i].y);
          good_res.emplace_back(track_pts[i].x - m.x, track_pts[i].y - m.y);
        }
      }
      track_pts = std::move(pts);
      track_uv = std::move(uv);

      // The unit grid mapped through the homography is the fitted mesh before correction.
      std::vector<cv::Point2d> grid(unit_grid.begin(), unit_grid.end()), gd;
      cv::perspectiveTransform(grid, gd, Hm);
      PrintMesh G{};
      for (int i = 0; i < MESH_NODES; ++i)
        G[i] = {static_cast<float>(gd[i].x), static_cast<float>(gd[i].y)};
      const double s = first_row_length(G);
      // A fitted top edge of no length leaves the correction without a width.
      if (good_at.size() >= need && s > 0 && std::isfinite(s)) {
        PrintMesh m{};
        for (int i = 0; i < MESH_NODES; ++i) {
          const cv::Point2d corr = local_correction(G[i], good_at, good_res, SIGMA_SHARE * s);
          m[i] = {static_cast<float>(G[i].x + corr.x), static_cast<float>(G[i].y + corr.y)};
        }
        moved = m;
      }
    }
  }

  // Refill the point set towards the budget.
  const PrintMesh& ref = moved ? *moved : *mesh;
  const size_t held = track_pts.size();
  // Refilling starts only below 70 % of the budget. With a budget of 100, it starts at 69 held
  // points, not at 70.
  if (static_cast<double>(held) >= FABRIC_POINTS * kRefill) return moved;
  const cv::Rect box(b[0], b[1], b[2] - b[0], b[3] - b[1]);
  cv::Mat mask = cloth_mask(cloth, box);
  // A disc of radius 6 around each held point is cleared from the mask, so fresh corners keep
  // clear of points already tracked.
  for (const auto& p : track_pts) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    // Positions are made box-relative and truncated towards zero.
    const cv::Point c(static_cast<int>(std::trunc(p.x - b[0])),
                      static_cast<int>(std::trunc(p.y - b[1])));
    cv::circle(mask, c, kSeedGap, cv::Scalar(0), cv::FILLED);
  }
  const std::vector<cv::Point2f> fresh =
      corners_in(gray, box, FABRIC_POINTS - static_cast<int>(held), mask);
  if (fresh.empty()) return moved;
  // The inverse mesh homography takes fresh image points back to the unit square. A singular
  // homography throws.
  const cv::Matx33d inv = inverse_or_throw(mesh_homography(ref), "fabric_flow");
  std::vector<cv::Point2d> fd(fresh.begin(), fresh.end()), uvd;
  cv::perspectiveTransform(fd, uvd, cv::Mat(inv));
  for (size_t i = 0; i < fresh.size(); ++i) {
    track_pts.push_back(fresh[i]);
    track_uv.emplace_back(static_cast<float>(uvd[i].x), static_cast<float>(uvd[i].y));
  }
  return moved;
}

// With no fabric candidate, the mesh follows the similarity that carries the rest mesh from the
// last accepted shoulders to the current ones, so prev_axes and rest must be set. Both paths then
// get the anchor pull and the size control.
ShirtTracker::Candidate ShirtTracker::pose_and_size(std::optional<Candidate> cand,
                                                    const ShoulderAxes& axes, RestMesh& turned) {
  Candidate c;
  if (cand) {
    c = std::move(*cand);
  } else {
    c.kind = "pose";
    const PrintMesh prev = to_frame<PrintMesh>(*neckline_axes(prev_axes), *rest);
    const PrintMesh now = to_frame<PrintMesh>(*neckline_axes(axes), *rest);
    cv::Mat M = fit_similarity(prev, now);
    if (!knobs_.pose_scale) M = drop_scale(M);
    // step_scale is measured after any scale has been dropped.
    c.step_scale = scale_of(M);
    c.moved = apply_mesh(M, to_double(*mesh));
    stats.pose_steps += 1;
    stats.pts.push_back(0);
  }

  // Anchor pull towards the rest placement on the current shoulders.
  turned = turned_rest(*rest);
  const PrintMesh anchor = to_frame<PrintMesh>(*neckline_axes(axes), turned);
  // The mesh moves a fraction alpha of the way to its best similarity fit onto the anchor. With
  // alpha 0.1, a node 10 pixels from its fitted place moves 1 pixel.
  cv::Mat M = fit_similarity(as_float(c.moved), anchor);
  if (!knobs_.anchor_scale) M = drop_scale(M, mean_of(c.moved));
  const MeshD pulled = apply_mesh(M, c.moved);
  for (int i = 0; i < MESH_NODES; ++i) c.moved[i] += knobs_.alpha * (pulled[i] - c.moved[i]);

  // Size control: hold the print's width relative to the shoulders.
  if (knobs_.size_dz > 0) {
    const double L = first_row_length(c.moved);
    const double ratio = L / axes.S;
    // A zero, infinite or NaN ratio can neither serve as the reference nor be
    // compared with it; such a step leaves the size alone.
    const bool usable = ratio > 0 && std::isfinite(ratio);
    // The first usable width-to-shoulder ratio becomes the fixed reference.
    if (!size_ratio0 && usable) size_ratio0 = ratio;
    if (usable && size_ratio0) {
      // e is the log of the size change. Beyond the dead zone, the excess is damped by SIZE_GAIN:
      // size_dz 0.05, e 0.15 and a gain of 0.5 scale the mesh by exp(-0.05) ≈ 0.951 about its
      // mean.
      const double e = std::log(ratio / *size_ratio0);
      if (std::abs(e) > knobs_.size_dz) {
        const double sgn = e > 0 ? 1.0 : -1.0;
        const double k = std::exp(-SIZE_GAIN * (e - sgn * knobs_.size_dz));
        const cv::Point2d ctr = mean_of(c.moved);
        for (auto& p : c.moved) p = ctr + (p - ctr) * k;
        // Rescaling the mesh without moving the points would break their pairing with track_uv, so
        // each point's uv is recomputed from the rescaled mesh. A singular mesh homography throws.
        if (!track_pts.empty()) {
          const cv::Matx33d inv =
              inverse_or_throw(mesh_homography(to_float(c.moved)), "size control");
          std::vector<cv::Point2d> pd(track_pts.begin(), track_pts.end()), uvd;
          cv::perspectiveTransform(pd, uvd, cv::Mat(inv));
          for (size_t i = 0; i < uvd.size(); ++i)
            track_uv[i] = {static_cast<float>(uvd[i].x), static_cast<float>(uvd[i].y)};
        }
      }
    }
  }
  return c;
}

// Commits a candidate: blends its shape a fraction SHAPE_PULL towards a rigid copy of the turned
// rest mesh, checks it, logs it and keeps the frames for the next step.
std::optional<PrintMesh> ShirtTracker::accept(const Candidate& cand, const RestMesh& turned,
                                              const ShoulderAxes& axes, const cv::Mat& gray,
                                              const cv::Mat& cloth) {
  // Pull the shape a little towards the rest shape.
  MeshD turned_d{};
  for (int i = 0; i < MESH_NODES; ++i) turned_d[i] = {turned[i].x, turned[i].y};
  // The similarity is fitted from the turned rest mesh onto the candidate, so rigid has the rest
  // shape at the candidate's place.
  const cv::Mat M = fit_similarity(turned, as_float(cand.moved));
  const MeshD rigid = apply_mesh(M, turned_d);
  MeshD moved = cand.moved;
  for (int i = 0; i < MESH_NODES; ++i) moved[i] += SHAPE_PULL * (rigid[i] - moved[i]);
  mesh = to_float(moved);

  // Inner nodes are not part of the sanity test, but a mesh with a NaN or
  // infinite node cannot be drawn or tracked further.
  bool finite = true;
  for (const auto& p : *mesh) finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
  // A failed mesh resets the tracking: points are dropped and placement tries restart at 0. The
  // frames are still kept, so the next step has a previous frame.
  if (!finite || !mesh_ok(*mesh)) {
    stats.resets = stats.resets.value_or(0) + 1;
    drop_track();
    place_tries = 0;
    keep_frames(gray, cloth);
    return std::nullopt;
  }

  // Holds this frame's turn readings, with NaN for each one that is missing.
  const std::array<std::optional<double>, 2> pair =
      last_f.value_or(std::array<std::optional<double>, 2>{});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  facing_log.push_back({facing, vis, pair[0].value_or(nan), pair[1].value_or(nan)});
  // Trimming waits until the log holds more than twice the limit, then cuts each list down to the
  // limit. With a limit of 3000, a log of 6001 entries is cut to 3000.
  if (history_limit && *history_limit > 0 &&
      static_cast<int64_t>(log.size()) > 2 * *history_limit) {
    const size_t keep = static_cast<size_t>(*history_limit);
    auto trim = [keep](auto& v) {
      if (v.size() > keep) v.erase(v.begin(), v.end() - keep);
    };
    trim(log);
    trim(facing_log);
    trim(stats.pts);
  }
  // Cleared so that a later accepted step does not log the readings of an older frame.
  last_f = std::array<std::optional<double>, 2>{};
  log.push_back({axes.S, cand.kind, cand.step_scale, first_row_length(*mesh)});
  keep_frames(gray, cloth);
  // prev_axes moves only on acceptance, so the next pose step measures from the last accepted
  // shoulders.
  prev_axes = axes;
  return mesh;
}

}  // namespace lv::live
