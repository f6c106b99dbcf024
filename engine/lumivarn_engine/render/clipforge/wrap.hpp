// Clip render toolkit, geometry half: the wrap grid's UV map and logo remap,
// per-frame cameras from a reconstruction's keyframes, the cylinder wrap,
// logo enlargement, the largest quad sides, track wobble and the cylinder's
// axis and radius from the object masks.
#pragma once

#include <array>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/npz.hpp"

namespace lv::clipforge {

// --- wrap grid ---------------------------------------------------------------

// FAST_WRAP_UV, looked up at every wrap_uv_map call (default from
// LUMIVARN_FAST_WRAP_UV); the setter switches it for the whole process.
bool fast_wrap_uv();
void set_fast_wrap_uv(bool on);

// A drawable cell (i, j) of the grid: corners TL, TR, BR, BL as float32 and
// half the absolute cross product of its diagonals (float32, square pixels).
struct Cell {
  float area;
  int i, j;
  picture::QuadF corners;
};
// Cells whose eight corner coordinates are finite, in row order. `nodes` holds
// Gv * Gu * 2 numbers (any depth) in row order; whole-array and per-cell forms
// give the same list.
std::vector<Cell> valid_cells(const cv::Mat& nodes, int Gv, int Gu);
std::vector<Cell> valid_cells_loop(const cv::Mat& nodes, int Gv, int Gu);

// Per-pixel decal coordinates (u, v) of a crop, CV_32F crop_h x crop_w each,
// -10.0 where no cell covers the pixel (or its cell gives a non-finite value).
// Overlapping cells: the larger one owns the pixel.
std::pair<cv::Mat, cv::Mat> wrap_uv_map(const cv::Mat& pts, int Gv, int Gu, int crop_w, int crop_h);

// The wrap data of a clip: node positions per frame and the panel-gap texture.
struct Drape {
  int Gv = 0, Gu = 0;
  cv::Mat P2;   // {n, Gv*Gu, 2} (or n x Gv*Gu*2) frame pixels, non-finite where unplaced
  cv::Mat cut;  // ch x cw one channel, 0 = no gap, 1 = gap
};
// The logo layer of a crop through the wrap grid of frame f; `small` is the
// logo (h x w, any channels), stretched over the whole grid. CV_32F result
// (CV_64F for a CV_64F logo); 0 where no cell covers the pixel.
cv::Mat remap_logo(const cv::Mat& small, const Drape& drape, int f, int x0, int y0, int crop_w,
                   int crop_h);

// --- cameras -------------------------------------------------------------------

struct Camera {
  cv::Matx33d K;  // intrinsics in source-video pixels
  cv::Matx34d P;  // world-to-camera [R | t]
};
// One camera per frame 0..n-1 from the reconstruction archive ("size",
// "frames", "intrinsic", "extrinsic", optional "src_size"): rotations slerped
// on the shortest arc, centres and intrinsics interpolated linearly, times
// clamped to the keyframes. Throws on fewer than two keyframes or keyframes
// that do not increase strictly.
std::vector<Camera> interpolate_cameras(const npz::Archive& r, int n);

// --- cylinder and logo ------------------------------------------------------------

// The flat layer `w` (crop_h x crop_w, any channels) bent around an upright
// cylinder at frame column axis_x with radius R; returns `w` itself when R < 4.
cv::Mat cylinder_wrap(const cv::Mat& w, int x0, int y0, const picture::QuadD& q, double axis_x,
                      double R);

// Logo (h x w x 4 float, straight colour) enlarged by `factor` with cubic
// resampling of premultiplied colour and alpha steepened about one half;
// returns `logo` itself when factor <= 1.
cv::Mat prepare_logo(const cv::Mat& logo, double factor);

// --- quads and tracks ------------------------------------------------------------

// Longest top/bottom and left/right sides over frames 0..n-1. Entries that are
// empty (unreadable) or not 4 x 2, non-finite, or wider than 3 W / taller than
// 3 H are skipped. The list form throws std::out_of_range when shorter than n;
// the map form skips missing frames.
std::pair<double, double> largest_quad_sides(const std::vector<cv::Mat>& quads, int n, double W,
                                             double H);
std::pair<double, double> largest_quad_sides(const std::map<int, cv::Mat>& quads, int n, double W,
                                             double H);

// Spread of a track's shake between one and twelve frames: rows = frames,
// everything else flattened into components (CV_32F/CV_64F, any channels).
double track_wobble(const cv::Mat& series);

// Cylinder axis column and half-width per frame from the object masks under
// each frame's quad (a non-finite coordinate: none), filled and smoothed over
// time; n x 2 CV_64F. Throws naming the path of an unreadable mask.
cv::Mat measure_in_masks(const std::string& masks, const std::vector<picture::QuadD>& quads, int n);

}  // namespace lv::clipforge
