// Camera geometry, the robust plane fit and the run's context record.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/numeric.hpp"

namespace lv::badgeset {

// Inverts the world-to-camera map E = [R | t]. Each pixel (u, v) with depth z becomes the camera
// point K^-1 [u v 1] z, then the world point R^T (cam - t). Rows come out in input order, and
// unequal lengths throw.
Points back_project(std::span<const double> u, std::span<const double> v, std::span<const double> z,
                    const Mat3& K, const Mat34& E) {
  if (u.size() != v.size() || u.size() != z.size())
    throw std::invalid_argument("back_project: u, v and z differ in length");
  const Mat3 Kinv = K.inverse();
  const Mat3 Rt = E.leftCols<3>().transpose();
  const Vec3 t = E.col(3);
  Points out(static_cast<Eigen::Index>(u.size()), 3);
  for (size_t i = 0; i < u.size(); ++i) {
    const Vec3 cam = Kinv * Vec3(u[i], v[i], 1.0) * z[i];
    out.row(static_cast<Eigen::Index>(i)) = (Rt * (cam - t)).transpose();
  }
  return out;
}

// Maps each world row to camera space as R X + t and divides K times that by its third component.
// The camera depth is kept alongside; a point with zero homogeneous depth gives non-finite pixels,
// which mask_coverage rejects.
Projection transform_points(const Points& X, const Mat3& K, const Mat34& E) {
  Projection p;
  const Eigen::Index n = X.rows();
  p.px.resize(n, 2);
  p.z.resize(n);
  const Mat3 R = E.leftCols<3>();
  const Vec3 t = E.col(3);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Vec3 cam = R * X.row(i).transpose() + t;
    const Vec3 h = K * cam;
    p.px(i, 0) = h(0) / h(2);
    p.px(i, 1) = h(1) / h(2);
    p.z(i) = cam(2);
  }
  return p;
}

// The camera centre -R^T t, the world point that E maps to the camera origin.
Vec3 camera_centre(const Mat34& E) {
  return -E.leftCols<3>().transpose() * E.col(3);
}

// One generator seeded with 0, made on first use and shared by every ransac_plane call without its
// own rng. Results therefore repeat for the same sequence of calls in a process.
nprandom::Generator& module_generator() {
  static nprandom::Generator g = nprandom::default_rng(0);
  return g;
}

namespace {

std::mutex& module_generator_mutex() {
  static std::mutex m;
  return m;
}

// Each iteration samples 3 rows, takes their normal by cross product, and counts points closer to
// that plane than threshold. The best count is kept, and the fit is refined on its inliers.
std::optional<Plane> ransac(const Points& P, int iters, double threshold,
                            nprandom::Generator& rng) {
  const Eigen::Index N = P.rows();
  if (N < 3) throw std::invalid_argument("ransac_plane: at least 3 points are needed");
  const size_t n = static_cast<size_t>(N);
  // Column-wise copies: the medians and the distance loop read them.
  std::vector<double> col[3];
  for (int a = 0; a < 3; ++a) {
    col[a].resize(n);
    for (size_t i = 0; i < n; ++i) col[a][i] = P(static_cast<Eigen::Index>(i), a);
  }
  // A zero threshold means automatic: 2% of the median distance from the per-axis median point.
  // For example, a median distance of 0.5 gives 0.01.
  if (threshold == 0.0) {
    double m[3];
    for (int a = 0; a < 3; ++a) m[a] = numeric::median(col[a]);
    std::vector<double> dist(n);
    for (size_t i = 0; i < n; ++i) {
      const double dx = col[0][i] - m[0], dy = col[1][i] - m[1], dz = col[2][i] - m[2];
      dist[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    threshold = 0.02 * numeric::median(dist);
  }
  std::vector<uint8_t> mask(n), best;
  size_t best_count = 0;
  bool have_best = false;
  for (int it = 0; it < iters; ++it) {
    const std::vector<int64_t> idx = rng.choice(N, 3);
    const Vec3 s0 = P.row(idx[0]).transpose(), s1 = P.row(idx[1]).transpose(),
               s2 = P.row(idx[2]).transpose();
    const Vec3 a = s1 - s0, b = s2 - s0;
    Vec3 nr(a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0));
    const double len = std::sqrt(nr(0) * nr(0) + nr(1) * nr(1) + nr(2) * nr(2));
    // Near-collinear samples give no usable normal; the iteration is skipped but still counts
    // toward iters.
    if (len < 1e-12) continue;
    nr /= len;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      const double d =
          (col[0][i] - s0(0)) * nr(0) + (col[1][i] - s0(1)) * nr(1) + (col[2][i] - s0(2)) * nr(2);
      const uint8_t in = std::fabs(d) < threshold;
      mask[i] = in;
      count += in;
    }
    // The strict comparison keeps the earliest of tied samples. The first usable sample always
    // becomes best, even with a count of 0.
    if (!have_best || count > best_count) {
      best.swap(mask);
      // After the swap, mask holds the old best, which is empty the first time, so it must be
      // resized before the next iteration writes into it.
      mask.resize(n);
      best_count = count;
      have_best = true;
    }
  }
  // Empty when every sample was degenerate or no point fell within the threshold.
  if (!have_best || best_count == 0) return std::nullopt;
  // Refit: the inliers' mean (a row-by-row sum, as NumPy reduces axis 0) and
  // the right singular vector of the smallest singular value.
  Eigen::MatrixXd in(static_cast<Eigen::Index>(best_count), 3);
  Vec3 sum = Vec3::Zero();
  Eigen::Index r = 0;
  for (size_t i = 0; i < n; ++i)
    if (best[i]) {
      for (int a = 0; a < 3; ++a) {
        in(r, a) = col[a][i];
        sum(a) += col[a][i];
      }
      ++r;
    }
  Plane pl;
  pl.c = sum / static_cast<double>(best_count);
  for (Eigen::Index i = 0; i < in.rows(); ++i) in.row(i) -= pl.c.transpose();
  const numeric::Svd svd = numeric::svd_thin(in);
  pl.n = svd.vt.row(svd.vt.rows() - 1).transpose();
  // For example, 150 inliers out of 200 points give 0.75.
  pl.inlier_frac = static_cast<double>(best_count) / static_cast<double>(n);
  return pl;
}

}  // namespace

// A caller's rng is used without locking. Otherwise the shared generator is locked for the whole
// fit, so concurrent calls draw from it one at a time.
std::optional<Plane> ransac_plane(const Points& points, int iters, double threshold,
                                  nprandom::Generator* rng) {
  if (rng) return ransac(points, iters, threshold, *rng);
  std::lock_guard<std::mutex> lock(module_generator_mutex());
  return ransac(points, iters, threshold, module_generator());
}

namespace {

// The world direction of the seed camera's ray through a working pixel.
Vec3 seed_ray(const Context& ctx, double x, double y) {
  return ctx.E.leftCols<3>().transpose() * (ctx.K.inverse() * Vec3(x, y, 1.0));
}

}  // namespace

// Distance along the seed ray d to the plane through c with normal n: t = (c - C)·n / (d·n). A
// negative t lies behind the camera, and a ray parallel to the plane divides by zero.
double Context::ray_param(double x, double y) const {
  return (c - cam_centre).dot(n) / seed_ray(*this, x, y).dot(n);
}

// The point C + t d, using the same t as ray_param.
Vec3 Context::lift_to_plane(double x, double y) const {
  const Vec3 d = seed_ray(*this, x, y);
  return cam_centre + (c - cam_centre).dot(n) / d.dot(n) * d;
}

// Keeps pixels whose confidence reaches cut, comparing in float when conf_f32 is set. If fewer
// than half pass, all pixels are returned; for example, 40 confident out of 100 returns all 100.
std::vector<cv::Point> confident_part(const std::vector<cv::Point>& px,
                                      const std::vector<double>& conf, double cut, bool conf_f32) {
  if (conf.size() != px.size())
    throw std::invalid_argument("confident_part: one confidence per pixel is needed");
  std::vector<cv::Point> confident;
  for (size_t i = 0; i < px.size(); ++i)
    if (conf_f32 ? static_cast<float>(conf[i]) >= static_cast<float>(cut) : conf[i] >= cut)
      confident.push_back(px[i]);
  if (static_cast<double>(confident.size()) >= 0.5 * static_cast<double>(px.size()))
    return confident;
  return px;
}

std::vector<cv::Point> depth_samples(const cv::Mat& surface_core, const cv::Mat& object_mask,
                                     const cv::Mat& conf, bool conf_f32) {
  if (surface_core.size() != object_mask.size() || surface_core.size() != conf.size() ||
      surface_core.type() != CV_8U || object_mask.type() != CV_8U || conf.type() != CV_64F)
    throw std::invalid_argument("depth_samples: masks and confidence differ in size or type");
  // Support is the surface core inside the object. Below 30 pixels it falls back to the core
  // alone, and below 30 again no samples are returned.
  cv::Mat support = surface_core & object_mask;
  if (cv::countNonZero(support) < 30) support = surface_core.clone();
  if (cv::countNonZero(support) < 30) return {};
  std::vector<cv::Point> px;
  cv::findNonZero(support, px);  // row-major order
  std::vector<double> c;
  c.reserve(px.size());
  for (const auto& p : px) c.push_back(conf.at<double>(p));
  // float32 confidences are compared with the cut in float32, as NumPy does.
  double cut;
  if (conf_f32) {
    std::vector<float> cf(c.begin(), c.end());
    // The cut is the 30th percentile of the support's confidences, so roughly the upper 70% pass,
    // and confident_part keeps them.
    cut = numeric::percentile(std::span<const float>(cf), 30.0);
  } else {
    cut = numeric::percentile(std::span<const double>(c), 30.0);
  }
  return confident_part(px, c, cut, conf_f32);
}

// Projects the four corners into the seed camera and divides by scale to reach the mask's pixel
// grid. It fills the quad with 1 and returns the share of filled pixels that are also set in
// seed_mask.
double Context::mask_coverage(const Corners& candidate) const {
  const Projection p = transform_points(Points(candidate), K, E);
  std::vector<cv::Point> poly(4);
  for (int i = 0; i < 4; ++i) {
    const double x = p.px(i, 0) / scale[0], y = p.px(i, 1) / scale[1];
    // A non-finite corner, such as one at zero depth, counts as no coverage.
    if (!std::isfinite(x) || !std::isfinite(y)) return 0.0;
    // Far-off corners are held where the fill's integer arithmetic is safe.
    constexpr double kFar = 1 << 28;
    poly[static_cast<size_t>(i)] =
        cv::Point(static_cast<int>(std::nearbyint(std::clamp(x, -kFar, kFar))),
                  static_cast<int>(std::nearbyint(std::clamp(y, -kFar, kFar))));
  }
  cv::Mat fill = cv::Mat::zeros(seed_mask.size(), CV_8U);
  cv::fillConvexPoly(fill, poly, cv::Scalar(1));
  const int tot = cv::countNonZero(fill);
  // A quad falling wholly outside the mask's frame fills nothing and returns 0 instead of dividing
  // by zero.
  if (tot == 0) return 0.0;
  cv::Mat both;
  cv::bitwise_and(fill, seed_mask, both);
  return static_cast<double>(cv::countNonZero(both)) / tot;
}

}  // namespace lv::badgeset
