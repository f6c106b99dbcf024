// The placement command: inputs, the seed frame's masks, then plane, logo
// corners, staying on the object, clean cap, projection, previews and the
// tracks file, in this order.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "engine/picture/homography.hpp"
#include "support/cli.hpp"
#include "support/fileio.hpp"
#include "support/numeric.hpp"
#include "support/picture_file.hpp"
#include "support/pyfmt.hpp"

namespace lv::badgeset {

namespace fs = std::filesystem;
using records::pyconv::truthy;

// Accepts a JSON integer, or a float that holds a whole number. For example, 12.0 gives 12, while
// 12.5, NaN, a string or a missing key throws. The 9e15 bound keeps the value below 2^53, where
// every whole double is exact, and well inside int64_t.
int64_t seed_frame_number(const pyjson::Value& kase) {
  const pyjson::Value* f = kase.find("seed_frame");
  if (!f) throw std::runtime_error("case has no seed_frame");
  if (f->is_int()) return f->as_int();
  if (f->is_float() && std::isfinite(f->as_double()) &&
      f->as_double() == std::floor(f->as_double()) && std::fabs(f->as_double()) < 9e15)
    return static_cast<int64_t>(f->as_double());
  throw std::runtime_error("case seed_frame " + records::pyconv::str(*f) +
                           " is not a frame number");
}

namespace {

struct Args {
  std::string recon, kase, frames, masks, logo, out;
};

// Points of a case quad as an n x 2 array (at least one point).
std::vector<cv::Point2d> quad_points(const pyjson::Value& v, const std::string& what) {
  // The array is flat and row-major, so for an n x 2 shape point i sits at data[2i] and
  // data[2i+1]. An empty list or rows that are not pairs are refused below.
  const records::pyconv::FloatArray a = records::pyconv::to_float_array(v, what);
  if (a.shape.size() != 2 || a.shape[1] != 2 || a.shape[0] == 0)
    throw std::runtime_error(what + " must be a list of [x, y] points");
  std::vector<cv::Point2d> out;
  for (size_t i = 0; i < a.shape[0]; ++i) out.emplace_back(a.data[2 * i], a.data[2 * i + 1]);
  return out;
}

cv::Point round_point(double x, double y) {
  // Held where the fill's integer arithmetic is safe; ties go to even.
  constexpr double kFar = 1 << 28;
  // Non-finite points are refused before the clamp, since std::clamp would pass a NaN through
  // unchanged. The clamp to 2^28 keeps any huge finite value well inside int.
  if (!std::isfinite(x) || !std::isfinite(y))
    throw std::runtime_error("a quad point is not finite");
  return {static_cast<int>(std::nearbyint(std::clamp(x, -kFar, kFar))),
          static_cast<int>(std::nearbyint(std::clamp(y, -kFar, kFar)))};
}

// The logo as stored, at 8 bits a channel: a 16-bit picture scaled by 1/257,
// as the other logo readers take it.
cv::Mat read_logo(const std::string& path) {
  cv::Mat logo = picture_file::read(path, cv::IMREAD_UNCHANGED);
  // Dividing by 257 maps 65535 to 255 exactly, so full scale stays full scale; convertTo rounds
  // and saturates.
  if (logo.depth() == CV_16U) logo.convertTo(logo, CV_8U, 1.0 / 257.0);
  return logo;
}

cv::Mat read_grey(const std::string& path, const char* what) {
  cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
  // cv::imread returns an empty Mat on any failure, which becomes an error naming the path.
  if (m.empty()) throw std::runtime_error(std::string("cannot read ") + what + " " + path);
  return m;
}

cv::Mat ones_where(const cv::Mat& m, int above) {
  cv::Mat b;
  // compare writes 255 where m > above and 0 elsewhere. Dividing by 255 gives a 0/1 mask, so with
  // above 127 a pixel of 128 becomes 1 and one of 127 becomes 0.
  cv::compare(m, above, b, cv::CMP_GT);
  return b / 255;
}

Corners scaled(const Corners& c, const Eigen::RowVector3d& centre, double f) {
  Corners out;
  // Each corner moves toward the centre (f < 1) or away from it (f > 1). f = 1 returns the corners
  // unchanged and f = 0 collapses all four onto the centre.
  for (int i = 0; i < 4; ++i) out.row(i) = centre + (c.row(i) - centre) * f;
  return out;
}

Eigen::RowVector3d row_mean(const Corners& c) {
  // The mean of the four corners, summed strictly left to right.
  return (((c.row(0) + c.row(1)) + c.row(2)) + c.row(3)) / 4.0;
}

// The plane, the samples that carried it and the line the fallback prints.
struct PlaneFit {
  Vec3 c, n;
  double inlier_frac = 0.0;
  // The number of depth pixels handed to the fit; together with inlier_frac it is 0 when the
  // camera-facing fallback was used.
  size_t support_px = 0;
};

}  // namespace

// Shrinks the footprint about its corner mean by factors of 0.9 until at least 95% of it lies on
// the seed mask, or until the factor is no longer above 0.35. The factors run 1.0, 0.9, 0.81, …
// and stop at 0.9^10 ≈ 0.349 at most. A coverage of 0.9475 takes one step, to 0.9.
double cover_shrink(const Context& ctx, const Corners& corners) {
  const Eigen::RowVector3d centre = row_mean(corners);
  double shrink = 1.0;
  while (ctx.mask_coverage(scaled(corners, centre, shrink)) < 0.95 && shrink > 0.35) shrink *= 0.9;
  return shrink;
}

namespace {

// Holds the state of one placement. Each step reads fields filled by the steps before it, so the
// members are valid only in the order go() calls them.
class Run {
 public:
  Run(Args a, std::ostream& out, std::ostream& err, const Options& opt)
      : a_(std::move(a)), out_(out), err_(err), opt_(opt) {}

  // The order is required: seed_masks needs the scale and quad from read_inputs; the plane fit
  // needs those masks and the depth; logo_corners lifts onto that plane and sets ctx_.seed_mask,
  // which stay_on_object and clean_cap then read.
  void go() {
    read_inputs();
    seed_masks();
    const PlaneFit p = plane_from_depth();
    ctx_.c = p.c;
    ctx_.n = p.n;
    logo_corners();
    stay_on_object();
    clean_cap();
    every_frame(p);
  }

 private:
  void read_inputs() {
    // An --out that is the frames folder would have previews replace the frames.
    std::error_code ec;
    // With an error_code, both calls return false on failure instead of throwing. An --out that
    // does not exist yet cannot be the frames folder and skips the check.
    if (fs::exists(a_.out, ec) && fs::equivalent(a_.out, a_.frames, ec))
      throw std::runtime_error("--out " + a_.out +
                               " is the --frames folder: previews would replace the frames");
    // Recon is built from the loaded archive, so it lives in an optional and is constructed here.
    recon_.emplace(npz::load_npz(a_.recon));
    kase_ = pyjson::load_file(a_.kase);
    if (!kase_.is_object()) throw std::runtime_error("case " + a_.kase + " is not a JSON object");
    // The folder is created only after the archive and case have loaded and the case is an object,
    // so bad inputs leave no folder behind.
    fs::create_directories(a_.out);
    const auto [w, h] = recon_->size();
    W_ = static_cast<int>(w);
    H_ = static_cast<int>(h);
    const std::vector<int64_t> src = src_size(recon_->archive());
    if (src.size() != 2)
      throw std::runtime_error("src_size must hold 2 values, not " + std::to_string(src.size()));
    // Accepts 1 to 65536 on each side.
    if (src[0] <= 0 || src[1] <= 0 || src[0] > 1 << 16 || src[1] > 1 << 16)
      throw std::runtime_error("source size " + std::to_string(src[0]) + "x" +
                               std::to_string(src[1]) + " is not a picture size");
    src_w_ = static_cast<int>(src[0]);
    src_h_ = static_cast<int>(src[1]);
    // Maps source pixels to the working (depth-map) resolution. For example, a 480x270 depth map
    // from a 1920x1080 source gives 0.25 on both axes.
    ctx_.scale = {static_cast<double>(W_) / src_w_, static_cast<double>(H_) / src_h_};
    frames_ = recon_->frames();
    seed_ = seed_frame_number(kase_);
    const auto it = std::find(frames_.begin(), frames_.end(), seed_);
    if (it == frames_.end())
      throw std::runtime_error("seed_frame " + std::to_string(seed_) +
                               " is not among the archive's frames");
    // An index into the archive's per-frame arrays, not a frame number. For example, frames {10,
    // 20, 30} with seed 20 give k_ = 1.
    k_ = static_cast<size_t>(it - frames_.begin());
    ctx_.K = recon_->intrinsic(k_);
    ctx_.E = recon_->extrinsic(k_);
    ctx_.cam_centre = camera_centre(ctx_.E);
    depth_ = recon_->depth(k_);
    conf_ = recon_->depth_conf(k_);
    // Depth and confidence are indexed at the same working-pixel coordinates as the masks built
    // below, so all must share the W_ x H_ size.
    if (depth_.size() != cv::Size(W_, H_) || conf_.size() != cv::Size(W_, H_))
      throw std::runtime_error("archive depth and depth_conf must be " + std::to_string(W_) + "x" +
                               std::to_string(H_) + " maps");
    const pyjson::Value* lq = kase_.find("logo_quad");
    if (!lq) throw std::runtime_error("case has no logo_quad");
    logo_quad_ = quad_points(*lq, "logo_quad");
    // quad_points only guarantees at least one point; the logo quad needs exactly four.
    if (logo_quad_.size() != 4) throw std::runtime_error("logo_quad must hold 4 points");
  }

  void seed_masks() {
    std::vector<cv::Point2d> sq;
    const pyjson::Value* s = kase_.find("surface_quad");
    // A missing, null or falsy surface_quad falls back to the logo quad expanded 1.8 times about
    // its centre.
    if (s && truthy(*s)) {
      sq = quad_points(*s, "surface_quad");
    } else {
      std::vector<std::vector<double>> q;
      for (const auto& p : logo_quad_) q.push_back({p.x, p.y});
      for (const auto& p : expand(q, 1.8)) sq.emplace_back(p[0], p[1]);
    }
    std::vector<cv::Point> poly;
    // Quad points are given in source pixels and are scaled to working pixels before the fill.
    for (const auto& p : sq) poly.push_back(round_point(p.x * ctx_.scale[0], p.y * ctx_.scale[1]));
    cv::Mat region = cv::Mat::zeros(H_, W_, CV_8U);
    cv::fillConvexPoly(region, poly, cv::Scalar(1));
    const cv::Mat m = read_grey(mask_path(seed_), "mask");
    cv::Mat resized;
    // The default bilinear resize blends values at the mask's edges, so the threshold of 127
    // binarises it again.
    cv::resize(m, resized, cv::Size(W_, H_));
    object_mask_ = ones_where(resized, 127);
    cv::Mat core;
    // A 3x3 erosion drops every pixel that has a zero neighbour, shaving one pixel off the filled
    // region's edge so the core keeps clear of the quad's border.
    cv::erode(region, core, cv::Mat::ones(3, 3, CV_8U));
    surface_core_ = ones_where(core, 0);
  }

  PlaneFit plane_from_depth() {
    // depth_samples chooses the pixels to fit: the object part of the core, the whole core, or
    // none, depending on how many there are.
    const std::vector<cv::Point> px =
        depth_samples(surface_core_, object_mask_, conf_, recon_->depth_conf_is_f32());
    if (!px.empty()) {
      std::vector<double> u, v, z;
      for (const auto& p : px) {
        // The +0.5 takes each pixel's centre rather than its top-left corner.
        u.push_back(p.x + 0.5);
        v.push_back(p.y + 0.5);
        z.push_back(depth_.at<double>(p));
      }
      const Points points = back_project(u, v, z, ctx_.K, ctx_.E);
      if (const std::optional<Plane> pl = ransac_plane(points))
        return {pl->c, pl->n, pl->inlier_frac, px.size()};
      // No draw found an inlier (degenerate samples, zero spread): as too few samples.
    }
    // Reached when there are no samples, or when RANSAC returns no plane.
    return camera_facing_plane();
  }

  // Places a plane through the logo quad's centre at the median seed depth, facing the camera. The
  // centre is averaged in source pixels and then scaled; for example, a centre of (960, 540) at
  // scale 0.25 gives (240, 135).
  PlaneFit camera_facing_plane() {
    double cx = 0, cy = 0;
    for (const auto& p : logo_quad_) cx += p.x, cy += p.y;
    cx = cx / 4 * ctx_.scale[0];
    cy = cy / 4 * ctx_.scale[1];
    std::vector<double> dv;
    const bool any_object = cv::countNonZero(object_mask_) > 0;
    for (int y = 0; y < H_; ++y)
      for (int x = 0; x < W_; ++x) {
        const double d = depth_.at<double>(y, x);
        // With any object pixel present, every depth under the mask counts, including zero or
        // negative ones. Only without a mask are the depths filtered to positive values.
        if (any_object ? object_mask_.at<uint8_t>(y, x) != 0 : d > 0) dv.push_back(d);
      }
    if (dv.empty())
      throw std::runtime_error("no depth on the seed frame for a camera-facing plane");
    const double z = numeric::median(dv);
    const double u[1] = {cx}, v[1] = {cy}, zz[1] = {z};
    const Vec3 c = back_project(u, v, zz, ctx_.K, ctx_.E).row(0).transpose();
    const Vec3 to_cam = ctx_.cam_centre - c;
    const Vec3 n = to_cam / to_cam.norm();
    // A median of 0 puts c at the camera centre, as back_project does for depth 0, so to_cam is
    // zero and n is NaN; that case is caught here.
    if (!c.allFinite() || !n.allFinite())
      throw std::runtime_error("the seed depth under the logo (median " + pyfmt::repr(z) +
                               ") gives no camera-facing plane");
    // Printed only after the fallback has succeeded, and flushed at once.
    out_ << "too few depth samples on the surface: using a camera-facing plane\n" << std::flush;
    return {c, n, 0.0, 0};
  }

  // The ray through a working pixel must meet the plane in front of the seed camera.
  Vec3 lift_checked(double x, double y, const char* what) const {
    const double t = ctx_.ray_param(x, y);
    // A parameter that is not finite or not positive is refused before lifting, so no corner is
    // placed behind the seed camera.
    if (!std::isfinite(t) || t <= 0)
      throw std::runtime_error(std::string("the logo quad's ") + what +
                               " does not meet the plane in front of the seed camera");
    return ctx_.lift_to_plane(x, y);
  }

  void logo_corners() {
    const pyjson::Value* sp = kase_.find("silhouette_plane");
    // When present and truthy, the plane from depth is replaced by silhouette_plane's refinement
    // before any corner is lifted.
    if (sp && truthy(*sp)) {
      double x0 = logo_quad_[0].x, x1 = x0, y0 = logo_quad_[0].y, y1 = y0, cx = 0, cy = 0;
      for (const auto& p : logo_quad_) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y),
        y1 = std::max(y1, p.y);
        cx += p.x, cy += p.y;
      }
      // The focus is the quad's centre in source pixels, with a size of 2.5 times the longer side
      // of its bounding box; a 100 x 40 quad gives 250.
      const Focus focus{{cx / 4, cy / 4}, 2.5 * std::max(x1 - x0, y1 - y0)};
      const Refined r =
          silhouette_plane(*recon_, a_.masks, k_, ctx_.c, ctx_.n, ctx_.scale, focus, out_);
      ctx_.c = r.c;
      ctx_.n = r.n;
    }
    std::array<cv::Point2d, 4> px;
    for (int i = 0; i < 4; ++i)
      px[static_cast<size_t>(i)] = {logo_quad_[static_cast<size_t>(i)].x * ctx_.scale[0],
                                    logo_quad_[static_cast<size_t>(i)].y * ctx_.scale[1]};
    static const char* kCorner[4] = {"top-left corner", "top-right corner", "bottom-right corner",
                                     "bottom-left corner"};
    // Corner names assume the logo quad is ordered top-left, top-right, bottom-right, bottom-left.
    for (int i = 0; i < 4; ++i)
      corners_.row(i) =
          lift_checked(px[static_cast<size_t>(i)].x, px[static_cast<size_t>(i)].y, kCorner[i])
              .transpose();
    const pyjson::Value* fit = kase_.find("logo_fit");
    // Only the exact string "plane_rect" selects the rectangle fit; any other value keeps the four
    // lifted corners.
    plane_rect_ = fit && fit->is_string() && fit->as_string() == "plane_rect";
    if (plane_rect_) rectangle(px);
    // Checked after rectangle(), which overwrites the corners.
    if (!corners_.allFinite()) throw std::runtime_error("the logo's 3D corners are not finite");
    const cv::Mat m = read_grey(mask_path(seed_), "mask");
    // Read at the mask file's own size, with any nonzero value on the object, unlike object_mask_,
    // which is resized and thresholded at 127.
    ctx_.seed_mask = ones_where(m, 0);
  }

  // Replaces the lifted quad with a true rectangle on the plane, centred on the lifted quad
  // centre. Its width is the distance between the lifted left and right side midpoints, and its
  // height follows the logo's visible aspect. For example, a 200 x 50 visible box gives aspect 4,
  // so a width of 0.8 gives a height of 0.2.
  void rectangle(const std::array<cv::Point2d, 4>& px) {
    const cv::Mat logo = read_logo(a_.logo);
    if (logo.channels() < 4) throw std::runtime_error("logo " + a_.logo + " has no alpha channel");
    cv::Mat alpha, alpha64;
    cv::extractChannel(logo, alpha, 3);
    alpha.convertTo(alpha64, CV_64F);
    std::vector<cv::Point> vis;
    // Visible pixels are those with alpha above 10; faint edges do not widen the box.
    cv::findNonZero(alpha64 > 10, vis);
    if (vis.empty())
      throw std::runtime_error("logo " + a_.logo + " has no pixel with alpha above 10");
    const cv::Rect box = cv::boundingRect(vis);
    const double aspect = static_cast<double>(box.width) / box.height;
    const auto mid = [&](size_t a, size_t b) { return (px[a] + px[b]) / 2; };
    cv::Point2d centre(0, 0);
    for (const auto& p : px) centre += p;
    centre /= 4;
    const Vec3 centre3d = lift_checked(centre.x, centre.y, "centre");
    const cv::Point2d l = mid(0, 3), r = mid(1, 2), t = mid(0, 1), b = mid(2, 3);
    const Vec3 left = lift_checked(l.x, l.y, "left side"),
               right = lift_checked(r.x, r.y, "right side");
    const Vec3 top = lift_checked(t.x, t.y, "top side"),
               bottom = lift_checked(b.x, b.y, "bottom side");
    Vec3 u = right - left;
    const double width = u.norm();
    if (!(width > 0) || !std::isfinite(width))
      throw std::runtime_error("the logo quad's left and right sides meet on the plane: width 0");
    u /= width;
    const pyjson::Value* ae = kase_.find("align_edges");
    // The width axis may be turned toward an object edge or, for a vehicle, toward its length;
    // otherwise it keeps the left-to-right direction.
    if (ae && truthy(*ae))
      u = align_to_edge(kase_, a_.masks, ctx_.scale, ctx_, u, out_);
    else if (is_vehicle(kase_))
      u = align_to_length(*recon_, a_.masks, ctx_.n, u, out_);
    // n x u lies in the plane, perpendicular to u. It is flipped to point from the top side toward
    // the bottom so that the corners keep the top-left, top-right, bottom-right, bottom-left
    // order.
    Vec3 v = ctx_.n.cross(u);
    v /= v.norm();
    if (v.dot(bottom - top) < 0) v = -v;
    const double h = width / aspect;
    corners_.row(0) = (centre3d - u * width / 2 - v * h / 2).transpose();
    corners_.row(1) = (centre3d + u * width / 2 - v * h / 2).transpose();
    corners_.row(2) = (centre3d + u * width / 2 + v * h / 2).transpose();
    corners_.row(3) = (centre3d - u * width / 2 + v * h / 2).transpose();
  }

  void stay_on_object() {
    const Eigen::RowVector3d centre = row_mean(corners_);
    const double shrink = cover_shrink(ctx_, corners_);
    if (shrink < 1.0) {
      // The factor is printed with two decimals, for example 0.81.
      out_ << "logo shrunk to " << pyfmt::format_fixed(shrink, 2)
           << " of the requested size to stay on the object\n";
      corners_ = scaled(corners_, centre, shrink);
    }
  }

  void clean_cap() {
    // Only the rectangle fit is capped.
    if (!plane_rect_) return;
    const pyjson::Value empty = pyjson::Value::object();
    const pyjson::Value* au = kase_.find("auto");
    // A missing or falsy auto, or hint, counts as an empty object; any other non-object value
    // throws.
    if (!au || !truthy(*au)) au = &empty;
    if (!au->is_object()) throw std::runtime_error("case auto must be an object");
    const pyjson::Value* hint = au->find("hint");
    if (!hint || !truthy(*hint)) hint = &empty;
    if (!hint->is_object()) throw std::runtime_error("case auto.hint must be an object");
    const pyjson::Value* used = hint->find("used");
    const pyjson::Value* from = hint->find("size_from");
    if (used && truthy(*used) && from && from->is_string() && from->as_string() == "hint box")
      return;  // the size came from the user's own box
    // An unreadable seed frame leaves the cap at 1.0 with empty info, and the cap file is still
    // written.
    const cv::Mat seed_img = cv::imread(frame_path(seed_), cv::IMREAD_COLOR);
    sizing::Cap cap{1.0, pyjson::Value::object()};
    if (!seed_img.empty()) {
      const Projection p = transform_points(Points(corners_), ctx_.K, ctx_.E);
      picture::QuadD fp;
      for (int i = 0; i < 4; ++i)
        fp[static_cast<size_t>(i)] = {p.px(i, 0) / ctx_.scale[0], p.px(i, 1) / ctx_.scale[1]};
      cap = opt_.cap_from_hint(seed_img, ctx_.seed_mask, fp, kase_.at("logo_quad"));
    }
    // A cap of 1 or more leaves the corners unchanged; the logo is never enlarged.
    if (cap.cap < 1.0) corners_ = scaled(corners_, row_mean(corners_), cap.cap);
    fileio::write_atomic((fs::path(a_.out) / names::CLEAN_CAP_FILE).string(),
                         pyjson::dumps(cap.info));
  }

  // Projects the corners into each archive frame with that frame's own camera and converts them to
  // source pixels. It writes each preview, then the tracks file, and only then the summary line.
  void every_frame(const PlaneFit& plane) {
    const cv::Mat logo = read_logo(a_.logo);
    if (logo.type() != CV_8UC4)
      throw std::runtime_error("logo " + a_.logo + " must be an 8-bit picture with alpha");
    PreviewBlender blender(logo);
    FrameQuads quads;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const int64_t f = frames_[i];
      // Index i into the per-frame arrays matches frames_[i].
      const Projection p =
          transform_points(Points(corners_), recon_->intrinsic(i), recon_->extrinsic(i));
      picture::QuadD q;
      bool drawable = true;
      for (size_t c = 0; c < 4; ++c) {
        const auto ci = static_cast<Eigen::Index>(c);
        q[c] = {p.px(ci, 0) / ctx_.scale[0], p.px(ci, 1) / ctx_.scale[1]};
        // A corner at depth 0 or behind the camera, or a non-finite one, marks the frame as not
        // drawable.
        drawable = drawable && p.z(ci) > 0 && std::isfinite(q[c].x) && std::isfinite(q[c].y);
      }
      // Every frame's quad is recorded, even one that cannot be drawn; only its preview is
      // skipped.
      quads.emplace_back(f, q);
      preview(f, blender, q, drawable);
    }
    fileio::write_atomic((fs::path(a_.out) / names::TRACKS_FILE).string(),
                         tracks_text(kase_.at("seed_frame"), plane.inlier_frac, corners_, quads));
    // Rounded to three places, so 0.87349 prints as 0.873. The fallback prints 0.0 with 0 support
    // px.
    out_ << "plane inliers " << pyfmt::repr(pyfmt::round(plane.inlier_frac, 3)) << " support px "
         << plane.support_px << "\n";
  }

  // The preview of frame f, written under the frame's own name.
  void preview(int64_t f, PreviewBlender& blender, const picture::QuadD& q, bool drawable) {
    const std::string fpath = frame_path(f);
    cv::Mat frame = cv::imread(fpath, cv::IMREAD_COLOR);
    if (frame.empty()) throw std::runtime_error("cannot read frame " + fpath);
    const std::string mpath = mask_path(f);
    const cv::Mat mask = read_grey(mpath, "mask");
    for (const auto& [m, path] :
         {std::pair<const cv::Mat*, const std::string*>{&frame, &fpath}, {&mask, &mpath}})
      if (m->cols != src_w_ || m->rows != src_h_)
        throw std::runtime_error(*path + " is " + std::to_string(m->cols) + "x" +
                                 std::to_string(m->rows) + ", not the source size " +
                                 std::to_string(src_w_) + "x" + std::to_string(src_h_));
    blender.blend(frame, mask, q, drawable);
    const std::string dst = (fs::path(a_.out) / names::frame(f)).string();
    bool ok = false;
    try {
      // imwrite may throw as well as return false; both become one warning, and the run goes on.
      ok = cv::imwrite(dst, frame, {cv::IMWRITE_JPEG_QUALITY, 92});
    } catch (const cv::Exception&) {
      ok = false;
    }
    if (!ok) err_ << "badgeset: warning: cannot write preview " << dst << "\n";
  }

  std::string frame_path(int64_t f) const { return a_.frames + "/" + names::frame(f); }
  // The mask for frame f is the name from names::frame with png as its extension.
  std::string mask_path(int64_t f) const { return a_.masks + "/" + names::frame(f, "png"); }

  Args a_;
  std::ostream& out_;
  std::ostream& err_;
  const Options& opt_;
  std::optional<Recon> recon_;
  pyjson::Value kase_;
  // W_ x H_ is the working (depth-map) size; src_w_ x src_h_ is the source picture size.
  int W_ = 0, H_ = 0, src_w_ = 0, src_h_ = 0;
  std::vector<int64_t> frames_;
  int64_t seed_ = 0;
  size_t k_ = 0;
  // object_mask_ and surface_core_ are 0/1 masks at working size.
  cv::Mat depth_, conf_, object_mask_, surface_core_;
  std::vector<cv::Point2d> logo_quad_;
  Context ctx_;
  // Rows are world points in top-left, top-right, bottom-right, bottom-left order.
  Corners corners_ = Corners::Zero();
  bool plane_rect_ = false;
};

}  // namespace

PreviewBlender::PreviewBlender(cv::Mat logo) : logo_(std::move(logo)) {
  if (logo_.type() != CV_8UC4)
    throw std::invalid_argument("the logo must be an 8-bit picture with alpha");
}

void PreviewBlender::blend(cv::Mat& frame, const cv::Mat& mask, const std::array<cv::Point2d, 4>& q,
                           bool drawable) {
  if (frame.type() != CV_8UC3 || mask.type() != CV_8UC1 || frame.size() != mask.size())
    throw std::invalid_argument(
        "preview: an 8-bit BGR frame and a grey mask of its size are needed");
  // Any non-finite corner makes the quad undrawable, on top of the caller's flag.
  for (const cv::Point2d& p : q) drawable = drawable && std::isfinite(p.x) && std::isfinite(p.y);
  if (!drawable) return;
  const float lw = static_cast<float>(logo_.cols), lh = static_cast<float>(logo_.rows);
  const picture::QuadF logo_corners{{{0.f, 0.f}, {lw, 0.f}, {lw, lh}, {0.f, lh}}};
  // Maps the logo's full rectangle, from (0, 0) to (cols, rows), onto the quad in frame pixels.
  const cv::Matx33d Hm = picture::homography(logo_corners, picture::points_cast<float>(q));
  // warped_ is a member, so its buffer is reused from one frame to the next.
  cv::warpPerspective(logo_, warped_, Hm, frame.size(), cv::INTER_LINEAR);
  for (int y = 0; y < frame.rows; ++y) {
    cv::Vec3b* fr = frame.ptr<cv::Vec3b>(y);
    const cv::Vec4b* wr = warped_.ptr<cv::Vec4b>(y);
    const uint8_t* mr = mask.ptr<uint8_t>(y);
    for (int x = 0; x < frame.cols; ++x) {
      if (wr[x][3] == 0 || mr[x] == 0) continue;  // weight 0: the frame exactly
      // Single precision throughout, truncated to 8 bits.
      const float a = static_cast<float>(wr[x][3]) / 255.0f * (static_cast<float>(mr[x]) / 255.0f);
      const float keep = 1.0f - a;
      for (int c = 0; c < 3; ++c) {
        const float o1 = static_cast<float>(fr[x][c]) * keep;
        const float o2 = static_cast<float>(wr[x][c]) * a;
        // The min keeps a float sum just above 255 from wrapping on the truncating cast.
        fr[x][c] = static_cast<uint8_t>(std::min(o1 + o2, 255.0f));
      }
    }
  }
}

// The keys are written in a fixed order, with quads keyed by the frame number as a string. As the
// tests show, a repeated frame keeps its first place but takes the last quad. NaN and infinities
// are written as NaN and Infinity.
std::string tracks_text(const pyjson::Value& seed_frame, double plane_inlier_frac,
                        const Corners& corners3d, const FrameQuads& quads) {
  pyjson::Value corners = pyjson::Value::array();
  for (int i = 0; i < 4; ++i)
    corners.push_back(pyjson::Value::array({corners3d(i, 0), corners3d(i, 1), corners3d(i, 2)}));
  pyjson::Value qs = pyjson::Value::object();
  for (const auto& [f, q] : quads) {
    pyjson::Value qv = pyjson::Value::array();
    for (const cv::Point2d& p : q) qv.push_back(pyjson::Value::array({p.x, p.y}));
    qs.set(std::to_string(f), std::move(qv));
  }
  const pyjson::Value tracks = pyjson::Value::object({{"seed_frame", seed_frame},
                                                      {"plane_inlier_frac", plane_inlier_frac},
                                                      {"corners3d", corners},
                                                      {"quads", qs}});
  pyjson::DumpOptions o;
  o.indent = 1;
  return pyjson::dumps(tracks, o);
}

// Help or a parse failure returns the parser's own text and code; the usage error is status 2. Any
// exception during the run prints "badgeset: " and the message, and returns 1. Success returns 0.
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const Options& opt) {
  cli::Parser parser("badgeset");
  for (const char* name : {"--recon", "--case", "--frames", "--masks", "--logo", "--out"})
    parser.add(cli::required(name));
  Args a;
  try {
    const cli::Args p = parser.parse_or_throw(args);
    a = {p.str("recon"), p.str("case"), p.str("frames"),
         p.str("masks"), p.str("logo"), p.str("out")};
  } catch (const cli::Exit& e) {
    out << e.out;
    err << e.err;
    return e.code;
  }
  try {
    Run(a, out, err, opt).go();
  } catch (const std::exception& e) {
    // Flushing first keeps progress lines already written ahead of the error message.
    out.flush();
    err << "badgeset: " << e.what() << "\n";
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace lv::badgeset
