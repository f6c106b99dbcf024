// The clip renderer's wrap stage: the decal grid carried through every
// frame's camera, smoothed over time, moved by the optional per-frame
// correction archives in a fixed order, and handed on as a Drape.
//
// Order: project_grid, smooth_grid, landmark_correction, anchor_to_track2d,
// edge_correction, image_alignment, chain_correction, section_correction,
// hand_off (run_wrap_stage does all of it). Each step reads its archive
// itself and prints its lines to the stream it is given. A missing key or an
// array of the wrong shape throws std::runtime_error naming archive and key.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "engine/picture/quad.hpp"
#include "support/npz.hpp"
#include "support/pyjson.hpp"

namespace lv::clipforge {

// Node positions of the decal in every frame: `points` is frame_count rows of
// Gv * Gu CV_64FC2 pixels, node (r, c) in column r * Gu + c.
struct WrapGrid {
  int Gv = 0, Gu = 0;
  cv::Mat points;

  int frames() const { return points.rows; }
  cv::Point2d* frame(int i) { return points.ptr<cv::Point2d>(i); }
  const cv::Point2d* frame(int i) const { return points.ptr<cv::Point2d>(i); }
  cv::Point2d& node(int i, int r, int c) { return frame(i)[r * Gu + c]; }
  const cv::Point2d& node(int i, int r, int c) const { return frame(i)[r * Gu + c]; }
  // Corner nodes in Quad order: TL, TR, BR, BL.
  picture::QuadD corners(int i) const {
    return {node(i, 0, 0), node(i, 0, Gu - 1), node(i, Gv - 1, Gu - 1), node(i, Gv - 1, 0)};
  }
};

// The largest accepted wobble (pixels) and the configured value's own text
// ("3" for an integer, "1.5" for a float), which the refusal line repeats.
struct WobbleLimit {
  double value = 0.0;
  std::string text;
};
// From a configured number; throws std::runtime_error for anything else.
WobbleLimit wobble_limit(const pyjson::Value& v);
// config_value("clipforge", "WOBBLE_MAX"), read once per process.
const WobbleLimit& configured_wobble_max();

// The wobble guard: when track_wobble(track) exceeds the limit, prints
// prefix + "W.WWpx > " + limit + "px)" and returns true (refused). A track of
// no frames is never refused.
bool wobble_refused(const cv::Mat& track, std::string_view prefix, const WobbleLimit& limit,
                    std::ostream& out);

// The archive's key `grid` (Gv x Gu x 3 world points) through each camera:
// x = K (R X + t), divided by max(depth, 1e-6). `cameras` holds frame_count
// entries. `path` only names the archive in errors.
WrapGrid project_grid(const npz::Archive& wrap, const std::string& path,
                      const std::vector<Camera>& cameras);

// Gaussian smoothing of every node's track over the clip's frame times
// (sigma in frames); sigma <= 0 leaves the grid as it is.
void smooth_grid(WrapGrid& g, const std::string& frames_dir, double sigma);

// --wrap-corr: per-frame affine maps (key `corr`, F x 2 x 3), guarded on
// their translations; frames beyond F keep their nodes.
void landmark_correction(WrapGrid& g, const std::string& path, const WobbleLimit& limit,
                         std::ostream& out);

// --wrap-track2d: the slow part of a 2D track of the decal's corners (JSON
// quads per frame, measured flags in TRACK2D_FLAGS_FILE beside it) moves each
// frame's grid projectively. `guard_lifted` (NO_WOBBLE_GUARD set) turns the
// guard off. Throws when no frame is measured.
void anchor_to_track2d(WrapGrid& g, const std::string& quads_path, const std::string& frames_dir,
                       double sigma, const WobbleLimit& limit, bool guard_lifted,
                       std::ostream& out);

// --edge-corr: per-frame shifts (key `shift`, F x >= 2) in units of the
// decal's width (column 0) and height (column 1), guarded on shift x row span.
void edge_correction(WrapGrid& g, const std::string& path, const WobbleLimit& limit,
                     std::ostream& out);

// --wrap-H: per-frame 3 x 3 matrices (key `H`) applied to the grid corners,
// the corner moves optionally smoothed (sigma in frames, <= 0 off).
void image_alignment(WrapGrid& g, const std::string& path, const std::string& frames_dir,
                     double sigma, std::ostream& out);

// --wrap-off: per-frame corner offsets (key `off`, F x 4 x 2); frames with
// any non-zero offset move projectively.
void chain_correction(WrapGrid& g, const std::string& path, std::ostream& out);

// --wrap-D: section displacements (key `D`, F x K x 2) at positions `u` (K,
// non-decreasing, finite, 0 = first column, 1 = last) spread over the columns
// and optionally smoothed (sigma in frames, <= 0 off). A bad `u` or a grid of
// fewer than two columns throws naming the archive.
void section_correction(WrapGrid& g, const std::string& path, const std::string& frames_dir,
                        double sigma, std::ostream& out);

// The hand-off: the archive's `cut` as float32, every frame's quad replaced
// by the grid's corners (quads is resized to frame_count), one summary line.
Drape hand_off(const WrapGrid& g, const npz::Archive& wrap, const std::string& path,
               std::vector<picture::QuadD>& quads, std::ostream& out);

// What the wrap stage reads besides the wrap archive; an empty path skips
// that correction.
struct WrapSettings {
  std::string frames_dir;
  double wrap_smooth = 1.0;
  std::string wrap_corr, wrap_track2d, edge_corr, wrap_H, wrap_off, wrap_D;
  double track2d_sigma = 6.0;
  double wrap_H_sigma = 0.0;
};

// The whole stage for the archive at `wrap_path`. NO_WOBBLE_GUARD is read
// from the environment before the 2D anchoring.
Drape run_wrap_stage(const std::string& wrap_path, const WrapSettings& s,
                     const std::vector<Camera>& cameras, const WobbleLimit& limit,
                     std::vector<picture::QuadD>& quads, std::ostream& out);

}  // namespace lv::clipforge
