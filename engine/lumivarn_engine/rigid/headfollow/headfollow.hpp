// Rigid face tracking: finds the flat face of a rigid object that carries the
// logo in every frame of an attempt folder it can vouch for.
//
// The road of one run (run_command, the `headfollow` program): the logo
// region of the seed frame (region_mask) gets a lattice of grid points and a
// set of control points (grid_points, seed_points); both are tracked in one
// tracker run (track_points) and limited to the object masks
// (visible_in_mask); the grid points that move with the logo's plane are kept
// (plane_points); the face solve walks out from the seed frame fitting one
// homography per frame (solve_face); the quads are bridged, pruned and
// smoothed (smooth_quads); the files of face_files.hpp plus quads.json,
// facing.json and report.json are written.
//
// Positions are (x, y) pixels of the attempt's frames; a frame without a quad
// holds NaN in all eight values and counts as measured when its first x is
// finite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/rigid/headfollow/files/face_files.hpp"
#include "engine/picture/quad.hpp"
#include "engine/picture/tracks.hpp"
#include "support/pyjson.hpp"

namespace lv::headfollow {

using picture::QuadD;
using picture::QuadF;
using Mask = std::vector<uint8_t>;  // one flag (0/1) per point

inline constexpr int MIN_POINTS = 16;
inline constexpr double SQUASH_LIMIT = 4.0;
inline constexpr double HOMOGRAPHY_TOL = 2.0;
inline constexpr int MAX_GAP = 2;
inline constexpr int MIN_LEN = 3;
inline constexpr double LINEAGE_MIN = 0.7;
inline constexpr double AGREE_MIN = 0.5;
inline constexpr double ACCEL_STD = 0.3;

// ---- logo region and seed points ------------------------------------------------

// Where points may be laid in the seed frame (CV_8U, 1 inside): the object
// mask eroded by an erode x erode square, or, in mode "dark" (given, or chosen
// by "auto" when the logo's centre sits on dark paint that is not most of the
// object), the dark component under the logo's centre. image: BGR, may be
// empty (then always the eroded mask).
cv::Mat region_mask(const cv::Mat& mask, const QuadF& quad, const cv::Mat& image = {},
                    std::string_view region = "auto", int erode = 9, int dark_level = 70);

// n x n lattice over the zone's bounding box, rows of y outside, kept where the
// zone is set; empty for a zone under 20 pixels or n = 0;
// std::invalid_argument for n < 0.
Points grid_points(const cv::Mat& zone, int n = 30);
// The (n-1) x (n-1) cell centres of that lattice, then three rings of 24
// points around the quad (radii 1.2, 1.7, 2.2 half-sizes), kept where the zone
// is set; std::invalid_argument for n < 1.
Points seed_points(const cv::Mat& zone, const QuadF& quad, int n = 30);
// Area over longest side: falls as the face turns edge-on.
double quad_thickness(const QuadF& q);
double quad_thickness(const QuadD& q);  // taken as float32 first

// ---- point tracking ----------------------------------------------------------------

// Every point through every frame, forward and backward from the seed. Device
// "cuda" goes to trackers::track_tapnext (the process's cached tracker); any
// other builds a fresh processor tracker and sets `threads`.
Tracks track_points(const fs::path& frame_folder, const Points& g, int seed, int n,
                    const std::string& device = "cuda", int threads = 6);

// tracks.vis limited to points inside the frame and on a set pixel of that
// frame's object mask; a frame without a readable mask keeps its row. A mask
// of another size than W x H is an error naming the file.
Mask visible_in_mask(const Tracks& tracks, const fs::path& mask_folder, int n, int W, int H);

// ---- plane points and face solve -------------------------------------------------

struct HomographyFit {
  bool found = false;  // false: (None, None)
  Mask inl;            // N flags, only points of `ok`
  cv::Matx33d H;
};

// RANSAC on `use`, then up to three least-squares refits on the points of `ok`
// strictly within thr.
HomographyFit frame_homography(const Points& g, const Points& p, const Mask& use, const Mask& ok,
                               double thr);

struct PlaneOptions {
  double grow = 1.6;
  double min_tol = 1.5;
  int passes = 3;
  int min_frames = 6;
};
// The points that move with the logo's plane over the clip (N flags).
Mask plane_points(const Points& g, const Tracks& tracks, const QuadF& quad,
                  const PlaneOptions& opt = {});

// True when p has at least 4 points spread more than min_spread / 4 (RMS)
// across their narrowest direction.
bool point_spread(const Points& p, double min_spread = 40.0);

struct SolveOptions {
  int min_points = MIN_POINTS;
  double squash = SQUASH_LIMIT;
  double thr = HOMOGRAPHY_TOL;
  double grow = 1.6;
  std::optional<int> seed;  // none: the frame with the most visible points
  double lineage = LINEAGE_MIN;
};
struct FaceSolve {
  std::vector<QuadD> quads;  // n; NaN where the frame has none
  std::vector<double> R;     // n; measurement variance px^2, NaN where none
  pyjson::Array detail;      // n rows: frame, visible[, rival][, lineage], why | inliers, res_med
};
// Seeds OpenCV's random numbers with 0 (process-wide) so the fits repeat.
// std::invalid_argument for a seed outside the clip.
FaceSolve solve_face(const Points& g, const Tracks& tracks, const QuadF& quad,
                     const SolveOptions& opt = {});

// ---- smoothing ---------------------------------------------------------------------------

// Constant-velocity Kalman filter and RTS smoother over one series.
std::vector<double> kalman_smooth(const std::vector<double>& z, const std::vector<double>& r,
                                  double q);
// qb continues qa across a gap: thickness within max_ratio, corners moved on
// average no farther than qa's longer first side.
bool quads_agree(const QuadD& qa, const QuadD& qb, double max_ratio = 1.5);
// Bridges gaps of up to max_gap frames between agreeing quads, drops runs
// shorter than min_len, smooths runs of 3 or more.
std::vector<QuadD> smooth_quads(const std::vector<QuadD>& quads, const std::vector<double>& R,
                                double accel_std = ACCEL_STD, int max_gap = MAX_GAP,
                                int min_len = MIN_LEN);

// ---- the run's summary -------------------------------------------------------------------

// The quad of every frame as quads.json holds it: a frame without its own
// smoothed quad (first corner's x not finite) takes the nearest measured
// frame's, the earlier of two equally near, or logo_quad when none is measured.
std::vector<QuadD> fill_quads(const std::vector<QuadD>& S, const QuadD& logo_quad);

struct Jerk {
  double p50 = 0.0, p95 = 0.0;
};
// Median and 95th percentile over the frames f of S whose three quads f, f + 1
// and f + 2 are measured: the largest corner's second difference; none when
// there is no such frame (fewer than three frames, or no three measured in a row).
std::optional<Jerk> quad_jerk(const std::vector<QuadD>& S);

// The run's last console line: "measured M/N; missing [..]; jerk p50/p95 A/B",
// "None" for a jerk that is absent.
std::string summary_line(const std::vector<QuadD>& S, const std::optional<Jerk>& jerk);

// ---- the command -------------------------------------------------------------------------

// headfollow --attempt DIR --out DIR [...]: exit 0 done, 2 usage (before the
// output folder is made), 1 any other failure (one line on err).
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lv::headfollow
