// Plane refinement from the object's outline: the seed outline, lifted onto a
// candidate plane, should land on the object's outline in the other frames.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::badgeset {

namespace {

// Converts the search grid's 10 degree steps to radians and the final turn of the normal back to
// degrees.
constexpr double kPi = 3.14159265358979323846;

// One other frame used to judge a candidate plane: i is its position in the recon's frame list,
// not its frame number, and dt is capped at T, so a point that lands far from the outline costs at
// most T.
struct View {
  size_t i;
  cv::Mat dt;  // CV_32F distance to the object's outline band, capped
};

// Returns the frame's mask as a CV_8U 0/1 image, counting pixels above 127 as object, or throws if
// it cannot be read. path_out gets the path before the read, so the size check in silhouette_plane
// can name the file.
cv::Mat read_object(const std::string& masks, int64_t frame, std::string* path_out = nullptr) {
  const std::string path = masks + "/" + names::frame(frame, "png");
  if (path_out) *path_out = path;
  const cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (m.empty()) throw std::runtime_error("cannot read mask " + path);
  cv::Mat obj;
  cv::compare(m, 127, obj, cv::CMP_GT);
  return obj / 255;  // 0/1
}

// Positions linspace(0, n - 1, count) cut to integers.
std::vector<size_t> spread_positions(size_t n, size_t count) {
  // Example: n = 10 and count = 4 give linspace 0, 3, 6, 9, which are already whole, so the
  // positions are 0, 3, 6, 9.
  std::vector<size_t> out;
  for (double p : numeric::linspace(0.0, static_cast<double>(n) - 1.0, count))
    out.push_back(static_cast<size_t>(p));
  return out;
}

}  // namespace

std::string OutlineInfo::repr() const {
  std::string s = "{'outline_err_before_pct': " + pyfmt::repr(err_before_pct) +
                  ", 'outline_err_after_pct': " + pyfmt::repr(err_after_pct);
  if (turned_deg) s += ", 'turned_deg': " + pyfmt::repr(*turned_deg);
  return s + "}";
}

// Both limits must hold. Example: size 200 and before 10 give limits 7 (70% of before) and 6 (3%
// of size), so best must be below 6 to move the plane.
bool outline_moves_plane(double best, double before, double size) {
  return best < 0.7 * before && best < 0.03 * size;
}

// Seed-outline points become world rays. A candidate plane cuts those rays, the 3D points are
// projected into up to max_frames other frames, and the cost is their mean distance to each
// frame's outline. A grid and Nelder-Mead search over two tilts of n and a depth scale of c picks
// the best candidate. s maps mask pixels to the pixels that K uses, and its inverse maps back.
Refined silhouette_plane(const Recon& r, const std::string& masks, size_t k, const Vec3& c,
                         const Vec3& n, const Scale& s, const std::optional<Focus>& focus,
                         std::ostream& out, int max_frames) {
  // Returned when there is too little outline or too few views to judge; it carries no scores.
  const Refined unchanged{c, n, std::nullopt};
  const Mat3 K = r.intrinsic(k);
  const Mat34 E = r.extrinsic(k);
  const Vec3 cam = camera_centre(E);
  const std::vector<int64_t> frames = r.frames();
  // Guards frames[k]; intrinsic and extrinsic above are read before this check.
  if (k >= frames.size()) throw std::runtime_error("seed position past the archive's frames");

  // 1. The seed outline.
  const cv::Mat seed = read_object(masks, frames[k]);
  const int mask_h = seed.rows, mask_w = seed.cols;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(seed, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  if (contours.empty()) return unchanged;
  // Keeps the longest external contour by point count; ties keep the earlier one.
  size_t longest = 0;
  for (size_t i = 1; i < contours.size(); ++i)
    if (contours[i].size() > contours[longest].size()) longest = i;
  // The mask's border band is where the frame edge cuts the object, not its outline.
  std::vector<cv::Point2d> pts;
  // Drops points within 4 pixels of the mask edge.
  for (const cv::Point& p : contours[longest])
    if (p.x > 3 && p.x < mask_w - 4 && p.y > 3 && p.y < mask_h - 4) pts.emplace_back(p.x, p.y);
  // Fewer than 50 outline points is too little to fit a plane against.
  if (pts.size() < 50) return unchanged;
  // With a focus, only outline points strictly inside its circle are kept, and the 50-point
  // minimum applies again.
  if (focus) {
    std::vector<cv::Point2d> near;
    for (const auto& p : pts) {
      const double dx = p.x - focus->centre.x, dy = p.y - focus->centre.y;
      if (std::sqrt(dx * dx + dy * dy) < focus->radius) near.push_back(p);
    }
    pts.swap(near);
    if (pts.size() < 50) return unchanged;
  }
  {
    std::vector<cv::Point2d> thin;
    // Caps the outline at 400 evenly spread points to bound the cost of each evaluation. Example:
    // 1000 points give linspace steps of about 2.5, so positions 0, 2, 5, 7, ... 999.
    for (size_t p : spread_positions(pts.size(), std::min<size_t>(pts.size(), 400)))
      thin.push_back(pts[p]);
    pts.swap(thin);
  }
  double x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
  for (const auto& p : pts) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  // size is the larger side of the outline's bounding box. Example: a 300 by 120 outline gives
  // size 300 and T = 60, the penalty for a point that cannot be scored.
  const double size = std::max(x1 - x0, y1 - y0);
  const double T = 0.2 * size;
  const Mat3 Kinv = K.inverse();
  const Mat3 Rt = E.leftCols<3>().transpose();
  // Each row is a world direction from the seed camera; the point cam + t * row lies on the
  // pixel's ray.
  Points rays(static_cast<Eigen::Index>(pts.size()), 3);
  for (size_t i = 0; i < pts.size(); ++i)
    rays.row(static_cast<Eigen::Index>(i)) =
        (Rt * (Kinv * Vec3(s[0] * pts[i].x, s[1] * pts[i].y, 1.0))).transpose();

  // 2. The views: distance maps to each other frame's outline band.
  std::vector<size_t> others;
  for (size_t i = 0; i < frames.size(); ++i)
    if (i != k) others.push_back(i);
  std::vector<View> views;
  if (!others.empty()) {
    // A negative max_frames gives no views, which leads to the unchanged return below.
    const size_t want =
        std::min<size_t>(others.size(), static_cast<size_t>(std::max(max_frames, 0)));
    for (size_t p : spread_positions(others.size(), want)) {
      const size_t i = others[p];
      std::string path;
      const cv::Mat obj = read_object(masks, frames[i], &path);
      // Every view is tested against the seed mask's size.
      if (obj.size() != seed.size())
        throw std::runtime_error("mask " + path + " is " + std::to_string(obj.cols) + "x" +
                                 std::to_string(obj.rows) + ", unlike the seed frame's " +
                                 std::to_string(mask_w) + "x" + std::to_string(mask_h));
      // Frames whose object covers fewer than 100 pixels are skipped and do not count toward the
      // three views needed.
      if (cv::countNonZero(obj) < 100) continue;
      cv::Mat edge, dt;
      // The 3x3 gradient marks a thin band on both sides of the object's border. Inverting it
      // makes that band zero, so the distance transform measures distance to the outline.
      cv::morphologyEx(obj, edge, cv::MORPH_GRADIENT, cv::Mat::ones(3, 3, CV_8U));
      cv::Mat inv = 1 - edge;
      cv::distanceTransform(inv, dt, cv::DIST_L2, 3);
      cv::min(dt, static_cast<float>(T), dt);
      views.push_back({i, dt});
    }
  }
  // At least three scored views are needed, or the seed plane stands.
  if (views.size() < 3) return unchanged;
  std::vector<Mat3> vK;
  std::vector<Mat34> vE;
  for (const View& v : views) {
    vK.push_back(r.intrinsic(v.i));
    vE.push_back(r.extrinsic(v.i));
  }

  // 3. The mismatch of a candidate plane, in source pixels.
  const Eigen::Index np = rays.rows();
  // The plane through centre with normal nn is cut at t = ((centre - cam) · nn) / (ray · nn). A
  // denominator smaller than 1e-9 in magnitude is replaced by +1e-9. The result is the mean over
  // views of each view's mean per-point distance.
  auto outline_mismatch = [&](const Vec3& centre, const Vec3& nn) {
    const double num = (centre - cam).dot(nn);
    std::vector<double> t(static_cast<size_t>(np));
    for (Eigen::Index i = 0; i < np; ++i) {
      const double den = rays(i, 0) * nn(0) + rays(i, 1) * nn(1) + rays(i, 2) * nn(2);
      t[static_cast<size_t>(i)] = num / (std::fabs(den) < 1e-09 ? 1e-09 : den);
    }
    // If the median t is not positive, most rays meet the plane behind the seed camera, so the
    // candidate gets the full penalty T.
    if (numeric::median(t) <= 0) return T;  // behind the seed camera for most rays
    Points X(np, 3);
    for (Eigen::Index i = 0; i < np; ++i)
      X.row(i) = cam.transpose() + t[static_cast<size_t>(i)] * rays.row(i);
    std::vector<double> errs;
    std::vector<double> e(static_cast<size_t>(np));
    for (size_t v = 0; v < views.size(); ++v) {
      const Projection p = transform_points(X, vK[v], vE[v]);
      for (Eigen::Index i = 0; i < np; ++i) {
        const double qx = p.px(i, 0) / s[0], qy = p.px(i, 1) / s[1];
        // Points behind a view's camera or outside the mask cost T; the int casts below truncate
        // to the pixel holding the point.
        const bool ok = p.z(i) > 0 && qx >= 0 && qx < mask_w - 1 && qy >= 0 && qy < mask_h - 1;
        e[static_cast<size_t>(i)] =
            ok ? views[v].dt.at<float>(static_cast<int>(qy), static_cast<int>(qx)) : T;
      }
      errs.push_back(numeric::mean(e));
    }
    return numeric::mean(errs);
  };

  // 4. Search parameters: two tilts of the normal and the distance along the ray.
  const Vec3 a = std::fabs(n(0)) < 0.9 ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
  const Vec3 u = n.cross(a).normalized();
  const Vec3 v = n.cross(u);
  // x[0] and x[1] tilt the normal by tan of an angle along u and v. x[2] scales the centre's
  // distance from the camera by exp(x[2]); for example, 0.3 moves it about 1.35 times as far.
  auto unpack = [&](std::span<const double> x) {
    Vec3 nn = n + std::tan(x[0]) * u + std::tan(x[1]) * v;
    nn /= nn.norm();
    const Vec3 centre = cam + std::exp(x[2]) * (c - cam);
    return std::pair<Vec3, Vec3>(centre, nn);
  };
  auto f = [&](std::span<const double> x) {
    // Outside tilts of 1.3 rad or a depth scale beyond e to the power plus or minus 1, the
    // candidate costs T, which keeps Nelder-Mead inside that box.
    if (!(std::fabs(x[0]) < 1.3 && std::fabs(x[1]) < 1.3 && std::fabs(x[2]) < 1.0)) return T;
    const auto [centre, nn] = unpack(x);
    return outline_mismatch(centre, nn);
  };

  // 5. Coarse grid, then Nelder-Mead from the origin and the three best cells.
  const double zero[3] = {0, 0, 0};
  // x = 0 gives the given plane itself, because the centre is then cam + (c - cam) = c.
  const double err_before = f(zero);
  struct Cell {
    double val;
    std::array<double, 3> x;
  };
  std::vector<Cell> grid;
  // There are 13 by 13 by 3 = 507 cells, with tilts from -60 to 60 degrees in 10 degree steps and
  // depth scales exp(-0.3), 1 and exp(0.3).
  for (int i0 = -6; i0 <= 6; ++i0)
    for (int i1 = -6; i1 <= 6; ++i1)
      for (double x2 : {-0.3, 0.0, 0.3}) {
        const std::array<double, 3> x{i0 * 10.0 * (kPi / 180.0), i1 * 10.0 * (kPi / 180.0), x2};
        grid.push_back({f(x), x});
      }
  // Ties in value are broken by comparing x, so the chosen starts do not depend on evaluation
  // order.
  std::stable_sort(grid.begin(), grid.end(), [](const Cell& p, const Cell& q) {
    if (p.val != q.val) return p.val < q.val;
    return p.x < q.x;
  });
  // Four starts: the given plane and the three best grid cells.
  std::vector<std::vector<double>> starts = {{0, 0, 0}};
  for (size_t i = 0; i < 3 && i < grid.size(); ++i)
    starts.push_back({grid[i].x[0], grid[i].x[1], grid[i].x[2]});
  numeric::NelderMeadOptions opt;
  opt.xatol = 0.001;
  opt.fatol = 1e-05;
  opt.maxiter = 400;
  double best_val = 0;
  std::vector<double> best_x;
  for (const auto& x0v : starts) {
    const numeric::NelderMeadResult res = numeric::nelder_mead(f, x0v, opt);
    // The first start's result is always taken; later ones replace it only when strictly lower.
    if (best_x.empty() || res.fun < best_val) {
      best_val = res.fun;
      best_x = res.x;
    }
  }

  // 6. Decision: only a clearly better outline moves the plane.
  OutlineInfo info;
  // Scores are given as percentages of the outline size. Example: before 9 with size 300 gives
  // 3.0.
  info.err_before_pct = pyfmt::round(100.0 * err_before / size, 2);
  info.err_after_pct = pyfmt::round(100.0 * best_val / size, 2);
  if (outline_moves_plane(best_val, err_before, size)) {
    const auto [centre, nn] = unpack(best_x);
    // fabs lets a flipped normal count as a small turn, and min keeps acos in its domain.
    const double dot = std::min(1.0, std::fabs(nn.dot(n)));
    info.turned_deg = pyfmt::round(std::acos(dot) * (180.0 / kPi), 1);
    out << "plane refined from the object's outline: " << info.repr() << "\n" << std::flush;
    return {centre, nn, info};
  }
  out << "plane kept (outline does not support a better one): " << info.repr() << "\n"
      << std::flush;
  // When kept, the scores are still returned so the caller can report them.
  return {c, n, info};
}

}  // namespace lv::badgeset
