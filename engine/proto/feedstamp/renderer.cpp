// PrintRenderer: settings, construction, the look archive, and the first two
// stages of a call (fabric statistics; look values and print window).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"
#include "engine/picture/lab.hpp"
#include "engine/proto/feedstamp/renderer_internal.hpp"
#include "support/env.hpp"
#include "support/npz.hpp"
#include "support/numeric.hpp"
#include "support/picture_file.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedstamp {
namespace {

// NaN marks a measure that gave no value; the filters are fed it in place of a number, and
// `measured()` falls back to defaults.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Base padding, in pixels, around the print quad; `smear_and_pad` adds the whole-pixel smear
// length to it.
constexpr int kWindowMargin = 40;
// Cap on the shutter history; `measure_frame` drops the oldest samples beyond this count.
constexpr std::size_t kMaxShutterSamples = 300;

// The node grid over [-MARGIN, 1 + MARGIN]^2, x fastest, as G*G x 2 doubles.
cv::Mat node_grid(int g) {
  // Row `j * g + i` holds (u[i], u[j]); for g = 3, row 4 is the centre node (u[1], u[1]).
  const std::vector<double> u = numeric::linspace(-shirtink::MARGIN(), 1.0 + shirtink::MARGIN(), g);
  cv::Mat grid(g * g, 2, CV_64F);
  for (int j = 0; j < g; ++j)
    for (int i = 0; i < g; ++i) {
      grid.at<double>(j * g + i, 0) = u[i];
      grid.at<double>(j * g + i, 1) = u[j];
    }
  return grid;
}

// clip(v, 0, 1) x 255 with the fraction dropped (0.999 gives 254), NaN as 0;
// and the cloth, 255 where that is above 127, when `cloth` is given.
template <class T>
void to_mask8(const cv::Mat& m, cv::Mat& out, cv::Mat* cloth, int split) {
  // `create` keeps the existing buffer when size and type already match, so the kept per-call
  // buffers are not reallocated each frame.
  out.create(m.size(), CV_8U);
  if (cloth) cloth->create(m.size(), CV_8U);
  // Each part writes only its own rows of `out` and `cloth`, so the parts need no locking.
  detail::share_rows(m.rows, split, [&](int a, int b, int) {
    for (int y = a; y < b; ++y) {
      const T* s = m.ptr<T>(y);
      uchar* d = out.ptr<uchar>(y);
      int x = 0;
#if CV_SIMD
      if constexpr (std::is_same_v<T, float>) {
        // The same steps, a vector at a time: NaN fails v > 0 and becomes 0.
        constexpr int n = cv::v_float32::nlanes;
        const cv::v_float32 zero = cv::vx_setzero_f32(), one = cv::vx_setall_f32(1.f),
                            k255 = cv::vx_setall_f32(255.f);
        auto step = [&](int i) {
          cv::v_float32 v = cv::vx_load(s + i);
          // Clip to [0, 1]: a lane fails `v > 0` when it is negative or NaN and becomes 0.
          v = cv::v_select(v > zero, cv::v_select(v < one, v, one), zero);
          // Truncation toward zero, the same as the scalar cast below.
          return cv::v_trunc(v * k255);
        };
        // Four float vectors fill one byte vector: int32 to uint16, then uint16 to uint8; values
        // are 0..255, so neither pack saturates. Leftover columns go to the scalar loop.
        for (; x + 4 * n <= m.cols; x += 4 * n) {
          const cv::v_uint16 lo = cv::v_pack_u(step(x), step(x + n));
          const cv::v_uint16 hi = cv::v_pack_u(step(x + 2 * n), step(x + 3 * n));
          cv::v_store(d + x, cv::v_pack(lo, hi));
        }
      }
#endif
      // Finishes the row tail, or the whole row for doubles or without SIMD.
      for (; x < m.cols; ++x) {
        const T v = s[x] > T(0) ? (s[x] < T(1) ? s[x] : T(1)) : T(0);  // NaN fails both tests
        // Example: 0.999 × 255 = 254.745, stored as 254.
        d[x] = static_cast<uchar>(v * T(255));
      }
      if (!cloth) continue;
      uchar* k = cloth->ptr<uchar>(y);
      // A byte above 127 needs a mask value of at least 128/255, about 0.502.
      for (int i = 0; i < m.cols; ++i) k[i] = d[i] > 127 ? 255 : 0;
    }
  });
}

// The person mask as 8-bit, as the statistics read it.
void mask_to8(const cv::Mat& m, cv::Mat& mask8, cv::Mat* cloth = nullptr, int split = 1) {
  // Other depths are converted to float without scaling, so an 8-bit 255 becomes 255.0, is clipped
  // to 1 and gives 255.
  if (m.depth() == CV_64F) {
    to_mask8<double>(m, mask8, cloth, split);
  } else if (m.depth() == CV_32F) {
    to_mask8<float>(m, mask8, cloth, split);
  } else {
    cv::Mat f;
    m.convertTo(f, CV_32F);
    to_mask8<float>(f, mask8, cloth, split);
  }
}

// Returns the same header, sharing pixels; `what` prefixes the error text.
cv::Mat checked_mask(const cv::Mat& m, int rows, int cols, const char* what) {
  detail::require(!m.empty() && m.dims == 2 && m.channels() == 1, "ValueError",
                  std::string(what) + ": the person mask must be one 2-D channel");
  detail::require(m.rows == rows && m.cols == cols, "ValueError",
                  std::string(what) + ": the person mask is " + std::to_string(m.cols) + " x " +
                      std::to_string(m.rows) + ", expected " + std::to_string(cols) + " x " +
                      std::to_string(rows));
  return m;
}

// Runs before any work in every entry point, so later stages can assume an 8-bit BGR frame and
// finite corners.
void check_call(const cv::Mat& frame, const Quad& q) {
  detail::require(!frame.empty() && frame.type() == CV_8UC3 && frame.dims == 2, "ValueError",
                  "the frame must be an 8-bit BGR picture");
  for (const auto& p : q)
    detail::require(std::isfinite(p.x) && std::isfinite(p.y), "ValueError",
                    "the print quad has a non-finite corner");
}

cv::Point2d centre_of(const Quad& q) {
  return (q[0] + q[1] + q[2] + q[3]) / 4.0;
}

std::optional<double> finite_or_none(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

}  // namespace

// --- settings, errors, small pieces -----------------------------------------

namespace detail {

Settings parse_settings(const std::optional<std::string>& stats_every,
                        const std::optional<std::string>& folds) {
  Settings s;
  const std::string text = stats_every.value_or("3");
  const std::optional<int64_t> n = pyfmt::parse_int(text);
  if (!n)
    throw std::invalid_argument("LIVE_STATS_EVERY: invalid literal for int() with base 10: " +
                                pyfmt::repr_str(text));
  if (*n < 1 || *n > 1000000)
    throw std::invalid_argument("LIVE_STATS_EVERY: must be a whole number from 1 to 1000000: " +
                                pyfmt::repr_str(text));
  s.stats_every = static_cast<int>(*n);
  s.print_displace = folds && *folds == "1" ? 0.2 : 0.0;
  return s;
}

// Smear is shutter × speed, capped at 5% of the larger side. Example: shutter 0.5, v = (30, 40)
// gives 0.5 × 50 = 25; the 1920 cap is 96; pad = 40 + 25 = 65. A non-finite result becomes 0,
// giving pad 40.
std::pair<double, int> smear_and_pad(double shutter, cv::Point2d v, int W, int H) {
  double smear = std::min(shutter * std::hypot(v.x, v.y), 0.05 * std::max(W, H));
  if (!std::isfinite(smear)) smear = 0.0;
  return {smear, kWindowMargin + static_cast<int>(smear)};
}

// Channels are clamped to 0..1 as float and converted as one Lab pixel; the L channel is returned.
double lightness_of(const std::array<double, 3>& bgr) {
  cv::Mat px(1, 1, CV_32FC3);
  for (int i = 0; i < 3; ++i)
    px.at<cv::Vec3f>(0, 0)[i] = std::clamp(static_cast<float>(bgr[size_t(i)]), 0.0f, 1.0f);
  return double(lab32(px).at<cv::Vec3f>(0, 0)[0]);
}

// An empty result means no window to draw in; `look_and_window` then reports false.
std::optional<cv::Rect> print_window(const Quad& q, int pad, int W, int H) {
  return shirtink::padded_box(q, pad, W, H, 4);
}

cv::Mat lab32(const cv::Mat& bgr32) {
  // Lab tables are prepared before every conversion, so any thread may call this first.
  picture::init_lab_tables();
  cv::Mat out;
  cv::cvtColor(bgr32, out, cv::COLOR_BGR2Lab);
  return out;
}

// Load failures are rethrown as ValueError. `member` returns a C-order copy of the named array or
// throws KeyError; `as_doubles` accepts only f8, f4, i8 and i4; `shape_is` needs an exact shape
// match.
std::shared_ptr<const PrintRenderer::Archive> load_archive(const std::string& path) {
  npz::Archive a;
  try {
    a = npz::load_npz(path);
  } catch (const std::exception& e) {
    throw Error("ValueError", std::string("look archive: ") + e.what());
  }
  auto member = [&](const char* name) -> npz::Array {
    for (const auto& [k, v] : a)
      if (k == name) return v.c_order();
    throw Error("KeyError", std::string("look archive: no array \"") + name + "\" in " + path);
  };
  auto as_doubles = [&](const npz::Array& x, const char* name) {
    std::vector<double> out(x.size());
    switch (x.dtype) {
      case npz::DType::F8:
        std::copy(x.view<double>().begin(), x.view<double>().end(), out.begin());
        break;
      case npz::DType::F4:
        std::copy(x.view<float>().begin(), x.view<float>().end(), out.begin());
        break;
      case npz::DType::I8:
        std::copy(x.view<int64_t>().begin(), x.view<int64_t>().end(), out.begin());
        break;
      case npz::DType::I4:
        std::copy(x.view<int32_t>().begin(), x.view<int32_t>().end(), out.begin());
        break;
      default:
        throw Error("ValueError", std::string("look archive: \"") + name + "\" is not numeric");
    }
    return out;
  };
  auto shape_is = [&](const npz::Array& x, std::vector<size_t> s, const char* name) {
    if (x.shape != s) {
      std::string want, got;
      for (size_t d : s) want += (want.empty() ? "" : " x ") + std::to_string(d);
      for (size_t d : x.shape) got += (got.empty() ? "" : " x ") + std::to_string(d);
      throw Error("ValueError", std::string("look archive: \"") + name + "\" is " +
                                    (got.empty() ? "0-d" : got) + ", expected " + want);
    }
  };

  auto r = std::make_shared<PrintRenderer::Archive>();
  const npz::Array Lfab = member("Lfab");
  // Lfab fixes the frame count n; every other per-frame array must have n rows.
  if (Lfab.shape.size() != 1 || Lfab.shape[0] == 0)
    throw Error("ValueError", "look archive: \"Lfab\" must be a non-empty 1-D array");
  const size_t n = Lfab.shape[0];
  // The cap keeps n within `int`.
  if (n > 10000000) throw Error("ValueError", "look archive: too many frames");
  r->n = static_cast<int>(n);
  r->Lfab = as_doubles(Lfab, "Lfab");
  for (const char* name : {"defocus", "level"}) {
    const npz::Array x = member(name);
    shape_is(x, {n}, name);
    (std::string(name) == "defocus" ? r->defocus : r->level) = as_doubles(x, name);
  }
  for (const char* name : {"cast", "fab_rgb"}) {
    const npz::Array x = member(name);
    shape_is(x, {n, 3}, name);
    const std::vector<double> d = as_doubles(x, name);
    auto& dst = std::string(name) == "cast" ? r->cast : r->fab_rgb;
    dst.resize(n);
    // Row-major n × 3 data: row i is elements 3i..3i+2.
    for (size_t i = 0; i < n; ++i) dst[i] = {d[3 * i], d[3 * i + 1], d[3 * i + 2]};
  }
  const npz::Array shutter = member("shutter");
  // Any shape holding exactly one element is accepted.
  if (shutter.size() != 1) throw Error("ValueError", "look archive: \"shutter\" must be one value");
  r->shutter = as_doubles(shutter, "shutter")[0];

  // Each node field is n × g² × 2; frame i becomes a g² × 2 float32 Mat. A 0-d array is allowed
  // only where `allow_0d` is set and leaves `dst` empty.
  auto fields = [&](const char* name, int g, bool allow_0d, std::vector<cv::Mat>& dst) {
    const npz::Array x = member(name);
    if (allow_0d && x.shape.empty()) return;  // no bend
    const size_t nodes = size_t(g) * size_t(g);
    shape_is(x, {n, nodes, 2}, name);
    const std::vector<double> d = as_doubles(x, name);
    dst.resize(n);
    for (size_t i = 0; i < n; ++i) {
      cv::Mat m(int(nodes), 2, CV_32F);
      // Frame i's values start at i × 2 × nodes in the flat data.
      for (size_t j = 0; j < 2 * nodes; ++j) m.ptr<float>()[j] = float(d[i * 2 * nodes + j]);
      dst[i] = m;
    }
  };
  // Only B may be 0-d; Sh must always be a full field on the GS grid.
  fields("B", shirtink::GF(), true, r->B);
  fields("Sh", shirtink::GS(), false, r->Sh);
  return r;
}

}  // namespace detail

// Parsed once, on the first call, through a function-local static; a bad environment value prints
// its message and ends the process with status 1.
const Settings& settings() {
  static const Settings s = [] {
    try {
      return detail::parse_settings(env::get("LIVE_STATS_EVERY"), env::get("PRINT_FOLDS"));
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::exit(1);
    }
  }();
  return s;
}

// Formats an exception as kind(repr(message)): Error keeps its own kind, invalid_argument becomes
// ValueError, cv::Exception becomes cv2.error, anything else RuntimeError.
std::string describe(const std::exception& e) {
  std::string kind = "RuntimeError";
  if (const auto* fe = dynamic_cast<const Error*>(&e))
    kind = fe->kind();
  else if (dynamic_cast<const std::invalid_argument*>(&e))
    kind = "ValueError";
  else if (dynamic_cast<const cv::Exception*>(&e))
    kind = "cv2.error";
  return kind + "(" + pyfmt::repr_str(e.what()) + ")";
}

// Both lambdas hold copies of the Mat header, which share the frame's pixels.
MaskReader::MaskReader(cv::Mat whole_frame)
    : whole_([m = whole_frame] { return m; }), box_([m = whole_frame](const Box& b) {
        // Cut like an array slice: the box clipped to the array.
        const int x0 = std::clamp(b[0], 0, m.cols), x1 = std::clamp(b[2], x0, m.cols);
        const int y0 = std::clamp(b[1], 0, m.rows), y1 = std::clamp(b[3], y0, m.rows);
        return m(cv::Rect(x0, y0, x1 - x0, y1 - y0));
      }) {}

// Missing optionals become JSON null; numbers are rounded to 3, 2 or 1 decimals per field.
pyjson::Value Look::to_json() const {
  auto opt = [](const std::optional<double>& v, int nd) -> pyjson::Value {
    if (!v) return nullptr;
    return pyfmt::round(*v, nd);
  };
  pyjson::Value o = pyjson::Value::object();
  o.set("level", pyfmt::round(level, 3));
  o.set("defocus", pyfmt::round(defocus, 2));
  o.set("shutter", pyfmt::round(shutter, 2));
  o.set("mblur", opt(mblur, 2));
  o.set("contrast", contrast ? pyjson::Value(*contrast) : pyjson::Value());
  o.set("blend", opt(blend, 2));
  o.set("fab_L", opt(fab_L, 1));
  o.set("busy", opt(busy, 2));
  return o;
}

// --- construction -----------------------------------------------------------

PrintRenderer::PrintRenderer(const std::string& logo_path, bool recolour,
                             std::optional<std::string> plate) {
  cv::Mat img;
  try {
    // Read errors surface as ValueError, like every other logo problem.
    img = picture_file::read_working(logo_path, kMaxLogoSide);
  } catch (const std::runtime_error& e) {
    throw Error("ValueError", e.what());
  }
  detail::require(img.depth() == CV_8U && (img.channels() == 3 || img.channels() == 4),
                  "ValueError", "the logo must be an 8-bit picture with 3 or 4 channels");
  // From here on the logo is always four-channel BGRA.
  if (img.channels() == 3) cv::cvtColor(img, img, cv::COLOR_BGR2BGRA);  // alpha 255
  const bool plated = plate && !plate->empty();
  // A plate replaces the logo image and turns recolouring off.
  if (plated) {
    try {
      img = build_plate(img, *plate);
    } catch (const std::invalid_argument& e) {
      throw Error("ValueError", e.what());
    }
    recolour = false;
  }
  plate_ = plated;
  recolour_ = recolour;
  logo_src_ = img;
  // Every frame and the placement need an opaque box: refuse the logo now.
  opaque_box();
  // Node grids are built once here, for the GF and GS resolutions.
  fold_grid_ = node_grid(shirtink::GF());
  shade_grid_ = node_grid(shirtink::GS());
  // A non-empty LIVE_PRECOMP loads the archive; its errors escape the constructor.
  const std::optional<std::string> pre = env::get("LIVE_PRECOMP");
  if (pre && !pre->empty()) precomp_ = detail::load_archive(*pre);
}

// Bounding box of pixels whose alpha is above 10.
cv::Rect PrintRenderer::opaque_box() const {
  cv::Mat a, opaque;
  cv::extractChannel(logo_src_, a, 3);
  cv::compare(a, 10, opaque, cv::CMP_GT);
  detail::require(cv::countNonZero(opaque) > 0, "ValueError", "the logo has no opaque pixel");
  return cv::boundingRect(opaque);
}

// Height over width of the opaque box; a 200-wide, 100-high box gives 0.5. The width is at least 1
// because `opaque_box` demands an opaque pixel.
double PrintRenderer::aspect() const {
  const cv::Rect box = opaque_box();
  return double(box.height) / double(box.width);
}

// Readers get a shared snapshot; a later `publish` swaps the pointer without changing the Look
// they hold.
std::shared_ptr<const Look> PrintRenderer::look() const {
  std::lock_guard<std::mutex> lock(mu_);
  return look_;
}

pyjson::Value PrintRenderer::recolour_info() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recolour_info_;
}

void PrintRenderer::publish(std::shared_ptr<const Look> look) {
  std::lock_guard<std::mutex> lock(mu_);
  look_ = std::move(look);
}

// Hands out the input queued by `outside_statistics` once; later calls return empty until another
// is queued.
std::optional<PrintRenderer::StatsInput> PrintRenderer::take_statistics_input() {
  std::optional<StatsInput> in = std::move(pending_);
  pending_.reset();
  return in;
}

// `measure_mu_` keeps one measurement at a time on the shared mask buffers and filters. The mask
// must be converted before `measure_frame`, which reads `mask8_buf_` and `cloth_buf_`. The result
// is published under `mu_`.
void PrintRenderer::measure(const StatsInput& in) {
  check_call(in.frame, in.q);
  std::lock_guard<std::mutex> hold(measure_mu_);
  mask_to8(checked_mask(in.mask(), in.frame.rows, in.frame.cols, "whole frame"), mask8_buf_,
           &cloth_buf_, split_threads_);
  measure_frame(in.frame, in.q, centre_of(in.q), in.motion);
  auto m = std::make_shared<const Measured>(measured());
  std::lock_guard<std::mutex> lock(mu_);
  measured_ = std::move(m);
}

// --- a call -------------------------------------------------------------------

cv::Mat PrintRenderer::operator()(const cv::Mat& frame, const Quad& q, const MaskReader& mask,
                                  std::optional<int> f, double vis) {
  check_call(frame, q);
  // Visibility is clamped to [0, 1], and a NaN visibility becomes 0.
  Call c(frame, q, mask, f, std::isfinite(vis) ? std::clamp(vis, 0.0, 1.0) : 0.0);
  c.H = frame.rows;
  c.W = frame.cols;
  // In outside mode the measures run elsewhere; `outside_statistics` measures in place while none
  // exists, so `measured_` is set when read below.
  if (outside_) {
    outside_statistics(c);
    std::shared_ptr<const Measured> m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      m = measured_;
    }
    // With no window the input frame itself is returned.
    if (!look_and_window(c, *m)) return frame;
  } else {
    statistics_pass(c);
    if (!look_and_window(c, measured())) return frame;
  }
  // The remaining stages run in this order on the same Call.
  warp_and_shade(c);
  blur_logo(c);
  return finish(c);
}

// Built once: colour channels are multiplied by alpha. The area reducer is built only when the
// larger side exceeds `kAreaSumsFrom`.
void PrintRenderer::make_premul() {
  if (!premul_.empty()) return;
  std::vector<cv::Mat> ch;
  cv::split(logo_, ch);
  for (int i = 0; i < 3; ++i) ch[i] = ch[i].mul(ch[3]);
  cv::merge(ch, premul_);
  premul_area_ = std::max(premul_.cols, premul_.rows) > kAreaSumsFrom
                     ? picture::AreaReducer(premul_)
                     : picture::AreaReducer();
}

// Only the first call does work: it picks the recolour from this frame, builds the premultiplied
// logo, then sets `prepared_` with release, paired with the acquire in `ready()`.
void PrintRenderer::prepare(const cv::Mat& frame, const cv::Mat& person_mask, const Quad& q) {
  if (!logo_.empty()) return;
  check_call(frame, q);
  cv::Mat mask8;
  mask_to8(checked_mask(person_mask, frame.rows, frame.cols, "whole frame"), mask8);
  pick_recolour(frame, mask8, q);
  make_premul();
  prepared_.store(true, std::memory_order_release);
}

// Outside mode also needs a first measurement before it is ready.
bool PrintRenderer::ready() const {
  if (!prepared_.load(std::memory_order_acquire)) return false;
  if (!outside_) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return measured_ != nullptr;
}

// Counts calls: with stats_every 3, calls k = 0, 3, 6 measure. Every call measures while the logo
// is not yet picked. Between measures, `mask8_buf_` keeps the last measured frame's mask.
bool PrintRenderer::statistics_pass(Call& c) {
  const int k = k_frame_;
  k_frame_ = k + 1;
  const bool stats_due = k % settings().stats_every == 0 || logo_.empty();

  cv::Mat& mask8 = mask8_buf_;
  if (stats_due)
    mask_to8(checked_mask(c.mask(), c.H, c.W, "whole frame"), mask8, &cloth_buf_, split_threads_);
  if (logo_.empty()) pick_recolour(c.frame, mask8, c.q);
  make_premul();
  prepared_.store(true, std::memory_order_release);

  c.c = centre_of(c.q);
  // Per-call motion of the quad centre; the first call has zero motion.
  c.v = prev_centre_ ? c.c - *prev_centre_ : cv::Point2d(0, 0);
  prev_centre_ = c.c;
  if (!stats_due) return false;
  measure_frame(c.frame, c.q, c.c, c.v);
  return true;
}

// The first call measures synchronously so `operator()` has a Measured. After that, every
// stats_every-th call queues its input in `pending_`, and a newer input replaces one not yet
// taken.
void PrintRenderer::outside_statistics(Call& c) {
  const int k = k_frame_;
  k_frame_ = k + 1;
  if (logo_.empty()) {
    cv::Mat mask8;
    mask_to8(checked_mask(c.mask(), c.H, c.W, "whole frame"), mask8, nullptr, split_threads_);
    pick_recolour(c.frame, mask8, c.q);
  }
  make_premul();
  prepared_.store(true, std::memory_order_release);
  c.c = centre_of(c.q);
  c.v = prev_centre_ ? c.c - *prev_centre_ : cv::Point2d(0, 0);
  prev_centre_ = c.c;
  StatsInput in{c.frame, c.q, c.mask, c.v};
  bool measured_yet = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    measured_yet = measured_ != nullptr;
  }
  if (!measured_yet)
    measure(in);
  else if (k % settings().stats_every == 0)
    pending_ = std::move(in);
}

void PrintRenderer::measure_frame(const cv::Mat& frame, const Quad& q, cv::Point2d centre,
                                  cv::Point2d motion) {
  const int H = frame.rows, W = frame.cols;
  const cv::Mat& mask8 = mask8_buf_;
  // Float pictures only where the measures read them, in buffers kept between
  // calls: grey on the scene-grey sample rows and on the rows the edge-blur
  // meter can reach, and the scene thumbnail (fabric_look reads the frame's
  // bytes itself).
  const cv::Mat qm = picture::to_mat(q);
  double xmin = q[0].x, xmax = q[0].x;
  for (const auto& p : q) {
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
  }
  // Search radius is three times the quad's horizontal extent.
  const double radius = 3.0 * (xmax - xmin);
  std::vector<uint8_t> gray_rows(size_t(H), 0);
  // Every eighth row is marked for the scene-grey samples read at the loop below.
  for (int y = 0; y < H; y += 8) gray_rows[size_t(y)] = 1;
  {
    // The meter reads outline points of the cloth within `radius` of the
    // centre, 12 pixels either side along the normal, through a small blur.
    constexpr int kReach = 20;
    const cv::Rect cloth = cv::boundingRect(cloth_buf_);
    // Rows of the cloth box within `radius` of the centre, widened by `kReach` on both sides.
    const double lo = std::max(double(cloth.y), centre.y - radius) - kReach;
    const double hi = std::min(double(cloth.y + cloth.height), centre.y + radius + 1.0) + kReach;
    // An empty cloth mask, or no overlap, leaves only the sample rows marked.
    if (!cloth.empty() && lo < hi) {
      const int y0 = int(std::clamp(lo, 0.0, double(H)));
      const int y1 = int(std::clamp(hi, 0.0, double(H)));
      std::fill(gray_rows.begin() + y0, gray_rows.begin() + y1, uint8_t(1));
    }
  }
  cv::Mat& gray = gray_buf_;
  const bool fabric_box = shirtink::fabric_look_box(qm, W, H).has_value();
  detail::stats_pictures(frame, fabric_box ? std::optional(cv::Rect()) : std::nullopt, gray_rows,
                         img_buf_, gray, thumb_buf_, split_threads_);

  // The fabric's look here; the meters and the scene grey beside it.
  std::optional<shirtink::FabricLook> st;
  clipforge::EdgeBlur eb;
  std::optional<double> busy;
  double scene_grey = kNaN;
  // `fabric_look` runs on this thread; the edge meter, the grey median and busy run on a second
  // thread when `split_threads_` > 1. Each lambda writes its own variables.
  detail::run_both(
      split_threads_, [&] { st = shirtink::fabric_look(frame, mask8, qm, thumb_buf_); },
      [&] {
        eb = clipforge::measure_edge_blur(gray, cloth_buf_, centre, radius, motion);
        std::vector<float> samples;
        samples.reserve(size_t((gray.rows + 7) / 8) * size_t((gray.cols + 7) / 8));
        for (int y = 0; y < gray.rows; y += 8) {
          const float* g = gray.ptr<float>(y);
          for (int x = 0; x < gray.cols; x += 8) samples.push_back(g[x]);
        }
        // One sample every 8 pixels each way: a 1920 × 1080 grey picture gives 240 × 135 = 32400
        // samples.
        scene_grey = double(numeric::median(std::span<const float>(samples)));
        busy = fabric_detail(frame, mask8, q);
      });
  const double edge_sigma = eb.defocus;
  const double mblur_len = eb.motion_length.value_or(kNaN);
  const std::array<double, 3> nan3{kNaN, kNaN, kNaN};

  // A missing fabric look feeds NaN to its filters, the same as any measure that gave no value.
  filters_.Lfab(st ? st->Lfab : kNaN);
  filters_.p97(st ? st->p97 : kNaN);
  filters_.scene_grey(scene_grey);
  filters_.cast(st ? st->cast : nan3);
  filters_.fab_rgb(st ? st->fab_rgb : nan3);
  filters_.defocus(edge_sigma);
  filters_.mblur(mblur_len);
  filters_.busy(busy.value_or(kNaN));

  const double speed = std::hypot(motion.x, motion.y);
  // Shutter is blur length per pixel of motion, taken only above 2 px per frame; a 10 px blur at
  // speed 20 gives 0.5. Beyond 300 samples the oldest are dropped.
  if (std::isfinite(mblur_len) && speed > 2.0) {
    shutter_samples_.push_back(mblur_len / speed);
    if (shutter_samples_.size() > kMaxShutterSamples)
      shutter_samples_.erase(shutter_samples_.begin(), shutter_samples_.end() - kMaxShutterSamples);
  }
}

// Defaults stand in until a filter answers: defocus 0.8, fabric lightness 0.25, p97 0.9, scene
// grey 0. Shutter is 0.5 until 10 samples exist, then their median clamped to 0.3..0.6.
PrintRenderer::Measured PrintRenderer::measured() const {
  auto value = [](const MedianFilter& f, double dflt) { return f.scalar().value_or(dflt); };
  Measured m;
  m.defocus = value(filters_.defocus, 0.8);
  m.shutter =
      shutter_samples_.size() < 10
          ? 0.5
          : std::clamp(numeric::median(std::span<const double>(shutter_samples_)), 0.3, 0.6);
  m.fab_lightness = value(filters_.Lfab, 0.25);
  m.p97 = value(filters_.p97, 0.9);
  m.scene_grey = value(filters_.scene_grey, 0.0);
  m.mblur = finite_or_none(filters_.mblur.scalar());
  m.busy = filters_.busy.scalar();
  m.cast = filters_.cast.y();
  m.fab_rgb = filters_.fab_rgb.y();
  return m;
}

bool PrintRenderer::look_and_window(Call& c, const Measured& m) {
  c.defocus = m.defocus;
  c.shutter = m.shutter;
  c.fab_lightness = m.fab_lightness;
  const double p97 = m.p97;
  const double scene_grey = m.scene_grey;
  // Example: lightness 0.1, grey 0.15, p97 0.9: max(0.4, 0.5) = 0.5, times 0.9 = 0.45, sqrt ≈
  // 0.671, within 0.35..1.
  c.level = std::clamp(
      std::sqrt(std::clamp(std::max(4.0 * c.fab_lightness, scene_grey / 0.3), 0.2, 1.0) * p97),
      0.35, 1.0);

  // The Look is published from the measured values, before any archive values replace them below.
  auto look = std::make_shared<Look>();
  look->level = c.level;
  look->defocus = c.defocus;
  look->shutter = c.shutter;
  look->mblur = m.mblur;
  const std::optional<std::vector<double>>& fab = m.fab_rgb;
  if (fab) look->fab_L = detail::lightness_of({(*fab)[0], (*fab)[1], (*fab)[2]});
  look->blend = colour_clash(fab);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // `recolour_info_` is read under `mu_`, the same lock used by `recolour_info()`.
    if (const pyjson::Value* to = recolour_info_.find("to"); to && to->is_string())
      look->contrast = to->as_string();
  }
  look->busy = m.busy;
  publish(std::move(look));

  if (const auto& cast = m.cast) c.cast = {(*cast)[0], (*cast)[1], (*cast)[2]};
  if (fab) c.fab_rgb = {(*fab)[0], (*fab)[1], (*fab)[2]};

  // With an archive loaded, its per-frame values replace the measured ones; the frame index and
  // the quads of neighbouring frames are required.
  if (precomp_) {
    const Archive& a = *precomp_;
    detail::require(c.f.has_value(), "ValueError",
                    "a look archive is loaded: the frame index is needed");
    const int f = *c.f, n = a.n;
    detail::require(f >= 0 && f < n, "IndexError",
                    "frame " + std::to_string(f) + " is outside the look archive (" +
                        std::to_string(n) + " frames)");
    auto centre = [&](int k) {
      const auto it = quads_.find(k);
      detail::require(it != quads_.end(), "KeyError", "no quad for frame " + std::to_string(k));
      const Quad& qk = it->second;
      return (qk[0] + qk[1] + qk[2] + qk[3]) / 4.0;
    };
    // Central difference: with n = 10, f = 5 gives (c6 − c4) / 2, while f = 0 gives c1 − c0 and f
    // = 9 gives c9 − c8.
    const cv::Point2d d = centre(std::min(f + 1, n - 1)) - centre(std::max(f - 1, 0));
    c.v = (f > 0 && f < n - 1) ? d / 2.0 : d;
    // A non-finite archived lightness falls back to 0.25.
    c.fab_lightness = std::isfinite(a.Lfab[f]) ? a.Lfab[f] : 0.25;
    c.cast = a.cast[f];
    c.fab_rgb = a.fab_rgb[f];
    c.defocus = a.defocus[f];
    c.level = a.level[f];
    c.shutter = a.shutter;
  }

  // Uses the shutter and velocity in effect, archived ones when an archive is loaded.
  const auto [smear_len, pad] = detail::smear_and_pad(c.shutter, c.v, c.W, c.H);
  c.smear_len = smear_len;
  const std::optional<cv::Rect> win = detail::print_window(c.q, pad, c.W, c.H);
  // No window: the caller returns the frame unchanged.
  if (!win) return false;
  c.win = *win;
  return true;
}

}  // namespace lv::feedstamp
