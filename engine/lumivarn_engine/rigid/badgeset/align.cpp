// Turning the logo's width axis: onto a straight edge of the object, or along
// a vehicle's length measured from the reconstruction.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/quality/vehicle/vehicle.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::badgeset {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reads the dot product as the cosine, so the result is the angle only for unit vectors. The clamp
// stops rounding just past ±1 from turning acos into NaN.
double degrees_between(const Vec3& a, const Vec3& b) {
  return std::acos(std::clamp(a.dot(b), -1.0, 1.0)) * (180.0 / kPi);
}

// The case's "auto" record, or an empty one when absent or false.
const pyjson::Value* auto_record(const pyjson::Value& kase) {
  const pyjson::Value* a = kase.find("auto");
  // A missing or falsy "auto" gives nullptr. A truthy value that is not an object throws instead
  // of being ignored.
  if (!a || !records::pyconv::truthy(*a)) return nullptr;
  if (!a->is_object()) throw std::runtime_error("case auto must be an object");
  return a;
}

}  // namespace

Vec3 align_to_edge(const pyjson::Value& kase, const std::string& masks, const Scale& s,
                   const Context& ctx, const Vec3& width_axis, std::ostream& out, double max_deg) {
  // The mask is read from the seed frame, so the segments found below are in mask (source) pixels.
  const std::string path = masks + "/" + names::frame(seed_frame_number(kase), "png");
  const cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (m.empty()) throw std::runtime_error("cannot read mask " + path);
  cv::Mat obj;
  cv::compare(m, 127, obj, cv::CMP_GT);  // 255 on the object
  std::vector<cv::Point> on;
  cv::findNonZero(obj, on);
  // A mask with fewer than 100 object pixels returns the axis unchanged and prints nothing.
  if (on.size() < 100) return width_axis;
  const cv::Rect box = cv::boundingRect(on);
  // Larger box side minus one. For example, a 401 x 201 box gives 400, so Hough needs segments at
  // least 100 long and bridges gaps up to 15.
  const int size = std::max(box.width - 1, box.height - 1);
  cv::Mat edges;
  // The input is 0/255, so any threshold pair below 255 finds only the mask's boundary.
  cv::Canny(obj, edges, 50, 150);
  std::vector<cv::Vec4i> lines;
  // Uses 1-pixel distance and half-degree angle steps, with 40 votes needed.
  cv::HoughLinesP(edges, lines, 1, kPi / 360, 40, static_cast<int>(0.25 * size),
                  static_cast<int>(0.03 * size) + 3);
  return align_to_segments(lines, s, ctx, width_axis, out, max_deg);
}

// Each candidate is measured by its segment's length in mask pixels, not in 3D. Because of the
// strict comparison, an equally long later segment never displaces an earlier winner.
Vec3 align_to_segments(const std::vector<cv::Vec4i>& lines, const Scale& s, const Context& ctx,
                       const Vec3& width_axis, std::ostream& out, double max_deg) {
  std::optional<Vec3> best_dir;
  double best_len = 0.0, best_ang = 0.0;
  for (const cv::Vec4i& l : lines) {
    // s converts mask (source) pixels into the working pixels that the seed camera uses.
    const Vec3 a = ctx.lift_to_plane(l[0] * s[0], l[1] * s[1]);
    const Vec3 b = ctx.lift_to_plane(l[2] * s[0], l[3] * s[1]);
    Vec3 d = b - a;
    // Drops any part along the normal, so d lies in the plane.
    d = d - d.dot(ctx.n) * ctx.n;
    const double L = d.norm();
    if (!std::isfinite(L) || L < 1e-9) continue;  // a ray parallel to the plane
    d /= L;
    // Each segment offers its own direction and the in-plane perpendicular. Both carry the same
    // length, so the perpendicular wins only when d itself failed the angle test.
    for (Vec3 c : {d, Vec3(ctx.n.cross(d))}) {
      // Flipping into width_axis's half keeps every angle at or below 90 degrees.
      if (c.dot(width_axis) < 0) c = -c;
      const double ang = degrees_between(c, width_axis);
      const double seg =
          std::hypot(static_cast<double>(l[2] - l[0]), static_cast<double>(l[3] - l[1]));
      if (ang < max_deg && seg > best_len) {
        best_dir = c;
        best_len = seg;
        best_ang = ang;
      }
    }
  }
  // A turn under 1 degree, or no segment within max_deg, keeps the axis and prints nothing.
  if (!best_dir || best_ang < 1.0) return width_axis;
  out << "logo axis aligned with the object's edge: turned " << pyfmt::format_fixed(best_ang, 1)
      << " deg\n"
      << std::flush;
  return *best_dir;
}

bool is_vehicle(const pyjson::Value& kase) {
  const pyjson::Value* a = auto_record(kase);
  const pyjson::Value* obj = a ? a->find("object") : nullptr;
  // A falsy or missing auto.object falls back to the case's own "object".
  if (!obj || !records::pyconv::truthy(*obj)) obj = kase.find("object");
  if (!obj || !records::pyconv::truthy(*obj)) return false;
  return vehicle::names_vehicle(records::pyconv::str(*obj));
}

std::optional<Vec3> length_axis(const Recon& r, const std::string& masks, int step) {
  if (step < 1) throw std::invalid_argument("length_axis: step must be positive");
  const auto [W, H] = r.size();
  const std::vector<int64_t> frames = r.frames();
  std::vector<double> px, py, pz;  // the stacked points, one coordinate each
  bool any_mask = false;
  const cv::Mat kernel = cv::Mat::ones(5, 5, CV_8U);
  // Every stacked point comes from a back-projection through its own frame's camera, so all points
  // share one world frame.
  for (size_t i = 0; i < frames.size(); ++i) {
    const cv::Mat D = r.depth(i);  // fetched before the mask, as every frame needs one
    const cv::Mat m =
        cv::imread(masks + "/" + names::frame(frames[i], "png"), cv::IMREAD_GRAYSCALE);
    if (m.empty()) continue;
    any_mask = true;
    // Larger depth maps are accepted; only their top-left W x H part is read.
    if (D.rows < H || D.cols < W)
      throw std::runtime_error("archive depth entry " + std::to_string(i) + " is smaller than " +
                               std::to_string(W) + "x" + std::to_string(H));
    cv::Mat small, obj, core;
    // Nearest-neighbour resizing keeps the mask binary at working size.
    cv::resize(m, small, cv::Size(static_cast<int>(W), static_cast<int>(H)), 0, 0,
               cv::INTER_NEAREST);
    cv::compare(small, 127, obj, cv::CMP_GT);
    // The 5x5 erosion removes a two-pixel rim of the object before sampling.
    cv::erode(obj, core, kernel);
    std::vector<double> u, v, z;
    for (int y = 0; y < H; y += step)
      for (int x = 0; x < W; x += step)
        if (core.at<uint8_t>(y, x)) {
          // Samples are taken at pixel centres on a grid of every step-th pixel.
          u.push_back(x + 0.5);
          v.push_back(y + 0.5);
          // map_entry always returns CV_64F, so at<double> matches.
          z.push_back(D.at<double>(y, x));
        }
    if (u.empty()) continue;
    const Points P = back_project(u, v, z, r.intrinsic(i), r.extrinsic(i));
    for (Eigen::Index k = 0; k < P.rows(); ++k) {
      px.push_back(P(k, 0));
      py.push_back(P(k, 1));
      pz.push_back(P(k, 2));
    }
  }
  if (!any_mask || px.empty()) return std::nullopt;
  // Outliers: points beyond 3 median distances from the median point.
  const double c[3] = {numeric::median(px), numeric::median(py), numeric::median(pz)};
  std::vector<double> dist(px.size());
  for (size_t i = 0; i < px.size(); ++i) {
    const double dx = px[i] - c[0], dy = py[i] - c[1], dz = pz[i] - c[2];
    dist[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  // If more than half the points sit on the median point, the median distance is 0. Then nothing
  // passes the strict test and the result is nullopt.
  const double cut = 3 * numeric::median(dist);
  std::vector<size_t> keep;
  for (size_t i = 0; i < dist.size(); ++i)
    if (dist[i] < cut) keep.push_back(i);
  if (keep.size() < 2) return std::nullopt;  // no second singular value to compare
  Vec3 mean = Vec3::Zero();
  for (size_t i : keep) mean += Vec3(px[i], py[i], pz[i]);
  mean /= static_cast<double>(keep.size());
  Eigen::MatrixXd A(static_cast<Eigen::Index>(keep.size()), 3);
  for (size_t j = 0; j < keep.size(); ++j)
    A.row(static_cast<Eigen::Index>(j)) =
        (Vec3(px[keep[j]], py[keep[j]], pz[keep[j]]) - mean).transpose();
  const numeric::Svd svd = numeric::svd_thin(A);
  // The cloud must be elongated. For example, singular values 10 and 6 pass because 6 < 7, while
  // 10 and 8 give nullopt. A NaN also fails the negated test.
  if (svd.s.size() < 2 || !(svd.s(1) < 0.7 * svd.s(0))) return std::nullopt;
  // The sign is arbitrary; align_to_axis flips it towards u.
  return Vec3(svd.vt.row(0).transpose());
}

// Uses length_axis's default sampling step of 3.
Vec3 align_to_length(const Recon& r, const std::string& masks, const Vec3& n, const Vec3& u,
                     std::ostream& out, double max_deg) {
  return align_to_axis(length_axis(r, masks), n, u, out, max_deg);
}

Vec3 align_to_axis(const std::optional<Vec3>& L, const Vec3& n, const Vec3& u, std::ostream& out,
                   double max_deg) {
  if (!L) return u;
  // For unit L and n, len is the sine of their angle. For example, 60 degrees gives 0.87 and is
  // kept.
  Vec3 h = *L - L->dot(n) * n;
  const double len = h.norm();
  if (len < 0.5) return u;  // within 30 degrees of the normal
  h /= len;
  if (h.dot(u) < 0) h = -h;
  const double turn = degrees_between(h, u);
  // A turn beyond max_deg keeps u silently.
  if (turn > max_deg) return u;
  out << "logo aligned with the car's length: turned " << pyfmt::format_fixed(turn, 1) << " deg\n";
  return h;
}

}  // namespace lv::badgeset
