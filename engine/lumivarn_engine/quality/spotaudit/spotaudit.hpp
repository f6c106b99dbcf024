// Placement audit: an offline judge of how well a logo was placed in a
// rendered clip (size in the frame and on the object, letter size, wrap
// coverage, edges and details under it, contrast, tilt).
//
// Measuring half: read a finished run folder, analyse the logo's letters,
// pick a few frames with the logo in view and measure them into a
// PlacementRecord. Judging half: turn a record into statistics and failure
// codes against LIMITS. The `spotaudit RUN_DIR` command does both and prints
// one JSON line. Quads, Lab, the logo canvas and the letters come from the
// shared picture layer (engine/picture).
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

#include "engine/picture/lab.hpp"
#include "engine/picture/logo_canvas.hpp"
#include "engine/picture/logo_letters.hpp"
#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::spotaudit {

namespace fs = std::filesystem;

// The four image points of the logo's corners: top-left, top-right,
// bottom-right, bottom-left (the images of the unit square's corners).
using Quad = picture::QuadD;
using picture::Canvas;
using picture::letter_frac;
using picture::letter_mask;
using picture::logo_canvas;
using picture::LogoLetters;
using picture::to_lab;
using picture::warp_logo;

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
using picture::CANVAS_PX;
// Largest number of evenly spread frames that measure() samples.
inline constexpr int64_t SAMPLE_FRAMES = 10;
// Failure code -> message.
extern const Messages FAIL_MESSAGES;
inline constexpr char NEVER_IN_VIEW[] = "logo never in view";

// Value under `key`; std::out_of_range naming the key when missing.
double limit(const Limits& limits, std::string_view key);
// Message of a failure code, nullptr when it has none.
const std::string* fail_message(std::string_view code);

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
