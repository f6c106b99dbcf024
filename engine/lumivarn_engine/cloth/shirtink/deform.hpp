// The print's bend over a whole clip: mesh displacements measured from a
// point-track archive or from dense optical flow, their smoothing over time
// with statistics, and the fabric-follow test that decides whether the bend is
// trusted.
//
// A clip's displacements `D` are a three-axis CV_64F matrix {n, G*G, 2}: row f
// is frame f's (dx, dy) per mesh node (base_grid order), in frame pixels,
// added after the frame quad's homography. Support weights `W` are n x G*G
// CV_64F. Quads are one per frame; a non-finite coordinate marks a frame
// without a quad.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::shirtink {

using Quads = std::vector<picture::QuadD>;

struct Deformation {
  cv::Mat D;  // {n, G*G, 2} CV_64F
  cv::Mat W;  // n x G*G CV_64F, support weights 0..1
};

// Zero displacements for n frames of `nodes` mesh nodes.
cv::Mat zero_deformation(int n, int nodes);
// Frame f's displacement as an N x 2 matrix sharing D's data.
cv::Mat deform_row(const cv::Mat& D, int f);

// --- from point tracks ----------------------------------------------------

// The point-track archive (tracks, vis, g, seed) of the rigid face tracking.
struct PointTracks {
  cv::Mat tracks;  // {frames, P, 2} CV_64F positions (x, y)
  cv::Mat vis;     // frames x P CV_8U, non-zero where the tracker sees the point
  cv::Mat g;       // P x 2 CV_64F seed-frame positions
  int64_t seed = 0;
};
// Throws lv::npz::Error naming the path when the archive or an entry is unusable.
PointTracks load_point_tracks(const std::string& path);

// 8-bit grey mask of frame f; throws when it cannot be read.
using MaskReader = std::function<cv::Mat(int f)>;
// Reads frame f's mask from a masks folder (names::frame(f, "png")), throwing
// std::runtime_error naming the path when it is missing or unreadable.
MaskReader mask_folder(const std::string& masks);

// D and W of frames 0..n-1 from tracked points (see deform.cpp). A missing or
// singular seed quad gives all-zero D and W.
Deformation deform_from_tracks(const std::string& tracks_path, const Quads& quads, int n,
                               const std::string& masks);
Deformation deform_from_tracks(const PointTracks& t, const Quads& quads, int n,
                               const MaskReader& mask);

// --- smoothing --------------------------------------------------------------

struct DeformStats {
  double deform_mag_p95_px = 0.0;
  double deform_jerk_p95_pct = 0.0;
  double deform_jerk_max_pct = 0.0;
  pyjson::Value to_json() const;  // the three keys in this order
};

// Temporal Gaussian smoothing (frames, "nearest"), each node limited to
// max_frac of its frame's logo width, and the statistics of the result. A
// clip without any quad gives zeros and 0.0 statistics.
std::pair<cv::Mat, DeformStats> smooth_deform(const cv::Mat& D, const Quads& quads, int n,
                                              double max_frac = 0.04, double sigma = 1.5);

// --- from dense optical flow -------------------------------------------------

// D and W from DIS flow walked from `seed` forwards then backwards; `seed`
// must lie in 0..n-1.
Deformation deform_from_flow(const std::string& frames, const std::string& masks,
                             const Quads& quads, int n, int seed, double carry = 0.85);

// --- fabric-follow test -------------------------------------------------------

// Errors are fractions of the earlier quad's top edge (0.02 = 2 %), although
// the keys end in "_pct". A median over no points is nullopt (JSON null).
struct FollowResult {
  int64_t points = 0;
  std::optional<double> quad_err_med_pct;
  std::optional<double> mesh_err_med_pct;
  int64_t nonrigid_points = 0;
  std::optional<double> nonrigid_quad_med_pct;
  std::optional<double> nonrigid_mesh_med_pct;
  pyjson::Value to_json() const;  // the six keys in this order
};

// Tracks cloth corners inside the quad from frame f to f + step and back, and
// compares the quads' prediction with the quads-plus-mesh prediction.
FollowResult fabric_follow(const std::string& frames, const std::string& masks, const Quads& quads,
                           const cv::Mat& D, int step = 1);

}  // namespace lv::shirtink
