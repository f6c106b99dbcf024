// Placement audit: an offline judge of how well a logo was placed in a
// rendered clip (size in the frame and on the object, letter size, wrap
// coverage, edges and details under it, contrast, tilt).
//
// Measuring half: read a finished run folder, analyse the logo's letters,
// pick a few frames with the logo in view and measure them into a
// PlacementRecord. Judging half: turn a record into statistics and failure
// codes against LIMITS. The `spotaudit RUN_DIR` command does both and prints
// one JSON line. The logo contrast chooser (badgetone) reuses letter_mask,
// to_lab, logo_canvas and warp_logo.
//
// Everything here is pure computation: no state between calls, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/pyjson.hpp"

namespace lv::spotaudit {

namespace fs = std::filesystem;

// The four image points of the logo's corners: top-left, top-right,
// bottom-right, bottom-left (the images of the unit square's corners).
using Quad = std::array<cv::Point2d, 4>;

// ---- constants -------------------------------------------------------------

// Ordered (key, value) tables: lookup by key, iteration in listed order.
using Limits = std::vector<std::pair<std::string, double>>;
using Messages = std::vector<std::pair<std::string, std::string>>;

// Default thresholds of the judge, one per failure code's test.
extern const Limits LIMITS;
// Lightness gradient (L* per pixel) above which a surface pixel is detail.
inline constexpr double DETAIL_GRAD = 2.5;
// Lightness difference below which an ink pixel does not stand out.
inline constexpr double INK_DL = 12.0;
// Width of the logo inside the canvas, pixels.
inline constexpr int CANVAS_PX = 192;
// Canvas margin on each side as a share of the logo's width / height.
inline constexpr double MARGIN = 0.25;
// Largest number of evenly spread frames that measure() samples.
inline constexpr int64_t SAMPLE_FRAMES = 10;
// Failure code -> message.
extern const Messages FAIL_MESSAGES;
inline constexpr char NEVER_IN_VIEW[] = "logo never in view";

// Value under `key`; std::out_of_range naming the key when missing.
double limit(const Limits& limits, std::string_view key);
// Message of a failure code, nullptr when it has none.
const std::string* fail_message(std::string_view code);

// ---- logo letters ------------------------------------------------------------

struct LogoLetters {
  cv::Mat alpha;                      // alpha plane (cut to the visible box when cropped)
  cv::Mat bgr;                        // colour, 3 channels, cut the same way
  double aspect = 1.0;                // width / height of the visible box
  std::optional<double> letter_frac;  // letter height / opaque height
  cv::Mat letters;                    // 255 on letter-height parts; empty = none
};

// Height of the logo's most populated row of equal letters as a share of the
// opaque (alpha > 128) height; nullopt without a row of at least 3.
std::optional<double> letter_frac(const cv::Mat& alpha);
// Splits a logo picture (grey, BGR or BGRA) into colour and alpha, finds the
// visible box (alpha > 10) and the letters. Throws std::invalid_argument when
// no pixel is visible.
LogoLetters letter_mask(const cv::Mat& img, bool crop = true);

// ---- run inputs ----------------------------------------------------------------

struct HintBox {
  int64_t frame = 0;
  std::vector<double> box;  // left, top, right, bottom in frame pixels
};

// The run's case JSON (CASE_FILE, else CASE_FILE_ALT); an empty object when
// neither exists or parses.
pyjson::Value read_artifact_json(const fs::path& run);
// The hint box the person drew, when the case says it is used.
std::optional<HintBox> read_hint_box(const fs::path& run);
// "wrap", "cloth" or "rigid".
std::string run_mode(const fs::path& run);
// Per-frame visibility of the logo's side for frames 0..n-1 (at most 1.0).
std::vector<double> read_run_arrays(const fs::path& run, int64_t n);
// The wanted frames (by decoding order from 0) of a video, as 8-bit BGR;
// frames that could not be read are missing. Decoding goes through FFmpeg
// with a "file:" absolute path, so the name is never taken as a pattern or a
// protocol. Stops as soon as every wanted frame is in.
std::map<int64_t, cv::Mat> read_video_frames(const fs::path& path, std::span<const int64_t> wanted);
// The run's local seed frame index, nullopt when it has none or it is unusable.
std::optional<int64_t> read_seed_local(const fs::path& run);

// ---- Lab and logo canvas ------------------------------------------------------------

// Logo rectangle w x h at (mx, my) inside a (w + 2mx) x (h + 2my) canvas.
struct Canvas {
  int w = 0, h = 0, mx = 0, my = 0;
  int width() const { return w + 2 * mx; }
  int height() const { return h + 2 * my; }
  cv::Rect logo_rect() const { return {mx, my, w, h}; }
  friend bool operator==(const Canvas&, const Canvas&) = default;
};

// CIE L* (0..100, float32) of an 8-bit BGR picture.
cv::Mat to_lab(const cv::Mat& bgr);
// Canvas of a logo with this width/height ratio. Throws std::invalid_argument
// for 0 or NaN.
Canvas logo_canvas(double aspect);
// The part of `img` under `q` rectified into the canvas of `aspect`; 0 outside.
cv::Mat warp_logo(const cv::Mat& img, const Quad& q, double aspect, int interp = cv::INTER_LINEAR);

namespace detail {
// Makes OpenCV's Lab conversion tables once (thread-safe); call before a Lab cvtColor that
// may be the first in the process while other threads convert too.
void init_lab_tables();
// warp_logo(to_lab(bgr), q, aspect) rounded to whole L* units as 8-bit: the canvas lightness
// the audit records. Lightness is computed only where the warp reads.
cv::Mat canvas_lightness(const cv::Mat& bgr, const Quad& q, double aspect);
}  // namespace detail

// ---- placement record ---------------------------------------------------------------

// What measure() finds in one run. Per-frame series have one entry per
// measured frame (ascending); canvas planes are 8-bit of logo_canvas(aspect).
struct PlacementRecord {
  std::vector<int64_t> frames;
  std::vector<double> qw, qh;  // quad width / height, px
  std::vector<double> obj_along,
      obj_across;                    // object extent along/across the logo, NaN if unmeasured
  std::vector<double> obj_w, obj_h;  // object extent in x / y
  std::vector<double> tilt;          // degrees, NaN without an edge line
  std::vector<cv::Mat> src_L, out_L, mask;  // canvas planes (L* 0..100, L*, 0/1)
  std::optional<double> tilt_seed;          // absent when the seed frame was not measured
  int64_t W = 0, H = 0, n = 0, n_visible = 0;
  double aspect = 1.0;
  double letter_frac = -1.0;   // -1.0: no letters
  cv::Mat alpha_r, letters_r;  // logo alpha / letters at the canvas logo size
  std::string mode = "rigid";
  std::string surface = "generic";
  int64_t hint_frame = -1;
  std::vector<double> hint_box = {0.0, 0.0, 0.0, 0.0};
};

// Compressed .npz readable by numpy.load(allow_pickle=False); ".npz" is
// appended when missing; an existing file is replaced atomically.
void save(const PlacementRecord& rec, const fs::path& path);
// Reads what save() writes. Throws lv::npz::Error or std::runtime_error
// naming the member on a missing or malformed member.
PlacementRecord load(const fs::path& path);

// ---- measurement ----------------------------------------------------------------------

// The hint argument of measure(): read it from the run, none, or given.
class HintArg {
 public:
  static HintArg automatic() { return HintArg(true, std::nullopt); }
  static HintArg none() { return HintArg(false, std::nullopt); }
  static HintArg given(HintBox h) { return HintArg(false, std::move(h)); }
  bool is_auto() const { return auto_; }
  const std::optional<HintBox>& value() const { return value_; }

 private:
  HintArg(bool a, std::optional<HintBox> v) : auto_(a), value_(std::move(v)) {}
  bool auto_;
  std::optional<HintBox> value_;
};

// Measures the run folder `run`. `logo` empty: LOGO_FILE in the run's parent.
// Every read failure ends the call with an error; frames whose picture or
// mask is missing are left out.
PlacementRecord measure(const fs::path& run, const fs::path& logo = {},
                        const HintArg& hint = HintArg::automatic(),
                        int64_t samples = SAMPLE_FRAMES);

// ---- edges -----------------------------------------------------------------------------

// Signed angle (degrees, within (-30, 30)) between the logo's axes and the
// object's best straight outline segment; nullopt when there is none.
std::optional<double> edge_lines(const cv::Mat& mask, const Quad& q);

struct EdgeWhere {
  std::string orientation;  // "v" or "h"
  double tilt = 0.0;        // degrees, one of -30, -25, ..., 30
  int offset = 0;           // canvas px from the logo rectangle's left / top edge
  friend bool operator==(const EdgeWhere&, const EdgeWhere&) = default;
};
struct EdgeStep {
  double step = 0.0;  // L* units; 0.0 when no boundary qualifies
  std::optional<EdgeWhere> where;
};
// Largest lightness step along a straight boundary through the logo area
// that is consistent along its whole length, in canvas planes.
EdgeStep edge_step(const cv::Mat& L, const cv::Mat& mask, double aspect);

// ---- judge -------------------------------------------------------------------------------

// Share of the surface under the logo (object interior, median over frames)
// whose lightness gradient exceeds DETAIL_GRAD; nullopt with too little surface.
std::optional<double> detail_energy(const PlacementRecord& rec);

struct Judgement {
  pyjson::Value stats = pyjson::Value::object();  // statistics, in their fixed key order
  std::vector<std::string> fails;                 // failure codes, in their fixed order
};
// Statistics and failure codes of a record. `overrides` replace entries of
// LIMITS for this call only. Throws std::invalid_argument for a record whose
// per-frame series disagree in length or whose hint box is not 4 numbers.
Judgement judge(const PlacementRecord& rec, const Limits& overrides = {});
// Messages of the codes joined with "; " (a code without a message stands for itself).
std::string reason(const std::vector<std::string>& fails, const pyjson::Value& stats);

// ---- command -------------------------------------------------------------------------------

// {"stats": ..., "fails": [...]} as one line of Python's json.dumps text, with "\n".
std::string verdict_line(const Judgement& j);
// `spotaudit RUN_DIR`: args[0] is the run folder, further ones are ignored.
// Prints the verdict line on `out` and returns 0; on a missing argument or
// any error prints a message on `err`, nothing on `out`, and returns 1.
int run_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace lv::spotaudit
