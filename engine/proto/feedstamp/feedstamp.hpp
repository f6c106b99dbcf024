// Live print renderer: prints the user's logo onto the tracked shirt of every
// live frame so that it takes on the fabric's light, colour cast, shading,
// folds, motion blur, defocus and texture.
//
//   lv::feedstamp::PrintRenderer r(logo_path);             // or recolour / plate
//   cv::Mat out = r(frame, quad, MaskReader(sampler), std::nullopt, vis);
//   auto look = r.look();                                 // for the status
//
// One renderer per logo choice; a call runs on one thread at a time (the
// render thread). look() and recolour_info() may be read from any thread;
// with the statistics outside, measure() runs on a thread of its own.
// Also here: build_plate (plate.hpp), MedianFilter / SmoothFilter
// (filters.hpp) and fabric_detail.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/area_reducer.hpp"
#include "engine/picture/quad.hpp"
#include "engine/proto/feedstamp/filters.hpp"
#include "engine/proto/feedstamp/plate.hpp"
#include "support/pyjson.hpp"

namespace lv::feedstamp {

// Print quad corners in frame pixels: top-left, top-right, bottom-right, bottom-left.
using Quad = picture::QuadD;

// A failure of construction or of a call: `kind` names the sort of failure
// (ValueError, IndexError, KeyError, LinAlgError), what() is its text.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& text)
      : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};
// "Kind('text')" for the render thread's error line; another exception
// counts as RuntimeError (std::invalid_argument as ValueError).
std::string describe(const std::exception& e);

// Settings read once, on first use (the driver calls settings() at start):
// LIVE_STATS_EVERY (integer >= 1, default "3") and PRINT_FOLDS ("1" exactly
// switches the fold bend on). A malformed value ends the program naming it.
struct Settings {
  int stats_every = 3;
  double print_displace = 0.0;  // 0.2 with PRINT_FOLDS=1
};
const Settings& settings();
inline constexpr double PRINT_TEXTURE = 0.7;  // fabric texture through the ink
inline constexpr double PRINT_CHROMA = 1.0;   // chroma bleed sigma, pixels
inline constexpr double PRINT_INK_MAX = 0.8;  // albedo of the brightest ink

// The person mask (0..1) of the frame for a renderer call: of a box
// (x0, y0, x1, y1), end exclusive, or of the whole frame.
class MaskReader {
 public:
  using Box = std::array<int, 4>;
  // A whole-frame mask array (one channel, any depth, 0..1); boxes are cut from it.
  explicit MaskReader(cv::Mat whole_frame);
  // A reader like live::FrameSampler: s() gives the whole frame, s(box) a box.
  template <class Sampler>
  requires requires(const Sampler& s) {
    { s() } -> std::convertible_to<cv::Mat>;
    { s(std::array<double, 4>{}) } -> std::convertible_to<cv::Mat>;
  }
  explicit MaskReader(Sampler s)
      : whole_([s] { return cv::Mat(s()); }), box_([s](const Box& b) {
          return cv::Mat(
              s(std::array<double, 4>{double(b[0]), double(b[1]), double(b[2]), double(b[3])}));
        }) {}
  MaskReader(std::function<cv::Mat()> whole, std::function<cv::Mat(const Box&)> box)
      : whole_(std::move(whole)), box_(std::move(box)) {}

  cv::Mat operator()() const { return whole_(); }
  cv::Mat operator()(const Box& b) const { return box_(b); }

 private:
  std::function<cv::Mat()> whole_;
  std::function<cv::Mat(const Box&)> box_;
};

// The look values of a call, published whole. Rounded as the status shows them.
struct Look {
  double level = 0, defocus = 0, shutter = 0;
  std::optional<double> mblur;
  std::optional<std::string> contrast;  // "near-black" / "near-white" after a recolour
  std::optional<double> blend, fab_L, busy;
  // {"level", "defocus", "shutter", "mblur", "contrast", "blend", "fab_L", "busy"}
  pyjson::Value to_json() const;
};

// How busy the fabric around the quad is (0 plain; 1: a lightness spread of
// 9 L* or a colour spread of 12 a*b*); none when too little shirt is visible.
// `frame` 8-bit BGR, `person_mask` 8-bit of the same size (> 127 is cloth).
std::optional<double> fabric_detail(const cv::Mat& frame, const cv::Mat& person_mask,
                                    const Quad& q);

class PrintRenderer {
 public:
  // Reads the logo (3 or 4 channels, at most 8192 pixels a side by its
  // header, with an opaque pixel; a 3-channel file gets an opaque alpha) as
  // picture_file::read_working gives it: 8 bits a channel, its long side
  // reduced to 2048 when longer, so the work per frame stays bounded.
  // `plate` "white", "black" or "auto" puts it on a backing plate and turns
  // the recolour off; empty or none: no plate. Reads LIVE_PRECOMP (a look
  // archive) now. Throws Error.
  explicit PrintRenderer(const std::string& logo_path, bool recolour = true,
                         std::optional<std::string> plate = std::nullopt);
  PrintRenderer(const PrintRenderer&) = delete;
  PrintRenderer& operator=(const PrintRenderer&) = delete;

  // Height over width of the logo's opaque box (alpha > 10).
  double aspect() const;

  // The frame with the logo printed: a new 8-bit BGR picture; the frame
  // passed in is never written. When the print window is under 4 pixels wide
  // or high, the frame itself (same data) is returned. `f` indexes the look
  // archive when one is loaded; `vis` (0..1) fades the ink. Throws Error.
  cv::Mat operator()(const cv::Mat& frame, const Quad& q, const MaskReader& mask,
                     std::optional<int> f = std::nullopt, double vis = 1.0);

  // The latest call's look values; null before the first call.
  std::shared_ptr<const Look> look() const;
  // The colour choice's record (null before the first call), key order kept.
  pyjson::Value recolour_info() const;

  // Lets a call's work split over a second thread: the statistics, the light
  // levels, the ink rows and the result's copy (same values to the bit; off
  // by default). set_split_threads spreads the row work over up to n threads
  // (1: none; at least 2 once split). Set both before the first call.
  void set_stats_split(bool on) { split_threads_ = on ? std::max(split_threads_, 2) : 1; }
  void set_split_threads(int n) { split_threads_ = std::clamp(n, 1, 16); }

  // What a statistics measurement reads: the frame, its quad and mask, and the
  // quad centre's motion since the call before.
  struct StatsInput {
    cv::Mat frame;
    Quad q;
    MaskReader mask;
    cv::Point2d motion;
  };
  // Statistics outside the call (off by default; set before the first call):
  // a call skips its own statistics pass and reads the look of the newest
  // measure() instead (until one is in, the call measures itself). Every
  // LIVE_STATS_EVERY-th call leaves its input for take_statistics_input().
  void set_statistics_outside(bool on) { outside_ = on; }
  // The input the latest call left (once), on the calling thread after a call.
  std::optional<StatsInput> take_statistics_input();
  // Measures the fabric statistics of `in` and publishes them for the next
  // calls; may run on another thread than the calls (measurements run one at
  // a time). Throws Error.
  void measure(const StatsInput& in);
  // Settles the working logo (the colour choice) on a frame before the first
  // call, so a new renderer can be readied away from the render thread.
  // `person_mask` as the MaskReader's whole frame gives it.
  void prepare(const cv::Mat& frame, const cv::Mat& person_mask, const Quad& q);
  // Whether a call prints without first settling the colours or (outside
  // mode) measuring: prepare() and one measure() are done. Any thread may ask.
  bool ready() const;

  // Frame quads for the archive path, by frame number.
  void set_quads(std::map<int, Quad> quads) { quads_ = std::move(quads); }

  // The colour choice, run by the first call: settles the working logo.
  void pick_recolour(const cv::Mat& frame, const cv::Mat& person_mask, const Quad& q);
  // Share 0..1 of the logo's colours within Delta E 20 of the fabric colour
  // (BGR 0..1); none without a fabric colour, logo colours or a finite colour.
  std::optional<double> colour_clash(const std::optional<std::vector<double>>& fabric_rgb) const;

  // State, for the status and for tests (read on the calling thread; with the
  // statistics outside, the filters' statistics belong to measure()).
  bool plate() const { return plate_; }
  bool recolour() const { return recolour_; }
  const cv::Mat& logo_src() const { return logo_src_; }
  const cv::Mat& logo() const { return logo_; }          // float32 BGRA 0..1; empty before
  const cv::Mat& logo_lab() const { return logo_lab_; }  // N x 3 float32; may be empty
  int k_frame() const { return k_frame_; }
  const std::optional<cv::Point2d>& prev_centre() const { return prev_centre_; }
  const std::vector<double>& shutter_samples() const { return shutter_samples_; }
  struct Filters {
    MedianFilter Lfab{4}, p97{4}, cast{4}, fab_rgb{4}, defocus{3}, mblur{2}, busy{2}, scene_grey{4};
    SmoothFilter B{2.0}, Sh{1.5};
  };
  const Filters& filters() const { return filters_; }
  bool has_archive() const { return precomp_ != nullptr; }

  struct Archive;  // the look archive's arrays, checked at construction

 private:
  struct Call;
  // The statistics' answers as a call reads them (defaults where none yet).
  struct Measured {
    double defocus = 0, shutter = 0, fab_lightness = 0, p97 = 0, scene_grey = 0;
    std::optional<double> mblur, busy;
    std::optional<std::vector<double>> cast, fab_rgb;
  };
  bool statistics_pass(Call& c);
  void outside_statistics(Call& c);
  // Feeds the filters from the frame; mask8_buf_ and cloth_buf_ hold its mask.
  void measure_frame(const cv::Mat& frame, const Quad& q, cv::Point2d centre, cv::Point2d motion);
  Measured measured() const;
  void make_premul();
  bool look_and_window(Call& c, const Measured& m);
  void warp_and_shade(Call& c);
  void blur_logo(Call& c) const;
  cv::Mat finish(Call& c);
  void publish(std::shared_ptr<const Look> look);
  cv::Rect opaque_box() const;  // alpha > 10; throws Error without one

  bool plate_ = false;
  bool recolour_ = true;
  cv::Mat logo_src_;  // 8-bit BGRA
  cv::Mat logo_;      // working logo, float32 BGRA 0..1
  static constexpr int kAreaSumsFrom = 1024;
  cv::Mat premul_;  // the working logo premultiplied, made once
  // For a working logo longer than kAreaSumsFrom: premul_'s row sums, from
  // which a frame's canvas at most half the logo's width is cut by area
  // averaging over the whole logo (as INTER_AREA on premul_ gives it) at a
  // cost that grows with the canvas's width, not the logo's area.
  picture::AreaReducer premul_area_;
  cv::Mat logo_lab_;
  Filters filters_;
  std::vector<double> shutter_samples_;
  std::optional<cv::Point2d> prev_centre_;
  cv::Mat fold_grid_, shade_grid_;  // GF*GF x 2 and GS*GS x 2, CV_64F
  std::shared_ptr<const Archive> precomp_;
  std::map<int, Quad> quads_;
  int k_frame_ = 0;
  int split_threads_ = 1;
  bool outside_ = false;
  std::optional<StatsInput> pending_;  // the call side's, in outside mode
  std::mutex measure_mu_;              // one measurement at a time, outside mode
  // Buffers kept between calls (whole-frame work and the result).
  cv::Mat mask8_buf_, img_buf_, gray_buf_, cloth_buf_, out_buf_, thumb_buf_, result_buf_;

  std::atomic<bool> prepared_{false};  // the working logo is settled
  mutable std::mutex mu_;              // guards look_, recolour_info_ and measured_
  std::shared_ptr<const Look> look_;
  std::shared_ptr<const Measured> measured_;  // outside mode: the newest measurement
  pyjson::Value recolour_info_;
};

namespace detail {
// Motion-blur kernel (k x k float32, summing to 1) for a smear along v.
cv::Mat motion_kernel(double smear_len, cv::Point2d v);
// The print window [x0, x1) x [y0, y1) around q widened by `pad`, clipped to
// the frame; nullopt when under 4 pixels wide or high.
std::optional<cv::Rect> print_window(const Quad& q, int pad, int W, int H);
// Motion smear of one exposure (capped at 5 % of the frame's longer side) and
// the window's margin, 40 pixels plus the smear.
std::pair<double, int> smear_and_pad(double shutter, cv::Point2d v, int W, int H);
// L* (0..100) of a BGR colour 0..1 (clipped).
double lightness_of(const std::array<double, 3>& bgr);
// Settings from environment texts (nullopt: unset); throws
// std::invalid_argument naming the variable.
Settings parse_settings(const std::optional<std::string>& stats_every,
                        const std::optional<std::string>& folds);
// The float pictures a statistics call reads, computed only where read: `img`
// (the frame as float BGR 0..1) inside `box` (none for an empty box), `gray`
// (its BGR2GRAY) on the rows where gray_rows[y] is set, and `thumb`, the whole
// float frame's 160-wide INTER_AREA thumbnail (left empty without a box or for
// a picture too flat for one). `img` may be left empty for an empty box. Values equal those of the
// whole-frame conversions to the bit; the rows are shared over `threads` threads.
void stats_pictures(const cv::Mat& frame, const std::optional<cv::Rect>& box,
                    const std::vector<uint8_t>& gray_rows, cv::Mat& img, cv::Mat& gray,
                    cv::Mat& thumb, int threads);
// The archive from an .npz file; Error when unreadable or misshapen.
std::shared_ptr<const PrintRenderer::Archive> load_archive(const std::string& path);
}  // namespace detail

}  // namespace lv::feedstamp
