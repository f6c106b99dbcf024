// Whole-clip cloth printing: one call per recorded clip measures the fabric's
// look over the clip, chooses the fold mesh, derives the clip-wide shading and
// fold-bend fields, and prints the logo into every frame of the pass, at the
// analysis size or on the upload's full-size frames, handing each frame to an
// encoder and writing the pass's statistics and side files.
//
// The encoder and the edge-blur meter come from the caller (the clip render
// command passes its ffmpeg pipe and its meter), so this module never links
// the command. Everything runs on the calling thread; nothing survives a call
// but the files it wrote.
//
// Per-frame fields are three-axis matrices {n, nodes, 2} like the deformation
// D of deform.hpp: D CV_64F (G*G nodes), B CV_64F (GF*GF), Sh CV_32F (GS*GS).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/deform.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/pyjson.hpp"

namespace lv::shirtink {

// ---- what the caller hands in ------------------------------------------------

// The clip render command's options that the pipeline reads, named as its
// option fields. `render` writes `deform` and `print_displace`.
struct ClipOptions {
  std::string frames, masks, out;
  std::optional<std::string> precomp;
  bool precompute_only = false;
  std::string deform = "auto";
  std::optional<std::string> print_tracks;
  double deform_max = 0.03;
  double print_displace = 0.2;
  double print_texture = 0.7;
  double print_chroma = 1.0;
  double print_ink_max = 0.8;
  std::optional<std::string> full_source;
  std::optional<int64_t> full_first;
  double fps = 30.0;
  std::optional<std::pair<int64_t, int64_t>> frame_range;  // F0 .. F1 - 1
};

// The encoder of one pass: BGR 8-bit frames of the size it was made for, in
// order; release() ends its input and waits for it.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual void write(const cv::Mat& frame) = 0;
  virtual void release() = 0;
};
struct PreviewSpec {
  std::string path;
  cv::Size size;
};
using WriterFactory = std::function<std::unique_ptr<FrameWriter>(
    const std::string& path, double fps, int w, int h, const std::optional<PreviewSpec>& preview)>;

// Edge-blur meter: (grey CV_32F 0..1, object mask CV_8U 0/255, centre, size,
// motion) -> (blur sigma, motion-blur length), NaN where not measurable.
using EdgeMeter = std::function<std::pair<double, double>(const cv::Mat& gray, const cv::Mat& mask,
                                                          cv::Point2d centre, double size,
                                                          std::optional<cv::Point2d> motion)>;

// ---- whole-clip values --------------------------------------------------------

struct PrintLook {
  cv::Mat Lfab, p97;             // n x 1 CV_64F
  cv::Mat cast, fab_rgb;         // n x 3 CV_64F (B, G, R)
  cv::Mat defocus, level;        // n x 1 CV_64F
  std::optional<cv::Mat> mblur;  // n x 1 CV_64F; none when fewer than 3 frames measured
  double shutter = 0.5;
};

struct ShadingField {
  std::optional<cv::Mat> B;  // {n, GF*GF, 2} CV_64F; none when the displacement is off
  cv::Mat valid;             // n x 1 CV_32F, 1 where the frame was measured
  cv::Mat Sh;                // {n, GS*GS, 2} CV_32F: log gain, sheen
};

// What the print-look cache holds besides p97/mblur (which are stored too).
struct PrintLookCache {
  PrintLook look;
  cv::Mat D;  // {n, G*G, 2} CV_64F
  ShadingField field;
  pyjson::Value diag = pyjson::Value::object();
};

// ---- entry ----------------------------------------------------------------------

// The whole job of a clip (see clip_entry.cpp). `quads` holds frames 0..n-1
// in analysis pixels; `logo` is CV_32FC4 straight BGRA 0..1. Reads
// PRINT_FOLDS and PRINT_DEFORM_ONLY on every call.
void render(ClipOptions& opts, int n, const Quads& quads, const std::vector<double>& visibility,
            const cv::Mat& logo, const WriterFactory& writer_factory, const EdgeMeter& meter,
            const std::optional<std::string>& run_dir = std::nullopt);

// Frames of this pass: the option frame_range when set, else 0..n-1.
struct FrameSpan {
  int64_t start = 0, stop = 0;
  int64_t size() const { return stop > start ? stop - start : 0; }
};
FrameSpan frames_to_render(const ClipOptions& opts, int n);

// ---- stages (each in its own source; public for the tests) -----------------------

// Per-frame centre of the quads, NaN -> 0, clipped to the frame's reach.
cv::Mat centre_track(const Quads& quads, int n, int frame_w, int frame_h);

// Whole-clip look from every frame; adds shutter and the medians to `diag`
// and prints the summary line.
PrintLook analyse_print_look(int n, const Quads& quads, const cv::Mat& centre,
                             const std::string& frames, const std::string& masks,
                             const EdgeMeter& meter, pyjson::Value& diag);
// Shutter from the raw motion blur and speeds (10 frames faster than 2 px needed).
double shutter_from(const std::vector<double>& mblur_raw, const std::vector<double>& speed);

// Fold mesh choice: applies PRINT_FOLDS to `opts`, returns D and fills `diag`.
cv::Mat choose_fold_mesh(ClipOptions& opts, int n, const Quads& quads, const std::string& run_dir,
                         pyjson::Value& diag);
// The fabric-follow acceptance of a mesh from the checks over 1 and 8 frames.
bool mesh_follows_fabric(const FollowResult& r1, const FollowResult& r8);

// Clip-wide fold-bend and shading fields from the frames.
ShadingField shading_field(const std::string& frames, const std::string& masks, const Quads& quads,
                           const std::vector<double>& visibility, int n, double displace,
                           double fold_sigma = 2.0, double max_frac = 0.02,
                           double shade_sigma = 1.5);
// The same from any source of frames (8-bit BGR) and masks (8-bit grey);
// each reader throws when its picture cannot be had.
using PictureReader = std::function<cv::Mat(int f)>;
ShadingField shading_field(const PictureReader& frame, const MaskReader& mask, const Quads& quads,
                           const std::vector<double>& visibility, int n, double displace,
                           double fold_sigma = 2.0, double max_frac = 0.02,
                           double shade_sigma = 1.5);

// Files: the cache (13 members, stored), the quads JSON and the mesh .npy.
// The cache path gets ".npz" when it lacks it.
std::string cache_path(const std::string& precomp);
void save_cache(const std::string& path, const PrintLookCache& c);
// Refuses a cache shorter than n frames or with other node counts than this
// build's grids, naming what differs.
PrintLookCache load_cache(const std::string& path, int n);
void write_quads_file(const std::string& path, const Quads& quads, int n);
void write_mesh_file(const std::string& path, const cv::Mat& D);

// Everything the full-size pass needs.
struct PassInputs {
  int n = 0;
  Quads print_quads;     // analysis pixels
  cv::Mat centre_track;  // n x 2 CV_64F
  std::vector<double> visibility;
  cv::Mat logo;  // CV_32FC4 straight BGRA
  std::string out, frames, masks;
  int frame_w = 0, frame_h = 0;  // analysis size
  PrintLook look;
  cv::Mat D;
  ShadingField field;
  pyjson::Value diag = pyjson::Value::object();
};
void render_full(const ClipOptions& opts, PassInputs in, const WriterFactory& writer_factory,
                 FrameSpan render_range);

// PRINT_FRAMES text -> the set of frames to render (empty: all).
std::vector<int64_t> parse_print_frames(const std::string& text);

// One printed frame's work on its crop (clip_geometry.cpp, clip_look.cpp).
struct CropGeometry {
  double quad_w = 0, quad_h = 0, quad_size = 0;
  cv::Mat logo_px;   // premultiplied BGRA at working resolution
  Exposure shading;  // local shading of the crop
  cv::Matx33d crop_to_logo;
  cv::Mat uv0;   // crop_h x crop_w CV_64FC2
  cv::Mat disp;  // crop_h x crop_w CV_32FC2
};
CropGeometry print_geometry(const picture::QuadD& quad, int x0, int y0, const cv::Mat& crop,
                            const cv::Mat& mask, const cv::Mat& premult_logo, const cv::Mat& D_f,
                            const cv::Mat* B_f);

// Per-frame values the look reads.
struct FrameLook {
  cv::Point2d motion;
  double blur_len = 0;
  int frame_w = 0, frame_h = 0;
  double vis = 1, Lfab = 0.25, level = 1, defocus = 0.6, Bvalid = 0;
  cv::Vec3d cast{1, 1, 1}, fab_rgb{0.5, 0.5, 0.5};
  cv::Mat Sh_f;  // GS*GS x 2 CV_32F (used when Bvalid > 0)
};
// The printed crop in display values (crop_h x crop_w CV_32FC3); reads PRINT_ABL.
cv::Mat print_look(const ClipOptions& opts, const CropGeometry& g, const cv::Mat& mask_soft,
                   const FrameLook& fl);

// Crop back into the frame: trunc(clip(v, 0, 1) * 255 + 0.5).
void write_back(cv::Mat& frame, const cv::Mat& crop_out, int x0, int y0);

// Fold-bend statistics of a pass over the whole clip (analysis pixels).
struct FoldBendStats {
  double displace_p95_px = 0;
  double displace_jerk_p95_pct = 0;
  std::optional<double> points_jerk_p95_pct_quad, points_jerk_p95_pct_print;
};
FoldBendStats fold_bend_stats(const cv::Mat& B, const cv::Mat& Bvalid, const Quads& quads, int n);

}  // namespace lv::shirtink
