// The clip render command: a run's stages in order and the values each stage
// leaves for the later ones. One run per process, one thread; the encoders
// come from the caller (the ffmpeg pipe in the program, a recorder in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/render/clipforge/options.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"
#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "engine/picture/quad.hpp"
#include "support/nprandom.hpp"
#include "support/pyjson.hpp"

namespace lv::clipforge {

// A failure the command words itself: the text alone on standard error, exit 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole command: options, run start, then the render in this process.
// Returns the exit status; the parser's texts and the command's own failure
// lines go to `out` and `err`.
int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const shirtink::WriterFactory& writers);

// The module's settings, read once at the run start: WOBBLE_MAX of the
// configuration (the wrap corrections' limit) beside clipforge::settings().
double wobble_max();

// Entries of the frames folder named "*.jpg" (0 for a missing folder).
int count_frames(const std::string& frames_dir);

// A picture of the frames or masks folder as cv::imread reads it, empty when
// it cannot be read; a header stating a size beyond the frame limit throws
// the refusal, naming the file, before any pixel is decoded.
cv::Mat read_frame_picture(const std::string& path, int flags);

// Everything after the run start: main calls it when the clip is not split
// over worker processes.
void render_clip(const Options& o, int frame_count, const shirtink::WriterFactory& writers,
                 std::ostream& out);

// The per-run values, in the order the stages make them.
struct ClipRun {
  ClipRun(const Options& opts, int frame_count, std::ostream& os, shirtink::WriterFactory w)
      : o(opts), n(frame_count), out(os), writers(std::move(w)) {}
  const Options& o;
  int n;  // frame_count
  std::ostream& out;
  shirtink::WriterFactory writers;
  // the edge blur meter of the clip measurements (tests hand in their own)
  std::function<EdgeBlur(const cv::Mat&, const cv::Mat&, cv::Point2d, double,
                         std::optional<cv::Point2d>)>
      meter = measure_edge_blur;

  // inputs
  bool cloth_mode = false;
  int W = 0, H = 0;
  pyjson::Value quads_document;
  pyjson::Value facing_values;  // JSON array, one number per frame
  pyjson::Value placement;
  cv::Matx<double, 4, 3> corners3d;
  cv::Vec3d plane_normal;
  std::vector<Camera> clip_cameras;  // K and E = [R | t]
  cv::Mat logo_rgba;                 // CV_32FC4 straight BGRA 0..1
  int logo_width = 0, logo_height = 0;
  std::string out_dir;

  // per-frame quads
  std::unique_ptr<shirtink::FrameWriter> result_pipe;
  std::vector<picture::QuadD> clip_quads;  // drawing pixels; NaN for an unreadable entry
  std::vector<pyjson::Value> side_quads;   // what quads.json holds, analysis pixels
  pyjson::Value frame_facing = pyjson::Value::array();
  std::set<int> frames_behind;
  double seed_side = 0.0;

  // wrap and cylinder (empty outside those modes)
  std::optional<Drape> wrap_decal;
  std::optional<cv::Mat> cylinder_profile;  // n x 2 CV_64F: axis x, radius

  // centres and measurements
  cv::Mat quad_centres;  // n x 2 CV_64F
  std::optional<std::vector<double>> defocus_sigma, motion_blur_px;
  int64_t first_frame = 0, last_frame = 0;  // render_frames = first .. last - 1

  // full-size source
  std::unique_ptr<finepass::FullFrameReader> full_reader;
  double full_scale = 1.0;

  // artwork
  cv::Mat logo_premult;  // CV_32FC4
  bool ink_off = false;
  std::optional<nprandom::Generator> texture_rng;
};

// Stages (clip_stages.cpp, clip_frame.cpp).
void read_inputs(ClipRun& r);
bool hand_off_print_look(ClipRun& r);  // true: the print look rendered the clip
void build_quads(ClipRun& r);
void wrap_stage(ClipRun& r);  // wrap grid and its corrections; nothing outside wrap mode
void quad_centres(ClipRun& r);
void cylinder_turn(ClipRun& r);  // nothing outside cylinder mode
void measure_clip(ClipRun& r);
void open_full_source(ClipRun& r);
void prepare_artwork(ClipRun& r);
void frame_loop(ClipRun& r);
void finish_run(ClipRun& r);

// The clip's blur series: edge-blur readings per frame, reduced over the
// whole clip in frame order. A parallel render measures the frames in its
// children, reduces once and hands every process the series in a file.
struct ClipMeasures {
  std::optional<std::vector<double>> defocus_sigma, motion_blur_px;
};
// Readings of frames f0 .. f1 - 1 (n entries each; NaN outside the range and
// where a frame's quad is not finite).
void measure_frames(const ClipRun& r, int64_t f0, int64_t f1, std::vector<double>& ds,
                    std::vector<double>& mb);
ClipMeasures reduce_measures(const std::vector<double>& ds, const std::vector<double>& mb);
// The two lines a run prints about its measurements (none without a defocus series).
void print_measures(std::ostream& out, const ClipMeasures& m);
// Files (npz, float64): a child's readings, merged by range into ds and mb
// (sized to the clip), and the reduced series.
void save_frame_measures(const std::string& path, const std::vector<double>& ds,
                         const std::vector<double>& mb);
void load_frame_measures(const std::string& path, int64_t f0, int64_t f1, std::vector<double>& ds,
                         std::vector<double>& mb);
void save_measures(const std::string& path, const ClipMeasures& m);
ClipMeasures load_measures(const std::string& path, int n);

// One drawn frame's compositing inputs and the finished crop (clip_frame.cpp).
struct CropLook {
  cv::Mat bg;     // ch x cw CV_32FC3 0..1
  cv::Mat mask;   // ch x cw CV_32F 0..1
  cv::Mat alpha;  // ch x cw CV_32F
  cv::Mat col;    // ch x cw CV_32FC3 straight colour
};
// The look of the surface applied to col (not with --plain); draws the grain
// from `rng` when it is used.
void apply_look(const Options& o, bool ink_off, const cv::Mat& frame_picture, CropLook& c,
                nprandom::Generator& rng);
// bg and col mixed by alpha into frame's crop box at (x0, y0), clipped to 0..1.
void composite_into(cv::Mat& frame, const CropLook& c, int x0, int y0);

}  // namespace lv::clipforge
