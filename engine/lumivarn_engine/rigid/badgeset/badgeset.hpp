// Rigid logo placement: from a clip's reconstruction (cameras and depth) and a
// logo quad marked on one frame, the logo's four corners in 3D, its quad in
// every frame (the clip renderer's 3D tracks), the clean-cap file and one
// preview per frame. `badgeset --recon --case --frames --masks --logo --out`.
//
// Two pixel spaces: source pixels (frames, masks, the case's quads, the tracks
// file) and working pixels (the archive's cameras and depth, "size");
// scale = working / source per axis.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/pipeline/sizing/sizing.hpp"
#include "support/nprandom.hpp"
#include "support/npz.hpp"
#include "support/pyjson.hpp"

namespace lv::badgeset {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Mat34 = Eigen::Matrix<double, 3, 4>;
using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Corners = Eigen::Matrix<double, 4, 3, Eigen::RowMajor>;  // TL, TR, BR, BL
using Scale = std::array<double, 2>;

// ---- archive and case --------------------------------------------------------

// The integer values of the archive's "src_size" entry (width, height of the
// source video), or {1920, 1080} when there is none. Values are truncated
// towards zero; a non-finite or out-of-range value throws std::invalid_argument.
std::vector<int64_t> src_size(const npz::Archive& r);

// Every point moved away from the points' mean by the factor k.
std::vector<std::vector<double>> expand(const std::vector<std::vector<double>>& quad, double k);

// The case's "seed_frame" as a frame number (an integral number); throws
// std::runtime_error naming the value otherwise.
int64_t seed_frame_number(const pyjson::Value& kase);

// Typed access to the reconstruction archive. Per-frame entries are fetched
// one at a time; a missing key, a wrong shape or an index past the end throws
// std::runtime_error naming the key.
class Recon {
 public:
  explicit Recon(npz::Archive a);
  const npz::Archive& archive() const { return a_; }
  std::array<int64_t, 2> size() const;  // W, H
  std::vector<int64_t> frames() const;
  Mat3 intrinsic(size_t i) const;
  Mat34 extrinsic(size_t i) const;
  // H x W CV_64F maps; a trailing channel axis gives its first channel.
  cv::Mat depth(size_t i) const;
  cv::Mat depth_conf(size_t i) const;
  bool depth_conf_is_f32() const;

 private:
  cv::Mat map_entry(const char* key, size_t i) const;
  npz::Archive a_;
};

// ---- geometry ------------------------------------------------------------------

// World points of working pixels (u, v) at camera depth z: R^T (z K^-1 (u, v, 1) - t).
Points back_project(std::span<const double> u, std::span<const double> v, std::span<const double> z,
                    const Mat3& K, const Mat34& E);

struct Projection {
  Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> px;  // working pixels
  Eigen::VectorXd z;                                             // camera depth
};
// Pixels and depths of world points; nothing is rejected (depth 0 gives
// non-finite pixels, points behind the camera project all the same).
Projection transform_points(const Points& X, const Mat3& K, const Mat34& E);
Vec3 camera_centre(const Mat34& E);

struct Plane {
  Vec3 c = Vec3::Zero();
  Vec3 n = Vec3::UnitZ();
  double inlier_frac = 0.0;
};
// The process's generator, NumPy's default_rng(0), made on first use.
nprandom::Generator& module_generator();
// RANSAC plane with NumPy's draws: iters samples of choice(N, 3) without
// replacement, inliers closer than threshold (0: 0.02 x the median distance
// from the median point), refit through the best sample's inliers by thin
// SVD. With rng null the module generator is used (under a lock). nullopt
// when no draw found a single inlier (every sample degenerate, or a zero
// spread). Throws std::invalid_argument for fewer than 3 points.
std::optional<Plane> ransac_plane(const Points& points, int iters = 500, double threshold = 0.0,
                                  nprandom::Generator* rng = nullptr);

// ---- the run's context ---------------------------------------------------------

// The seed camera, the plane and the seed mask, read by lift_to_plane and
// mask_coverage at the moment they are called.
struct Context {
  Mat3 K = Mat3::Identity();
  Mat34 E = Mat34::Zero();
  Vec3 cam_centre = Vec3::Zero();
  Vec3 c = Vec3::Zero();
  Vec3 n = Vec3::UnitZ();
  Scale scale{1.0, 1.0};
  cv::Mat seed_mask;  // CV_8U, 1 object / 0, source size

  // The seed ray through working pixel (x, y) meets the plane: non-finite for
  // a ray parallel to it, behind the camera for a plane behind it.
  Vec3 lift_to_plane(double x, double y) const;
  // The ray parameter of that meeting point (> 0: in front of the camera).
  double ray_param(double x, double y) const;
  // Share of the candidate's seed-frame footprint on seed_mask; 0 for an empty
  // footprint or one with a non-finite corner.
  double mask_coverage(const Corners& candidate) const;
};

// ---- the seed frame's depth samples -------------------------------------------

// The pixels whose depth carries the plane fit (row-major): surface_core AND
// object_mask, or surface_core alone when that has fewer than 30 pixels; then
// its confident part (confidence at least the 30th percentile, compared in
// float32 when conf_f32). Empty when fewer than 30 pixels remain: the
// camera-facing plane. Masks 0/1 CV_8U and conf CV_64F, all of one size.
std::vector<cv::Point> depth_samples(const cv::Mat& surface_core, const cv::Mat& object_mask,
                                     const cv::Mat& conf, bool conf_f32);
// The pixels of px whose confidence reaches cut, when they are at least half
// of px; px whole otherwise (also for a cut that is not a number).
std::vector<cv::Point> confident_part(const std::vector<cv::Point>& px,
                                      const std::vector<double>& conf, double cut, bool conf_f32);

// ---- plane refinement and alignments -------------------------------------------

struct Focus {
  cv::Point2d centre;
  double radius = 0.0;
};
struct OutlineInfo {
  double err_before_pct = 0.0;
  double err_after_pct = 0.0;
  std::optional<double> turned_deg;
  std::string repr() const;  // as Python prints the dict
};
struct Refined {
  Vec3 c, n;
  std::optional<OutlineInfo> info;  // absent when nothing could be measured
};
// Whether the refined outline mismatch moves the plane: clearly below the
// unrefined one (under 0.7 x before) and small for the outline (under 0.03 x size).
bool outline_moves_plane(double best, double before, double size);

// Turns and moves the plane so that the seed outline, lifted onto it, meets
// the object's outline in up to max_frames other frames; prints one line when
// it measured. Throws when a mask cannot be read or differs in size from the
// seed frame's.
Refined silhouette_plane(const Recon& r, const std::string& masks, size_t k, const Vec3& c,
                         const Vec3& n, const Scale& s, const std::optional<Focus>& focus,
                         std::ostream& out, int max_frames = 14);

// The width axis turned onto the longest straight edge of the seed mask's
// outline (or square to it) within max_deg; the axis itself otherwise.
Vec3 align_to_edge(const pyjson::Value& kase, const std::string& masks, const Scale& s,
                   const Context& ctx, const Vec3& width_axis, std::ostream& out,
                   double max_deg = 35.0);
// The same turn from given segments (x1, y1, x2, y2 in mask pixels), listed
// as the Hough transform lists them: the longest within max_deg wins; a best
// turn below 1 degree keeps the axis.
Vec3 align_to_segments(const std::vector<cv::Vec4i>& lines, const Scale& s, const Context& ctx,
                       const Vec3& width_axis, std::ostream& out, double max_deg = 35.0);

// Whether the case's auto.object (or its own object) names a vehicle.
bool is_vehicle(const pyjson::Value& kase);
// The direction of largest spread of the object's 3D points over all frames,
// or nullopt when no mask is readable, fewer than two points survive the
// outlier cut, or the cloud is not elongated.
std::optional<Vec3> length_axis(const Recon& r, const std::string& masks, int step = 3);
Vec3 align_to_length(const Recon& r, const std::string& masks, const Vec3& n, const Vec3& u,
                     std::ostream& out, double max_deg = 15.0);
// The turn onto a given length axis L (nullopt keeps u): its part in the
// plane, when at least 0.5 long, turned towards u, replaces u if within max_deg.
Vec3 align_to_axis(const std::optional<Vec3>& L, const Vec3& n, const Vec3& u, std::ostream& out,
                   double max_deg = 15.0);

// ---- keeping the logo on the object -------------------------------------------------

// The stay-on-object factor: 1.0, shrunk by 0.9 while the scaled corners'
// seed coverage is below 0.95 and the factor above 0.35.
double cover_shrink(const Context& ctx, const Corners& corners);

// ---- previews ----------------------------------------------------------------------

// The per-frame preview: the logo (8-bit BGRA) warped onto the frame's quad
// and blended under the frame's mask in single precision, truncated to 8
// bits. The warp buffer is kept from frame to frame.
class PreviewBlender {
 public:
  // Throws std::invalid_argument unless the logo is 8-bit with alpha.
  explicit PreviewBlender(cv::Mat logo);
  // Blends into frame (8-bit BGR) in place; mask: 8-bit grey of its size. A
  // quad with a corner behind its camera (drawable false) or non-finite
  // leaves the frame as it is. Throws on other types or sizes.
  void blend(cv::Mat& frame, const cv::Mat& mask, const std::array<cv::Point2d, 4>& q,
             bool drawable = true);

 private:
  cv::Mat logo_, warped_;
};

// ---- the command -----------------------------------------------------------------

// One frame's quad in source pixels, TL TR BR BL, keyed by its frame number.
using FrameQuads = std::vector<std::pair<int64_t, std::array<cv::Point2d, 4>>>;
// The tracks file's text: {"seed_frame", "plane_inlier_frac", "corners3d",
// "quads"} with one space of indent per level, as json.dump(indent=1) writes
// it (ASCII only, NaN words, no final newline). A repeated frame number keeps
// its first place and its last quad.
std::string tracks_text(const pyjson::Value& seed_frame, double plane_inlier_frac,
                        const Corners& corners3d, const FrameQuads& quads);

struct Options {
  sizing::CapFromHint cap_from_hint = sizing::cap_from_hint;
};

// The whole command: argv without the program name. Console lines on out,
// one "badgeset: ..." line on err on failure. Returns 0, 1 (failure) or 2
// (bad options, before anything is read).
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const Options& opt = {});

}  // namespace lv::badgeset
