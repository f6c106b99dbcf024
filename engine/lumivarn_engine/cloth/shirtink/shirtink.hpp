// Cloth print primitives: linear light, logo space and its homography onto a
// Quad, node-field warps, and the fabric's look (lightness, colour cast,
// shading ratio, folds). Pure functions over OpenCV matrices; nothing keeps
// state between calls.
//
// Pictures are H x W (grey) or H x W x C (BGR) matrices. Functions documented
// as "float in, float out" keep CV_32F arguments in CV_32F and CV_64F in CV_64F.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"

namespace lv::shirtink {

// Grid constants read once from the configuration (section "shirtink").
struct GridConstants {
  int G;          // nodes per side of the deformation mesh (>= 2)
  double MARGIN;  // logo units of margin around the unit square (>= 0)
  int GF;         // nodes per side of the fold-bend field (>= 2)
  int GS;         // nodes per side of the shading field (>= 2)
};
// Throws std::runtime_error when a key is missing or out of range.
const GridConstants& grid();
// Reads the grid constants now (programs call it at start, before their
// arguments); throws for a bad configuration.
void load_settings();
inline int G() {
  return grid().G;
}
inline double MARGIN() {
  return grid().MARGIN;
}
inline int GF() {
  return grid().GF;
}
inline int GS() {
  return grid().GS;
}

// --- working memory -------------------------------------------------------

// A continuous rows x cols matrix of `type` over `store`'s memory, which is
// grown (a quarter beyond the request) only when too small: buffers whose size
// changes a little from frame to frame keep their pages instead of faulting
// fresh ones in. The result is valid until the next call with the same store.
cv::Mat reuse(cv::Mat& store, int rows, int cols, int type);

// Runs rows(range) over 0 .. rows - 1, shared among OpenCV's threads (as
// cv::setNumThreads allows) when the picture is large enough to repay it.
// Each row must depend only on its own inputs.
void for_rows(int rows, int64_t values_per_row, const std::function<void(const cv::Range&)>& body);

// --- linear light ---------------------------------------------------------

// clip(x, 0, 1) ** 2.2 and clip(x, 0, 1) ** (1/2.2); NaN stays NaN.
cv::Mat to_linear(const cv::Mat& x);
cv::Mat to_display(const cv::Mat& x);
double to_linear(double x);
double to_display(double x);
// One float32 value as the matrix forms compute it (clip, then powf).
inline float to_linear32(float x) {
  return std::pow(x < 0.f ? 0.f : (x > 1.f ? 1.f : x), static_cast<float>(2.2));
}
inline float to_display32(float x) {
  return std::pow(x < 0.f ? 0.f : (x > 1.f ? 1.f : x), static_cast<float>(1.0 / 2.2));
}

// Per byte b: `value` the float32 convertTo(CV_32F, 1 / 255) gives it,
// `linear` to_linear of that and `round_trip` to_display of `linear`, each
// from the matrix functions themselves, so a table look-up equals them.
struct ByteTables {
  std::array<float, 256> value, linear, round_trip;
};
const ByteTables& byte_tables();
// to_linear of an 8-bit picture read as value / 255 (as above): the same
// float32 values, by table.
cv::Mat to_linear_bytes(const cv::Mat& x8);

// Cubic ramp t*t*(3-2t), t = clip((x-edge0)/(edge1-edge0), 0, 1).
cv::Mat smoothstep(double edge0, double edge1, const cv::Mat& x);
inline double smoothstep(double edge0, double edge1, double x) {  // inline: per-pixel loops
  double t = (x - edge0) / (edge1 - edge0);
  if (t < 0.0)
    t = 0.0;
  else if (t > 1.0)
    t = 1.0;
  return t * t * (3.0 - 2.0 * t);
}

// Gaussian blur that runs on a copy shrunk by floor(sigma/4) when sigma >= 16.
cv::Mat blur_at_scale(const cv::Mat& x, double sigma);

// Weighted local mean of `image` under weights `w` (H x W) and the blurred
// weight floored at 1e-4.
std::pair<cv::Mat, cv::Mat> masked_blur(const cv::Mat& image, const cv::Mat& w, double sigma);
// The first member of masked_blur alone (spares building the weight picture).
cv::Mat masked_mean(const cv::Mat& image, const cv::Mat& w, double sigma);

// --- logo space -----------------------------------------------------------

// G*G x 2 (u, v) CV_64F mesh nodes over [-MARGIN, 1+MARGIN]^2, row by row, u fastest.
cv::Mat base_grid();
cv::Mat base_grid(int g, double margin);

// Homography carrying the logo's unit square onto the quad (TL, TR, BR, BL).
// `q` is 4 x 2 (or 4 points), any numeric depth.
cv::Matx33d quad_homography(const cv::Mat& q);
cv::Matx33d quad_homography(const picture::QuadD& q);

// N x 2 points through a homography (with the division by z), CV_64F N x 2.
cv::Mat apply_homography(const cv::Matx33d& h, const cv::Mat& p);

// Y minus its affine fit in X weighted by w (N x k, N x m, N). Zeros when sum(w) < 6.
cv::Mat weighted_lstsq(const cv::Mat& X, const cv::Mat& Y, const cv::Mat& w);

// --- print window and motion blur ---------------------------------------------

// The quad's bounding box in doubles: smallest x and y, spreads as width and height.
cv::Rect2d quad_bounds(const picture::QuadD& q);

// The box [x0, x1) x [y0, y1) around q widened by `pad`, clipped to a W x H
// frame; nullopt when it is under `min_side` pixels wide or high (also for
// a quad far outside the frame, which cannot overflow the conversion).
std::optional<cv::Rect> padded_box(const picture::QuadD& q, int pad, int W, int H, int min_side);

// Motion-blur line kernel (k x k float32, k = ceil(len) | 1, summing to 1): a
// centred line of k - 1 pixels along v.
cv::Mat motion_kernel(double len, cv::Point2d v);

// --- mesh warps -----------------------------------------------------------

// Values of a G x G node field (any G*G*2 values in node order) at N x 2 logo
// points; CV_32F N x 2.
cv::Mat warp_by_field(const cv::Mat& d, const cv::Mat& c);
// Values of a g x g node field at logo coordinates given as N x 2 (CV_32F/64F,
// one channel) or as an H x W two-channel map; the result has the shape of
// `uv` and depth CV_32F.
cv::Mat mesh_remap(const cv::Mat& nodes, const cv::Mat& uv, int g);

// --- fabric look ----------------------------------------------------------

struct FabricLook {
  double Lfab;                    // median grey of the fabric around the print
  std::array<double, 3> fab_rgb;  // median B, G, R of the same pixels
  double p97;                     // white level of the scene thumbnail
  std::array<double, 3> cast;     // light colour per channel (B, G, R)
};
// `image` H x W x 3 float display values 0..1, `fabric_mask` H x W CV_8U,
// `q` the print quad (4 x 2). nullopt when the box or its fabric is too small.
std::optional<FabricLook> fabric_look(const cv::Mat& image, const cv::Mat& fabric_mask,
                                      const cv::Mat& q);
// The same with the thumbnail made by the caller: `thumb` is `image` resized
// to fabric_thumb_size with INTER_AREA, and `image` needs values only inside
// fabric_look_box (so a caller can convert just that part), or is the 8-bit
// picture itself, read as value / 255 (byte_tables). `split` runs half
// of the medians on one of the process's workers (the same values).
std::optional<FabricLook> fabric_look(const cv::Mat& image, const cv::Mat& fabric_mask,
                                      const cv::Mat& q, const cv::Mat& thumb, bool split = false);
// The box of a W x H picture whose fabric pixels fabric_look reads; nullopt
// when under 8 pixels wide or high.
std::optional<cv::Rect> fabric_look_box(const cv::Mat& q, int W, int H);
// The scene thumbnail's size: 160 wide; throws when the picture is too flat.
cv::Size fabric_thumb_size(int W, int H);

struct Exposure {
  cv::Mat lin;        // H x W x 3 linear light
  cv::Mat grey;       // H x W
  cv::Mat on_fabric;  // H x W CV_32F, 1 on fabric
  double sigma_fine;
  cv::Mat level_fine;
  cv::Mat level_broad;
  double e;
  cv::Mat ratio;  // (level_fine + e) / (level_broad + e)
};
// `image` H x W x 3 float display values (or 8-bit, read as value / 255),
// `fabric_mask` H x W (fabric > 0.5),
// `span` the print size in pixels (NaN behaves as a small print).
// `split` makes the two levels at once, one on a worker (the same values).
Exposure exposure_level(const cv::Mat& image, const cv::Mat& fabric_mask, double span,
                        bool split = false);

// H x W x 2 fold displacement (CV_32FC2) from the shading ratio.
cv::Mat fold_map(const cv::Mat& ratio, const cv::Mat& on_fabric, double span, double strength);

// Gap filling of a per-frame series: `x` is rows = frames, cols = components
// (CV_64F; non-finite values are gaps). Result n x cols CV_64F: linear
// interpolation with edge hold, median filter 5, Gaussian sigma ("nearest").
// A column without finite values comes back all NaN.
cv::Mat fill_gaps(const cv::Mat& x, double sigma, int n);

}  // namespace lv::shirtink
