/*
 * Finds straight edges of the object along lines of constant u or v in the Quad's unit square, and
 * follows them through the clip. frame_gradients supplies Sobel gradients of a smoothed frame, and
 * rectified_strip samples the gradient component along a profile mapped into the image by the
 * Quad's homography. find_edge_line picks strong peaks on fixed profiles in a reference frame.
 * track_edge_lines then follows each peak forward and backward, frame by frame, until it is lost.
 * edge_line_cache chooses the reference frames, keeps the long tracks and optionally stores them
 * as JSON, and edge_line_offsets turns tracked positions into pixel offsets from the reference.
 */
#include "engine/lumivarn_engine/wrap/landmarks/edge_lines.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/picture/homography.hpp"
#include "support/fileio.hpp"
#include "support/numeric.hpp"

namespace lv::landmarks {

namespace fs = std::filesystem;

Gradients frame_gradients(const std::string& run, int64_t f) {
  Gradients out;
  out.g = smooth_gray(run, f);
  // The float32 output keeps negative derivatives; gx and gy are first derivatives in x and y.
  cv::Sobel(out.g, out.gx, CV_32F, 1, 0);
  cv::Sobel(out.g, out.gy, CV_32F, 0, 1);
  return out;
}

Strip rectified_strip(const Gradients& grad, const picture::QuadD& q, const std::string& axis,
                      double fixed, std::span<const double> ts) {
  if (!picture::all_finite(q))
    throw std::invalid_argument("a profile needs a Quad of four finite points");
  if (ts.size() < 2) throw std::invalid_argument("a profile needs at least two samples");
  if (grad.g.dims != 2) throw std::invalid_argument("the smoothed frame is not two-dimensional");
  const size_t n = ts.size();
  std::vector<cv::Point2f> uv(n);
  const float fx = static_cast<float>(fixed);
  for (size_t k = 0; k < n; ++k) {
    const float t = static_cast<float>(ts[k]);
    // Only "u" varies u along the strip with v fixed. Any other axis string varies v with u fixed.
    uv[k] = axis == "u" ? cv::Point2f(t, fx) : cv::Point2f(fx, t);
  }
  Strip out;
  // The homography maps the unit square onto the Quad; t outside [0, 1] extrapolates beyond it.
  cv::perspectiveTransform(uv, out.p, cv::Mat(picture::unit_square_homography(q)));
  const int h = grad.g.rows, w = grad.g.cols;
  cv::Mat xs(1, static_cast<int>(n), CV_32F), ys(1, static_cast<int>(n), CV_32F);
  std::vector<uint8_t> ok(n);
  // Clamping into [1, w-2] and [1, h-2] keeps remap reading inside the image. Samples that needed
  // clamping get strength 0 through ok.
  const float lo = 1.0f, hx = static_cast<float>(w - 2), hy = static_cast<float>(h - 2);
  for (size_t k = 0; k < n; ++k) {
    const cv::Point2f p = out.p[k];
    ok[k] = p.x >= 1 && p.y >= 1 && p.x < w - 2 && p.y < h - 2;
    // NaN stays NaN under the clip, as np.clip leaves it; remap treats it as outside.
    xs.at<float>(static_cast<int>(k)) = std::isnan(p.x) ? p.x : std::clamp(p.x, lo, hx);
    ys.at<float>(static_cast<int>(k)) = std::isnan(p.y) ? p.y : std::clamp(p.y, lo, hy);
  }
  cv::Mat a, b;
  cv::remap(grad.gx, a, xs, ys, cv::INTER_LINEAR);
  cv::remap(grad.gy, b, xs, ys, cv::INTER_LINEAR);
  out.s.resize(n);
  for (size_t k = 0; k < n; ++k) {
    // np.gradient along the samples: central inside, one-sided at the ends.
    cv::Point2f d = k == 0       ? out.p[1] - out.p[0]
                    : k == n - 1 ? out.p[n - 1] - out.p[n - 2]
                                 : (out.p[k + 1] - out.p[k - 1]) / 2.0f;
    // The 1e-9 avoids dividing by zero when neighbouring samples coincide.
    const float len = std::sqrt(d.x * d.x + d.y * d.y) + 1e-9f;
    d.x /= len;
    d.y /= len;
    // The gradient is projected onto the strip direction; the abs below makes dark-to-light and
    // light-to-dark edges count alike.
    const float v = a.at<float>(static_cast<int>(k)) * d.x + b.at<float>(static_cast<int>(k)) * d.y;
    out.s[k] = ok[k] ? std::abs(v) : 0.0f;
  }
  return out;
}

namespace {

// The mask index of a coordinate: truncated toward zero and clipped into
// 0..size-1; NaN or beyond int64 count as the smallest integer (NumPy's x86
// cast), so clip to 0.
int mask_index(float x, int size) {
  const double t = std::trunc(static_cast<double>(x));
  // For example, x = -0.7 truncates to -0 and gives 0, x = 12.9 gives 12, and x = 1e10 in a
  // 640-wide mask gives 639.
  if (!(t > 0.0) || !(t < 0x1p63)) return 0;
  return static_cast<int>(std::min(t, static_cast<double>(size - 1)));
}

std::vector<uint8_t> inside(const cv::Mat& mask, const std::vector<cv::Point2f>& p) {
  std::vector<uint8_t> out(p.size());
  for (size_t k = 0; k < p.size(); ++k)
    out[k] = mask.at<uint8_t>(mask_index(p[k].y, mask.rows), mask_index(p[k].x, mask.cols)) != 0;
  return out;
}

struct Profile {
  const char* axis;
  double fixed, from, to;
};
// The three "u" profiles sample u from -0.08 to 1.08 at v = 0.25, 0.5 and 0.75. The four "v"
// profiles sample v from -1.0 to 1.6 at u = 0.2 to 0.8.
constexpr Profile kProfiles[] = {{"u", 0.25, -0.08, 1.08}, {"u", 0.5, -0.08, 1.08},
                                 {"u", 0.75, -0.08, 1.08}, {"v", 0.2, -1.0, 1.6},
                                 {"v", 0.4, -1.0, 1.6},    {"v", 0.6, -1.0, 1.6},
                                 {"v", 0.8, -1.0, 1.6}};
constexpr int kSamples = 900;

// std::max_element returns the earliest of equal maxima.
size_t first_max(std::span<const float> v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

void zero(std::vector<float>& w, int64_t from, int64_t to) {  // [from, to) cut to w
  const int64_t a = std::max<int64_t>(from, 0), b = std::min<int64_t>(to, std::ssize(w));
  for (int64_t i = a; i < b; ++i) w[static_cast<size_t>(i)] = 0.0f;
}

// Peaks of one profile's smoothed strength, strongest first.
std::vector<size_t> pick_peaks(const std::vector<float>& sm, int max_peaks) {
  std::vector<size_t> peaks;
  std::vector<float> w = sm;
  // top is taken from the unedited profile; the 1e-6 keeps the 35% threshold positive.
  const double top = static_cast<double>(*std::max_element(sm.begin(), sm.end())) + 1e-6;
  const int64_t n = std::ssize(sm);
  std::vector<float> ring;
  for (int pass = 0; pass < max_peaks; ++pass) {
    const size_t k = first_max(w);
    const int64_t ki = static_cast<int64_t>(k);
    // Peak picking stops when the best remaining sample is zero or below 35% of the profile's top.
    if (w[k] <= 0.0f || w[k] < 0.35 * top) break;
    ring.clear();
    // The ring is the samples 12 to 40 away on each side, clipped to the profile. A peak at k = 5
    // has only the right side, 17..39.
    for (int64_t i = std::max<int64_t>(ki - 40, 0); i < ki - 12; ++i) ring.push_back(sm[i]);
    for (int64_t i = ki + 12; i < std::min<int64_t>(ki + 40, n); ++i) ring.push_back(sm[i]);
    // A candidate that is not 1.8 times the ring's median is rejected: only ±12 samples are
    // cleared, and the pass still counts toward max_peaks.
    if (!ring.empty() &&
        sm[k] < 1.8 * static_cast<double>(numeric::median(std::span<const float>(ring)))) {
      zero(w, ki - 12, ki + 12);
      continue;
    }
    peaks.push_back(k);
    // An accepted peak clears [k-25, k+25), so later peaks lie at least 25 samples away.
    zero(w, ki - 25, ki + 25);
  }
  return peaks;
}

double mid_distance(cv::Point2d a0, cv::Point2d a1, cv::Point2d b0, cv::Point2d b1) {
  // The result is the distance between the midpoints of segments a and b.
  const cv::Point2d d = (a0 + a1) * 0.5 - (b0 + b1) * 0.5;
  return std::sqrt(d.x * d.x + d.y * d.y);
}

}  // namespace

std::vector<EdgeLine> find_edge_line(const std::string& run, const pyjson::Value& quads,
                                     int64_t ref, int max_peaks) {
  const Gradients grad = frame_gradients(run, ref);
  const auto quad = quad_ok(quads, ref);
  // The mask and gradients are loaded before the Quad check, so a missing Quad throws only after
  // both loads.
  const cv::Mat mask = object_mask(run, ref, 7);
  if (!quad) throw std::invalid_argument("frame " + std::to_string(ref) + " has no usable Quad");
  const picture::QuadD& q = *quad;
  std::vector<EdgeLine> out;
  for (const Profile& prof : kProfiles) {
    const auto ts = numeric::linspace(prof.from, prof.to, kSamples);
    Strip st = rectified_strip(grad, q, prof.axis, prof.fixed, ts);
    const auto in = inside(mask, st.p);
    for (size_t k = 0; k < st.s.size(); ++k)
      if (!in[k]) st.s[k] = 0.0f;
    cv::Mat sm;
    // The Mat wraps st.s without copying. A zero kernel size lets OpenCV derive it from sigma 2.
    cv::GaussianBlur(cv::Mat(1, kSamples, CV_32F, st.s.data()), sm, cv::Size(0, 0), 2.0);
    const std::vector<float> smooth(sm.begin<float>(), sm.end<float>());
    // A peak at sample k is stored as ts[k]. On a "u" profile that is -0.08 + k·1.16/899.
    for (size_t k : pick_peaks(smooth, max_peaks)) out.push_back({prof.axis, prof.fixed, ts[k]});
  }
  return out;
}

namespace {

// One frame of a line's tracking from position c: the new position, or none
// when the line is lost in this frame.
std::optional<double> track_step(const Gradients& grad, const cv::Mat& mask,
                                 const picture::QuadD& q, const EdgeLine& line, double win,
                                 double c) {
  // "v" lines search three times wider, matching their wider profiles.
  const double span = line.axis == "u" ? win : 3.0 * win;
  // 121 samples centred on c, so sample 60 sits at the previous position.
  const auto ts = numeric::linspace(c - span, c + span, 121);
  const Strip st = rectified_strip(grad, q, line.axis, line.fixed, ts);
  const auto in = inside(mask, st.p);
  const auto on = std::count(in.begin(), in.end(), uint8_t{1});
  // The line counts as lost when fewer than 90% of the samples lie on the object mask.
  if (static_cast<double>(on) / static_cast<double>(in.size()) < 0.9) return std::nullopt;
  const size_t k = first_max(st.s);
  // A maximum at either end may lie outside the window, and strength below 6 is too weak; both
  // lose the line.
  if (k == 0 || k + 1 == st.s.size() || st.s[k] < 6.0f) return std::nullopt;
  // The curvature in double, the difference of the sides in float32, as
  // NumPy 1.x promotes scalars.
  const double den = static_cast<double>(st.s[k - 1]) - 2.0 * static_cast<double>(st.s[k]) +
                     static_cast<double>(st.s[k + 1]);
  // This is a parabola vertex through three samples. For s = 8, 10, 9: den = -3 and off =
  // 0.5·(8-9)/(-3) ≈ 0.167, toward the larger neighbour. A non-negative den gives no offset.
  const double off = den < 0.0 ? 0.5 * static_cast<double>(st.s[k - 1] - st.s[k + 1]) / den : 0.0;
  // The offset in samples is scaled by the sample spacing into unit-square units.
  return ts[k] + off * (ts[1] - ts[0]);
}

}  // namespace

std::vector<EdgePositions> track_edge_lines(const std::string& run, const pyjson::Value& quads,
                                            int64_t n, int64_t ref, std::span<const EdgeLine> lines,
                                            double win) {
  std::vector<EdgePositions> out;
  // Each output starts with the reference frame, then holds the forward frames ascending and the
  // backward frames descending.
  for (const EdgeLine& l : lines) out.push_back({{ref, l.t}});
  // Each direction restarts from the lines' reference positions.
  for (int64_t d : {int64_t{1}, int64_t{-1}}) {
    std::vector<double> c;
    std::vector<size_t> active;
    for (size_t i = 0; i < lines.size(); ++i) {
      c.push_back(lines[i].t);
      active.push_back(i);
    }
    // A direction stops at the clip's ends, at the first frame without a usable Quad, or once all
    // lines are lost. A lost line does not resume.
    for (int64_t f = ref + d; f >= 0 && f < n && !active.empty(); f += d) {
      const auto q = quad_ok(quads, f);
      if (!q) break;
      // Gradients and mask are loaded once per frame and shared by all active lines.
      const Gradients grad = frame_gradients(run, f);
      const cv::Mat mask = object_mask(run, f, 7);
      std::vector<size_t> still;
      for (size_t i : active)
        if (const auto next = track_step(grad, mask, *q, lines[i], win, c[i])) {
          // The next frame searches around this new position.
          c[i] = *next;
          out[i].emplace_back(f, *next);
          still.push_back(i);
        }
      active = std::move(still);
    }
  }
  return out;
}

EdgePositions track_edge_line(const std::string& run, const pyjson::Value& quads, int64_t n,
                              int64_t ref, const EdgeLine& line, double win) {
  // front() exists because exactly one line goes in.
  return std::move(track_edge_lines(run, quads, n, ref, std::span(&line, 1), win).front());
}

std::string edge_lines_json(const std::vector<TrackedLine>& lines) {
  pyjson::Array out;
  for (const auto& l : lines) {
    pyjson::Value pos = pyjson::Value::object();
    // Frame numbers become string keys, because JSON object keys are strings.
    for (const auto& [f, t] : l.pos) pos.set(std::to_string(f), t);
    out.push_back(pyjson::Value::object({{"axis", l.line.axis},
                                         {"fixed", l.line.fixed},
                                         {"t", l.line.t},
                                         {"ref", l.ref},
                                         {"pos", std::move(pos)}}));
  }
  return pyjson::dumps(pyjson::Value(std::move(out)));
}

std::vector<TrackedLine> edge_lines_from_json(const pyjson::Value& v) {
  std::vector<TrackedLine> out;
  for (const auto& e : v.as_array()) {
    TrackedLine l;
    l.line = {e.at("axis").as_string(), e.at("fixed").as_double(), e.at("t").as_double()};
    l.ref = e.at("ref").as_int();
    for (const auto& [key, t] : e.at("pos").as_object()) {
      size_t used = 0;
      // stoll throws on text with no leading number. The used check rejects trailing characters
      // such as "12a".
      const long long f = std::stoll(key, &used);
      if (used != key.size()) throw std::invalid_argument("frame key " + key + " is no integer");
      l.pos.emplace_back(f, t.as_double());
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<TrackedLine> edge_line_cache(const std::string& run, const pyjson::Value& quads,
                                         int64_t n, const std::optional<std::string>& cache) {
  // An empty cache path counts as no cache.
  const bool cached = cache && !cache->empty();
  // An existing cache file is returned as it is, without checking it against quads or n.
  if (cached && fs::exists(*cache)) return edge_lines_from_json(pyjson::load_file(*cache));
  std::set<int64_t> refs;
  // One reference frame is requested per range; the set drops coinciding choices and visits them
  // in ascending order.
  for (auto [lo, hi] : {std::pair{0.05, 0.4}, {0.3, 0.7}, {0.6, 0.95}})
    refs.insert(frame_quads(quads, n, run, lo, hi));
  std::vector<TrackedLine> out;
  for (int64_t ref : refs) {
    const auto lines = find_edge_line(run, quads, ref);
    auto tracked = track_edge_lines(run, quads, n, ref, lines);
    for (size_t i = 0; i < lines.size(); ++i)
      if (tracked[i].size() >= MIN_LINE_FRAMES)
        out.push_back({lines[i], ref, std::move(tracked[i])});
  }
  if (cached) {
    const fs::path parent = fs::path(*cache).parent_path();
    // A bare file name has no parent to create.
    if (!parent.empty()) fs::create_directories(parent);
    fileio::write_atomic(*cache, edge_lines_json(out));
  }
  return out;
}

std::vector<LineOffsets> edge_line_offsets(const pyjson::Value& quads, int64_t n,
                                           std::span<const TrackedLine> lines) {
  std::vector<LineOffsets> out;
  for (const auto& l : lines) {
    LineOffsets row{l.line.axis, l.line.fixed,
                    std::vector<double>(static_cast<size_t>(std::max<int64_t>(n, 0)),
                                        std::numeric_limits<double>::quiet_NaN())};
    const auto it =
        std::find_if(l.pos.begin(), l.pos.end(), [&](const auto& e) { return e.first == l.ref; });
    // Offsets are measured from the reference position, so that position must be present.
    if (it == l.pos.end())
      throw std::out_of_range("edge line has no position in its frame " + std::to_string(l.ref));
    const double t0 = it->second;
    for (const auto& [f, t] : l.pos) {
      const auto q = quad_ok(quads, f);
      if (!q) continue;
      if (f < 0 || f >= n)
        throw std::out_of_range("edge line frame " + std::to_string(f) + " outside 0.." +
                                std::to_string(n - 1));
      const auto& c = *q;
      // For "u" the size is the distance between the midpoints of edges c1–c2 and c0–c3; for "v"
      // it is between c3–c2 and c0–c1.
      const double size = l.line.axis == "u" ? mid_distance(c[1], c[2], c[0], c[3])
                                             : mid_distance(c[3], c[2], c[0], c[1]);
      // For example, t moving 0.02 on a Quad 200 px across gives an offset of 4 px.
      row.offsets[static_cast<size_t>(f)] = (t - t0) * size;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace lv::landmarks
