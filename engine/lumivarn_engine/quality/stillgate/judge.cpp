/*
 * Measures how steadily a decal's per-frame quad moves through a run and turns that into a pass or
 * fail verdict. measure_run loads the frame times and quads, then marks a frame valid only if its
 * quad is finite, the facing file allows it, its centre lies inside the image and it is not a
 * suspect frame. From the valid frames it computes absolute jerk, jerk relative to the object's
 * own motion and object acceleration, each scaled by the squared median time step. judge_run calls
 * measure_run first, then adapts the jerk limit from anchor and camera statistics and gathers
 * landmark, hold, wobble and seam figures into a verdict object. Every verdict key must be set
 * before the LIMITS loop, because that loop looks each limit up by key in the verdict.
 */
#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/io/timing/timing.hpp"
#include "engine/lumivarn_engine/quality/stillgate/masks.hpp"
#include "engine/lumivarn_engine/quality/stillgate/run_files.hpp"
#include "engine/lumivarn_engine/quality/stillgate/stats.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/anchors.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"
#include "support/npz.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::stillgate {

namespace pyconv = records::pyconv;
using pyjson::Value;

namespace {

// A quad whose corners lie on one line (or one point) spans no area and
// measures no motion of the decal.
bool spans_area(const picture::QuadD& q) {
  // Shoelace sum, which is twice the signed area. For (0,0),(100,0),(100,100),(0,100) the edge
  // terms are 0, 10000, 10000 and 0, giving 20000. Corners on one line give 0, and any non-finite
  // corner fails the isfinite test.
  double twice = 0;
  for (size_t c = 0; c < 4; ++c) {
    const auto& a = q[c];
    const auto& b = q[(c + 1) % 4];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::isfinite(twice) && twice != 0.0;
}

// Marks values that are unmeasured; the NaN-aware helpers below skip it or spread it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Python's max(a, b) / min(a, b) of two numbers: the first wins unless the
// second is strictly larger (smaller), so an integer limit stays an integer.
bool num_less(const Value& a, const Value& b) {
  // Comparing as integers when both are integers keeps an integer limit exact. On a tie py_max and
  // py_min return their first argument, so py_max(2, 2.0) stays the integer 2.
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
  return a.as_double() < b.as_double();
}
Value py_max(const Value& a, const Value& b) {
  return num_less(a, b) ? b : a;
}
Value py_min(const Value& a, const Value& b) {
  return num_less(b, a) ? b : a;
}
Value round_number(const Value& v, int digits) {
  // An integer is returned untouched, so an integer limit is printed without a decimal part.
  return v.is_int() ? v : Value(pyfmt::round(v.as_double(), digits));
}
Value round_or_null(const std::optional<double>& v, int digits) {
  return v ? Value(pyfmt::round(*v, digits)) : Value();
}

double length(cv::Point2d p) {
  return std::sqrt(p.x * p.x + p.y * p.y);
}

// np.max of the four row lengths of a - b: NaN spreads.
double max_corner_length(const picture::QuadD& a, const picture::QuadD& b) {
  // Starts at -inf, so an infinite corner length can still win. The first NaN length makes the
  // whole result NaN.
  double m = -std::numeric_limits<double>::infinity();
  for (size_t c = 0; c < 4; ++c) {
    const double l = length(a[c] - b[c]);
    if (std::isnan(l)) return kNaN;
    m = std::max(m, l);
  }
  return m;
}

bool all_finite(const picture::QuadD& q) {
  for (const auto& p : q)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  return true;
}

// np.nanmax when any value is finite, else `fallback`.
double nanmax_or(std::span<const double> v, double fallback) {
  // Infinities enter the maximum but do not count as finite. For {NaN, inf, 2} the result is inf;
  // for {inf, NaN} it is the fallback.
  bool finite = false;
  double m = -std::numeric_limits<double>::infinity();
  for (double x : v) {
    finite = finite || std::isfinite(x);
    if (!std::isnan(x)) m = std::max(m, x);
  }
  return finite ? m : fallback;
}

picture::QuadD quad_entry(const Value& quads, int64_t i) {
  // Frames are keyed by their decimal index. A missing key throws, a null entry gives NaN corners
  // so all_finite rejects the frame, and anything else must convert to a 4 x 2 array.
  const std::string key = std::to_string(i);
  const Value* v = quads.find(key);
  if (!v) throw std::out_of_range("no quad for frame " + key);
  picture::QuadD q;
  if (v->is_null()) {  // no Quad in this frame: unusable, like a non-finite one
    for (auto& p : q) p = {kNaN, kNaN};
    return q;
  }
  const auto a = pyconv::to_float_array(*v, "quad of frame " + key);
  if (a.shape != std::vector<size_t>{4, 2})
    throw std::invalid_argument("quad of frame " + key + " is not four [x, y] pairs");
  for (size_t c = 0; c < 4; ++c) q[c] = {a.data[2 * c], a.data[2 * c + 1]};
  return q;
}

// The frame images: "*.jpg" in the frames folder, by name.
std::vector<fs::path> list_frames(const fs::path& dir) {
  // A missing or non-directory folder yields an empty list. The match is case-sensitive, and
  // sorting compares name strings byte by byte, so "10.jpg" sorts before "2.jpg".
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::vector<EndPair> load_offsets(const fs::path& path) {
  const npz::Archive a = npz::load_npz(path.string());
  const npz::Array& off = npz::member(a, "off");
  // The C-order flattening puts frame f's values at 4f..4f+3 as end0.x, end0.y, end1.x, end1.y.
  if (off.shape.size() != 3 || off.shape[1] != 2 || off.shape[2] != 2)
    throw std::invalid_argument(path.string() + ": \"off\" is not frames x 2 x 2");
  const std::vector<double> v = npz::as_doubles(off.c_order());
  std::vector<EndPair> out(off.shape[0]);
  for (size_t f = 0; f < out.size(); ++f)
    out[f] = {cv::Point2d(v[4 * f], v[4 * f + 1]), cv::Point2d(v[4 * f + 2], v[4 * f + 3])};
  return out;
}

double median_step_squared(std::span<const double> t, int64_t n) {
  // Uses the steps between the first n times. For t = 0, 0.04, 0.08 the steps are 0.04 and 0.04,
  // the median is 0.04 and the result is 0.0016.
  std::vector<double> d;
  for (int64_t i = 0; i + 1 < n; ++i) d.push_back(t[i + 1] - t[i]);
  const double m = numeric::median(d);
  return m * m;
}

}  // namespace

std::optional<std::vector<bool>> facing_usable(const Value& facing, int64_t n) {
  // A negative n gives zero entries. An object is read by frame key, with a missing key counting
  // as 1.0 (usable). An array contributes at most its first n entries, and frames past its end
  // stay usable.
  const size_t count = static_cast<size_t>(std::max<int64_t>(n, 0));
  std::vector<Value> entries;
  if (facing.is_object()) {
    for (size_t i = 0; i < count; ++i) {
      const Value* e = facing.find(std::to_string(i));
      entries.push_back(e ? *e : Value(1.0));
    }
  } else if (facing.is_array()) {
    const auto& a = facing.as_array();
    entries.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(count, a.size())));
  } else if (facing.is_string()) {
    const std::string& s = facing.as_string();
    // Each UTF-8 character of a string is one entry, so "1" is usable and "0" is not.
    for (size_t i = 0; i < s.size() && entries.size() < count;) {
      const size_t start = i;
      pyfmt::decode_utf8(s, i, true);
      entries.emplace_back(s.substr(start, i - start));
    }
  } else {
    return std::nullopt;
  }
  std::vector<bool> usable(count, true);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& e = entries[i];
    // Null entries leave the frame usable. A nested or unconvertible entry rejects the whole
    // facing data, and the caller then applies no facing filter.
    if (e.is_null()) continue;
    if (e.is_array() || e.is_object()) return std::nullopt;
    double x;
    try {
      x = pyconv::to_float(e, "facing entry");
    } catch (const pyconv::ConversionError&) {
      return std::nullopt;
    }
    // A NaN or non-positive value makes the frame unusable.
    usable[i] = x > 0;
  }
  return usable;
}

std::vector<int64_t> jerk_frames(const std::vector<double>& ratio) {
  std::vector<double> neg(ratio.size());
  // Negating turns the ascending argsort into descending ratio order, and NaN becomes -1 so it
  // sorts after every non-negative ratio. For {0.5, NaN, 2.0, 1.1} the order is 2, 3, 0, so frames
  // 2, 3 and 0 are listed. An infinite ratio takes one of the three slots but is not listed.
  for (size_t i = 0; i < ratio.size(); ++i) neg[i] = -(std::isnan(ratio[i]) ? -1.0 : ratio[i]);
  const std::vector<size_t> order = numeric::argsort(neg);
  std::vector<int64_t> out;
  for (size_t k = 0; k < std::min<size_t>(3, order.size()); ++k)
    if (std::isfinite(ratio[order[k]])) out.push_back(static_cast<int64_t>(order[k]));
  return out;
}

Measurements measure_run(const fs::path& run, const Value& quads, std::optional<int64_t> n_in,
                         std::optional<landmarks::ObjectMotion> object_motion,
                         std::optional<std::pair<double, double>> size) {
  if (!quads.is_object()) throw std::invalid_argument("the per-frame quads are not a JSON object");
  // A missing n or an n of 0 means one frame per quad entry.
  const int64_t n = (!n_in || *n_in == 0) ? static_cast<int64_t>(quads.size()) : *n_in;
  if (n < 0) throw std::invalid_argument("a negative number of frames");
  const size_t N = static_cast<size_t>(n);
  const fs::path frames_dir = run / names::frames_dir;

  std::vector<double> t = timing::frame_timing(frames_dir.string(), n).times;
  if (t.size() < N) throw std::out_of_range("fewer time stamps than frames");
  // Any extra time stamps beyond the n frames are dropped.
  t.resize(N);

  std::vector<picture::QuadD> qa(N);
  std::vector<bool> valid(N);
  for (size_t i = 0; i < N; ++i) {
    qa[i] = quad_entry(quads, static_cast<int64_t>(i));
    valid[i] = all_finite(qa[i]);
  }

  const fs::path facing = run / names::facing_dir / names::facing_file;
  std::error_code ec;
  // A parse error leaves validity as it was; other errors from loading propagate.
  if (fs::exists(facing, ec)) {
    std::optional<std::vector<bool>> usable;
    try {
      usable = facing_usable(pyjson::load_file(facing.string()), n);
    } catch (const pyjson::ParseError&) {
      // not UTF-8 or not JSON: the facing file is ignored
    }
    if (usable)
      for (size_t i = 0; i < N; ++i) valid[i] = valid[i] && (*usable)[i];
  }

  const std::vector<fs::path> frames = list_frames(frames_dir);

  // A given size wins over the first image's dimensions. The check is strict, so a centre exactly
  // on an image edge is invalid. With no images and no size the check is skipped.
  if (!frames.empty() || size) {
    double width, height;
    if (size) {
      std::tie(width, height) = *size;
    } else {
      const cv::Mat first = cv::imread(frames.front().string(), cv::IMREAD_GRAYSCALE);
      if (first.empty())
        throw std::runtime_error("cannot read the frame " + frames.front().string());
      width = first.cols;
      height = first.rows;
    }
    for (size_t i = 0; i < N; ++i) {
      if (!valid[i]) continue;
      const auto& q = qa[i];
      const double cx = (q[0].x + q[1].x + q[2].x + q[3].x) / 4;
      const double cy = (q[0].y + q[1].y + q[2].y + q[3].y) / 4;
      valid[i] = 0 < cx && cx < width && 0 < cy && cy < height;
    }
  }

  const std::vector<bool> suspect = suspect_frames(run, qa, valid, n);
  for (size_t i = 0; i < N; ++i) valid[i] = valid[i] && !suspect[i];

  // A single frame has no steps to take a median of, so 1.0 stands in as the scale.
  const double dt2 = n > 1 ? median_step_squared(t, n) : 1.0;

  std::vector<double> abs_jerk(N, kNaN);
  // Jerk is stored at the middle frame i + 1 of three consecutive valid frames. It is the largest
  // corner change between the two finite-difference velocities, times dt2. With a 0.1 s step and a
  // corner at 0, 1 and 3 px, the velocities are 10 and 20 px/s, so the jerk is 0.01 * 10 = 0.1.
  for (size_t i = 0; i + 2 < N; ++i) {
    if (!valid[i] || !valid[i + 1] || !valid[i + 2]) continue;
    picture::QuadD before, after;
    for (size_t c = 0; c < 4; ++c) {
      before[c] = (qa[i + 1][c] - qa[i][c]) / (t[i + 1] - t[i]);
      after[c] = (qa[i + 2][c] - qa[i + 1][c]) / (t[i + 2] - t[i + 1]);
    }
    abs_jerk[i + 1] = dt2 * max_corner_length(after, before);
  }

  if (!object_motion) object_motion = cached_object_motion(run, quads, n, frames);

  std::vector<double> rel_jerk(N, kNaN), object_accel(N, kNaN), accel_samples;
  if (object_motion && !object_motion->empty()) {
    std::vector<picture::QuadD> resid(N);
    std::vector<cv::Point2d> object_vel(N, {kNaN, kNaN});
    for (auto& r : resid)
      for (auto& p : r) p = {kNaN, kNaN};
    // Index i holds the step from frame i to i + 1. resid is the decal's corner velocity after
    // subtracting the object's corner motion m over that step. object_vel is the mean of m's
    // corners divided by the time step.
    for (size_t i = 0; i + 1 < N; ++i) {
      if (!valid[i] || !valid[i + 1] || i >= object_motion->size() || !(*object_motion)[i])
        continue;
      const auto& m = *(*object_motion)[i];
      const double d = t[i + 1] - t[i];
      for (size_t c = 0; c < 4; ++c) resid[i][c] = (qa[i + 1][c] - qa[i][c] - m[c]) / d;
      object_vel[i] = ((m[0] + m[1] + m[2] + m[3]) / 4) / d;
    }
    // Both rel_jerk[i] and object_accel[i] compare step i - 1 with step i. Only finite
    // accelerations are collected as samples.
    for (size_t i = 1; i + 1 < N; ++i) {
      if (all_finite(resid[i - 1]) && all_finite(resid[i]))
        rel_jerk[i] = dt2 * max_corner_length(resid[i], resid[i - 1]);
      const cv::Point2d a = object_vel[i - 1], b = object_vel[i];
      if (std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y)) {
        object_accel[i] = dt2 * length(b - a);
        accel_samples.push_back(object_accel[i]);
      }
    }
  }

  std::vector<double> judged(N), accel_window(N);
  for (size_t i = 0; i < N; ++i) {
    // When the relative jerk is finite, the smaller of the two jerks is judged, so the object's
    // motion can only lower the judged value. A NaN absolute jerk still yields NaN.
    judged[i] = std::isfinite(rel_jerk[i])
                    ? (std::isnan(abs_jerk[i]) ? kNaN : std::min(abs_jerk[i], rel_jerk[i]))
                    : abs_jerk[i];
    // The window covers frames i - 1 to i + 1, clipped at both ends; with N = 1 it is just frame
    // 0. A window with no finite value counts as 0.
    const size_t lo = i > 0 ? i - 1 : 0, hi = std::min(i + 1, N - 1);
    accel_window[i] = nanmax_or(std::span(object_accel).subspan(lo, hi - lo + 1), 0.0);
  }
  const double jerk_max = nanmax_or(judged, 0.0);
  const double jerk_abs_max = nanmax_or(abs_jerk, 0.0);
  std::optional<double> camera_accel_p75;
  // The 75th percentile needs at least 21 acceleration samples.
  if (accel_samples.size() >= 21) camera_accel_p75 = numeric::percentile(accel_samples, 75.0);

  Measurements m;
  m.n = n;
  m.t = std::move(t);
  m.frames = frames;
  m.qa = std::move(qa);
  m.valid = std::move(valid);
  m.dt2 = dt2;
  m.abs_jerk = std::move(abs_jerk);
  m.rel_jerk = std::move(rel_jerk);
  m.object_accel = std::move(object_accel);
  m.accel_samples = std::move(accel_samples);
  m.judged_jerk = std::move(judged);
  m.accel_window = std::move(accel_window);
  m.jerk_max = jerk_max;
  m.jerk_abs_max = jerk_abs_max;
  m.camera_accel_p75 = camera_accel_p75;
  m.object_motion = std::move(object_motion);
  return m;
}

Value judge_run(const fs::path& run, const Value& quads, std::optional<int64_t> n_in,
                std::optional<std::vector<double>> seams,
                std::optional<std::vector<landmarks::LandmarkEntry>> anchors,
                std::optional<std::vector<std::vector<double>>> seam_tracks,
                std::optional<landmarks::ObjectMotion> object_motion,
                std::optional<std::pair<double, double>> size,
                std::optional<std::vector<EndPair>> off, std::optional<std::vector<EndShares>> vis,
                std::optional<std::vector<cv::Mat>> grids, std::optional<bool> wrap,
                const Settings& cfg) {
  Measurements m = measure_run(run, quads, n_in, std::move(object_motion), size);
  const int64_t n = m.n;
  const size_t N = static_cast<size_t>(n);
  const std::vector<double>& t = m.t;
  const std::vector<fs::path>& frames = m.frames;
  const fs::path frames_dir = run / names::frames_dir;
  std::error_code ec;
  const std::vector<double>& judged = m.judged_jerk;
  const std::vector<double>& accel_window = m.accel_window;
  const double jerk_max = m.jerk_max, jerk_abs_max = m.jerk_abs_max;
  const std::optional<double>& camera_accel_p75 = m.camera_accel_p75;
  const std::optional<landmarks::ObjectMotion>& motion = m.object_motion;
  const bool vehicle = is_vehicle_case(run);

  // ---- checks and verdict ------------------------------------------------------------------
  if (!vehicle) {
    // For a run that is not a vehicle case, anchors, seams and seam tracks are forced empty,
    // overriding any supplied values and skipping their loading and detection.
    anchors.emplace();
    seams.emplace();
    seam_tracks.emplace();
  }
  if (!anchors)
    anchors = landmarks::feature_set(run.string(), quads, n, (run / names::features_file).string());

  Value jerk_limit = cfg.LIMITS.at("jerk");
  if (!anchors->empty()) {
    const double d2 = median_step_squared(t, n);
    std::vector<double> anchor_jerk;
    // For each anchor, at[f] points to the anchor's first position in frame f. Later duplicates
    // and frames outside 0..n - 1 are ignored.
    std::vector<const cv::Point2d*> at(N);
    for (const auto& r : *anchors) {
      std::fill(at.begin(), at.end(), nullptr);
      for (const auto& [f, p] : r.pos)
        if (f >= 0 && f < n && !at[static_cast<size_t>(f)]) at[static_cast<size_t>(f)] = &p;
      for (size_t i = 1; i + 1 < N; ++i) {
        if (!at[i - 1] || !at[i] || !at[i + 1]) continue;
        const cv::Point2d b = (*at[i] - *at[i - 1]) / (t[i] - t[i - 1]);
        const cv::Point2d a = (*at[i + 1] - *at[i]) / (t[i + 1] - t[i]);
        anchor_jerk.push_back(d2 * length(a - b));
      }
    }
    // With 31 or more samples the limit becomes min(max(limit, 1.5 * p95), 3.0). A limit of 0.8
    // with p95 0.4 stays 0.8, while p95 2.4 gives 3.0. The cap also lowers any configured limit
    // above 3.0.
    if (anchor_jerk.size() >= 31) {
      const double p = numeric::percentile(anchor_jerk, 95.0);
      jerk_limit = py_min(py_max(jerk_limit, Value(1.5 * p)), Value(3.0));
    }
  }
  // Camera acceleration can only raise the limit, and that raise is capped at JERK_MAX_LIMIT.
  if (camera_accel_p75)
    jerk_limit = py_max(
        jerk_limit, py_min(Value(cfg.CAM_K.as_double() * *camera_accel_p75), cfg.JERK_MAX_LIMIT));

  const int64_t anchors_found = static_cast<int64_t>(anchors->size());
  const auto rigid = landmarks::rigid_anchors(quads, *anchors, motion ? &*motion : nullptr);
  // This cleaned table feeds the hold measure, the wobble statistics and the "anchors" count.
  const auto table =
      landmarks::clean(landmarks::landmark_table(quads, n, rigid, grids ? &*grids : nullptr));

  // Offsets are loaded from file only for vehicle runs. Visibility shares are computed only when
  // there are offsets and frame images.
  if (!off && fs::exists(run / names::offsets_file, ec) && is_vehicle_case(run))
    off = load_offsets(run / names::offsets_file);
  if (!vis && off && !off->empty() && !frames.empty()) vis = decal_mask_area(run, quads, n);
  const auto hold = hold_unsupported(quads, n, off, std::optional(table), t, vis, cfg);

  // The table is split into thirds by integer division, so n = 10 gives the frame ranges 0..3,
  // 3..6 and 6..10. Only keys starting with 'v' count, and each figure is the largest over them,
  // or 0 when there are none.
  const int64_t k = n / 3;
  const auto wobble = landmarks::wobble_stats(table, {{0, k}, {k, 2 * k}, {2 * k, n}});
  std::optional<double> height_range, height_wobble;
  for (const auto& [key, w] : wobble) {
    if (key.empty() || key[0] != 'v') continue;
    if (!height_range || w.range > *height_range) height_range = w.range;
    if (!height_wobble || w.wobble > *height_wobble) height_wobble = w.wobble;
  }

  // Supplied tracks win. Otherwise seams come from wrap_seams, with one detected seam added for a
  // vehicle wrap run whose frames folder exists; no seams means no tracks.
  if (!seam_tracks) {
    if (!seams) {
      seams = wrap_seams(run);
      if (seams->empty() && vehicle && is_wrap_run(run) && fs::exists(frames_dir, ec)) {
        const auto s = landmarks::detect_seams(run.string(), quads, n);
        if (s) seams->push_back(*s);
      }
    }
    seam_tracks =
        seams->empty() ? std::vector<std::vector<double>>{} : seam_series(run, quads, n, *seams);
  }
  const RangeDrift along = range_and_drift(*seam_tracks, t, n, cfg);

  Value v = Value::object();
  v.set("jerk", pyfmt::round(jerk_max, 2));
  v.set("height_range", height_range.value_or(0.0));
  v.set("height_wobble", height_wobble.value_or(0.0));
  v.set("anchors", static_cast<int64_t>(table.size()));
  v.set("along_range", round_or_null(along.range, 1));
  v.set("along_drift", round_or_null(along.drift, 1));
  v.set("seams", static_cast<int64_t>(seam_tracks->size()));
  v.set("hold_unsupported", hold ? Value(*hold) : Value());
  // seam_range repeats along_range under a second key, so a limit can be set on either name.
  v.set("seam_range", *v.find("along_range"));
  v.set("jerk_limit", round_number(jerk_limit, 2));
  v.set("jerk_abs", pyfmt::round(jerk_abs_max, 2));
  v.set("camera_accel_p75", round_or_null(camera_accel_p75, 2));
  v.set("vehicle", vehicle);
  v.set("anchors_found", anchors_found);

  // The decal's jerk against the limit, raised where the object itself accelerates.
  std::vector<double> ratio(N);
  const double local_k = cfg.LOCAL_K.as_double();
  const double base = jerk_limit.as_double();
  for (size_t i = 0; i < N; ++i) {
    // The ratio is judged jerk divided by max(limit, LOCAL_K * acceleration window), and a NaN in
    // either part gives a NaN ratio. With a limit of 1.0, LOCAL_K of 2 and a window of 0.7, the
    // divisor is 1.4, so a jerk of 2.1 gives a ratio of 1.5.
    const double local = local_k * accel_window[i];
    const double den = (std::isnan(base) || std::isnan(local)) ? kNaN : std::max(base, local);
    ratio[i] = judged[i] / den;
  }
  const bool any_finite =
      std::any_of(ratio.begin(), ratio.end(), [](double r) { return std::isfinite(r); });
  // Rounding to 2 decimals happens before the comparison, so a ratio of 1.004 becomes 1.0 and does
  // not fail.
  const double jerk_ratio = any_finite ? pyfmt::round(nanmax_or(ratio, 0.0), 2) : 0.0;
  v.set("jerk_ratio", jerk_ratio);
  Value frames_list = Value::array();
  for (int64_t f : jerk_frames(ratio)) frames_list.push_back(f);
  v.set("jerk_frames", frames_list);

  std::vector<std::string> fails;
  if (jerk_ratio > 1) fails.push_back("jerk");
  // Keys that are absent or null in the verdict are skipped, for example along_range without
  // seams. Booleans compare as 1 or 0, two integers compare as integers, and only a value strictly
  // above its limit fails.
  for (const auto& [key, limit] : cfg.LIMITS.as_object()) {
    if (key == "jerk") continue;
    const Value* got = v.find(key);
    if (!got || got->is_null()) continue;
    // Every verdict value set so far is a number or a flag (a list is refused at load).
    const double x = got->is_bool() ? (got->as_bool() ? 1.0 : 0.0) : got->as_double();
    if (got->is_int() && limit.is_int() ? got->as_int() > limit.as_int() : x > limit.as_double())
      fails.push_back(key);
  }
  // Without one finite jerk sample over three quads that span an area, nothing
  // was judged: that is no pass.
  bool measured = false;
  // Frames whose quads have zero area can carry finite jerk, so at least one middle frame with
  // three area-spanning quads is required.
  for (size_t i = 1; i + 1 < N && i + 1 < m.qa.size() && !measured; ++i)
    measured = std::isfinite(judged[i]) && spans_area(m.qa[i - 1]) && spans_area(m.qa[i]) &&
               spans_area(m.qa[i + 1]);
  if (!measured) fails.push_back(UNMEASURED);
  const bool wrap_run = wrap ? *wrap : is_wrap_run(run);
  std::vector<std::string> advisory;
  // Advisory keys apply only to runs that are not wrap runs. A failing advisory key goes to
  // advisory_fails, and only the remaining failures decide pass.
  if (!wrap_run)
    for (auto key : ADVISORY_KEYS) advisory.emplace_back(key);
  auto listed = [&](const std::string& key) {
    return std::find(advisory.begin(), advisory.end(), key) != advisory.end();
  };
  Value counted = Value::array(), advice = Value::array(), advisory_v = Value::array();
  for (const auto& key : fails) (listed(key) ? advice : counted).push_back(key);
  for (const auto& key : advisory) advisory_v.push_back(key);
  const bool pass = counted.size() == 0;
  v.set("fails", std::move(counted));
  v.set("advisory", std::move(advisory_v));
  v.set("advisory_fails", std::move(advice));
  // The note is added whenever the cleaned landmark table is empty, whatever the anchor count
  // found.
  if (table.empty()) v.set("note", NO_ANCHORS_NOTE);
  v.set("pass", pass);
  return v;
}

}  // namespace lv::stillgate
