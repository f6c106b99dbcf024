/*
 * Builds a per-frame wrap grid and corrects it step by step before handing it on for rendering.
 * run_wrap_stage loads the wrap archive and projects its 3D nodes through each frame's camera,
 * then smooths them over frame time. It then applies whichever corrections the settings name, in a
 * fixed order: landmark affine, 2D-track anchoring, edge shift, image homography, chain offsets,
 * section shifts. Each step edits WrapGrid::points in place (frames x nodes, CV_64FC2), and the
 * wobble guard may neutralise a correction before it is applied. hand_off packs the final nodes
 * and the gap texture into a Drape and fills the per-frame corners.
 */
#include "engine/lumivarn_engine/render/clipforge/wrap_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/timing/timing.hpp"
#include "engine/picture/homography.hpp"
#include "support/env.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::clipforge {
namespace {

std::string shape_text(const std::vector<size_t>& shape) {
  // Example: shape {3, 4, 2} reads "3 x 4 x 2".
  if (shape.empty()) return "a scalar";
  std::string s;
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? " x " : "") + std::to_string(shape[i]);
  return s;
}

// A numeric archive member as doubles (C order) with its shape.
struct Table {
  std::vector<size_t> shape;
  std::vector<double> v;
  // Length of the leading axis; 0 for a scalar.
  size_t rows() const { return shape.empty() ? 0 : shape[0]; }
};

[[noreturn]] void bad_shape(const std::string& path, const std::string& key, const Table& t,
                            const char* want) {
  throw std::runtime_error(path + ": '" + key + "' must be " + want + ", got " +
                           shape_text(t.shape));
}

// Takes the first member named key and refuses string arrays. Fortran-ordered data is reordered,
// so v is always row-major.
Table table(const npz::Archive& a, const std::string& path, const std::string& key) {
  for (const auto& [name, arr] : a)
    if (name == key) {
      if (arr.dtype == npz::DType::U)
        throw std::runtime_error(path + ": '" + key + "' is not a numeric array");
      return {arr.shape, npz::as_doubles(arr.fortran_order ? arr.c_order() : arr)};
    }
  throw std::runtime_error(path + ": no key '" + key + "'");
}

Table load_table(const std::string& path, const std::string& key) {
  return table(npz::load_npz(path), path, key);
}

std::vector<double> times_of(const std::string& frames_dir, int n) {
  return timing::frame_timing(frames_dir, n).times;
}

// Rows of `values` (rows x per) smoothed over the first `rows` frame times.
void smooth_rows(std::span<double> values, size_t rows, const std::string& frames_dir, int n,
                 double sigma) {
  if (rows == 0) return;
  const std::vector<double> t = times_of(frames_dir, n);
  // Only the first rows frame times are used, so rows may be fewer than n, as when a correction
  // file covers fewer frames than the grid.
  timing::smooth_over_time_inplace(values, rows, std::span<const double>(t.data(), rows), sigma);
}

// The guard over `rows` frames of values; no frames, no refusal.
bool guarded(std::vector<double>& v, int rows, std::string_view prefix, const WobbleLimit& limit,
             std::ostream& out) {
  // The column count is v.size() / rows, for example 8 corner values per frame for the 2D anchor.
  if (rows <= 0 || v.empty()) return false;
  // The Mat wraps v's buffer without copying, so the wobble is measured on v as it stands.
  const cv::Mat track(rows, static_cast<int>(v.size() / static_cast<size_t>(rows)), CV_64F,
                      v.data());
  return wobble_refused(track, prefix, limit, out);
}

double mean_abs(const std::vector<double>& v) {
  std::vector<double> a(v.size());
  for (size_t i = 0; i < v.size(); ++i) a[i] = std::abs(v[i]);
  return numeric::mean(a);  // NaN for none
}

// Frame i's nodes through the perspective map that carries `from` onto `to`,
// computed and applied in float32 as the corner solver works.
void warp_frame(WrapGrid& g, int i, const picture::QuadD& from, const picture::QuadD& to) {
  // The homography is solved from float32 corners and the nodes are moved in float32, then written
  // back as doubles.
  const cv::Matx33d M =
      picture::homography(picture::points_cast<float>(from), picture::points_cast<float>(to));
  cv::Mat f32, moved;
  g.points.row(i).convertTo(f32, CV_32FC2);
  cv::perspectiveTransform(f32, moved, cv::Mat(M));
  // dst is a header on row i of matching type and size, so convertTo writes straight into the
  // grid.
  cv::Mat dst = g.points.row(i);
  moved.convertTo(dst, CV_64F);
}

picture::QuadD plus(const picture::QuadD& q, const double* d) {
  picture::QuadD r;
  // d holds 8 values, x then y for each corner in the quad's corner order.
  for (size_t k = 0; k < 4; ++k) r[k] = {q[k].x + d[2 * k], q[k].y + d[2 * k + 1]};
  return r;
}

void check_grid(const WrapGrid& g, const char* who) {
  // points must hold one row per frame and one CV_64FC2 column per node.
  if (g.Gv < 1 || g.Gu < 1 || g.points.type() != CV_64FC2 || g.points.cols != g.Gv * g.Gu)
    throw std::invalid_argument(std::string(who) + ": malformed wrap grid");
}

}  // namespace

WobbleLimit wobble_limit(const pyjson::Value& v) {
  // The text stored beside the value is what a refusal message prints: an int as written, a float
  // in repr form.
  if (v.is_int()) return {static_cast<double>(v.as_int()), std::to_string(v.as_int())};
  if (v.is_float()) return {v.as_double(), pyfmt::repr(v.as_double())};
  throw std::runtime_error("clipforge WOBBLE_MAX must be a number");
}

const WobbleLimit& configured_wobble_max() {
  // Read once, on the first call; later calls return the same value.
  static const WobbleLimit limit = wobble_limit(config::config_value("clipforge", "WOBBLE_MAX"));
  return limit;
}

bool wobble_refused(const cv::Mat& track, std::string_view prefix, const WobbleLimit& limit,
                    std::ostream& out) {
  // A track with no frames is never refused.
  if (track.empty() || track.size[0] == 0) return false;
  const double w = track_wobble(track);
  // A NaN wobble compares false and is not refused; a wobble equal to the limit passes.
  if (!(w > limit.value)) return false;
  // The prefix ends in "(", closed here, giving for example "... wobble (3.41px > 2.5px)".
  out << prefix << pyfmt::format_fixed(w, 2) << "px > " << limit.text << "px)\n";
  return true;
}

WrapGrid project_grid(const npz::Archive& wrap, const std::string& path,
                      const std::vector<Camera>& cameras) {
  const Table grid = table(wrap, path, "grid");
  if (grid.shape.size() != 3 || grid.shape[2] != 3 || grid.shape[0] == 0 || grid.shape[1] == 0)
    bad_shape(path, "grid", grid, "Gv x Gu x 3");
  // Keeps Gv*Gu and twice that within int, as the node count and matrix sizes below are ints.
  if (grid.shape[0] * grid.shape[1] > static_cast<size_t>(std::numeric_limits<int>::max() / 2))
    bad_shape(path, "grid", grid, "of fewer nodes");
  WrapGrid g;
  g.Gv = static_cast<int>(grid.shape[0]);
  g.Gu = static_cast<int>(grid.shape[1]);
  const int N = g.Gv * g.Gu, n = static_cast<int>(cameras.size());
  g.points.create(n, N, CV_64FC2);  // every node is written below
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const Camera& cam = cameras[static_cast<size_t>(i)];
      // With P = [R | t], a node X lands at K(RX + t) in source pixels.
      const cv::Matx33d R = cam.P.get_minor<3, 3>(0, 0);
      const cv::Vec3d t(cam.P(0, 3), cam.P(1, 3), cam.P(2, 3));
      cv::Point2d* out = g.frame(i);
      for (int j = 0; j < N; ++j) {
        const double* X = grid.v.data() + 3 * j;
        const cv::Vec3d P = cam.K * (R * cv::Vec3d(X[0], X[1], X[2]) + t);
        // Nodes at or behind the camera stay finite: only their divisor is held.
        const double d = std::max(P[2], 1e-6);
        out[j] = {P[0] / d, P[1] / d};
      }
    }
  });
  return g;
}

void smooth_grid(WrapGrid& g, const std::string& frames_dir, double sigma) {
  // A sigma that is zero, negative or NaN skips smoothing.
  if (!(sigma > 0) || g.frames() == 0) return;
  check_grid(g, "smooth_grid");
  const int n = g.frames();
  // Each frame's Gv*Gu*2 numbers form one row; every number is smoothed across the n frames.
  smooth_rows(std::span<double>(g.points.ptr<double>(), g.points.total() * 2),
              static_cast<size_t>(n), frames_dir, n, sigma);
}

void landmark_correction(WrapGrid& g, const std::string& path, const WobbleLimit& limit,
                         std::ostream& out) {
  check_grid(g, "landmark_correction");
  Table corr = load_table(path, "corr");
  // For each frame, corr is a 2 x 3 affine [a b c; d e f] applied to every node as (ax+by+c,
  // dx+ey+f).
  if (corr.shape.size() != 3 || corr.shape[1] != 2 || corr.shape[2] != 3)
    bad_shape(path, "corr", corr, "F x 2 x 3");
  const int F = static_cast<int>(corr.rows());
  std::vector<double> b(static_cast<size_t>(F) * 2);
  // The guard sees only the translation terms c and f, as an F x 2 track.
  for (int i = 0; i < F; ++i) {
    b[2 * i] = corr.v[6 * i + 2];
    b[2 * i + 1] = corr.v[6 * i + 5];
  }
  // On refusal every frame's matrix becomes the identity, so the nodes stay unchanged and the run
  // continues.
  if (guarded(b, F, "landmark correction refused: it would make the decal wobble (", limit, out))
    for (int i = 0; i < F; ++i)
      std::copy_n(std::array<double, 6>{1, 0, 0, 0, 1, 0}.begin(), 6, corr.v.begin() + 6 * i);
  // Frames beyond the shorter of the file and the grid keep their current nodes.
  const int m = std::min(F, g.frames());
  const int N = g.Gv * g.Gu;
  for (int i = 0; i < m; ++i) {
    const double* A = corr.v.data() + 6 * i;
    cv::Point2d* p = g.frame(i);
    for (int j = 0; j < N; ++j)
      p[j] = {p[j].x * A[0] + p[j].y * A[1] + A[2], p[j].x * A[3] + p[j].y * A[4] + A[5]};
  }
}

void anchor_to_track2d(WrapGrid& g, const std::string& quads_path, const std::string& frames_dir,
                       double sigma, const WobbleLimit& limit, bool guard_lifted,
                       std::ostream& out) {
  check_grid(g, "anchor_to_track2d");
  const int n = g.frames();
  const pyjson::Value quads = pyjson::load_file(quads_path);
  const std::string flags_path =
      (std::filesystem::path(quads_path).parent_path() / names::TRACK2D_FLAGS_FILE).string();
  const pyjson::Value flags = pyjson::load_file(flags_path);
  if (!flags.is_array() || flags.size() < static_cast<size_t>(n))
    throw std::runtime_error(flags_path + ": needs a list of at least " + std::to_string(n) +
                             " flags");
  std::vector<picture::QuadD> gc(static_cast<size_t>(n));
  // Per frame, 8 offsets: the measured quad corner minus the grid corner, x then y.
  std::vector<double> corr(static_cast<size_t>(n) * 8);
  std::vector<double> measured_t;
  for (int i = 0; i < n; ++i) {
    gc[static_cast<size_t>(i)] = g.corners(i);
    const pyjson::Value* q = quads.find(std::to_string(i));
    if (!q) throw std::runtime_error(quads_path + ": no quad for frame " + std::to_string(i));
    if (!q->is_array() || q->size() != 4)
      throw std::runtime_error(quads_path + ": frame " + std::to_string(i) +
                               " is not four [x, y] points");
    for (size_t k = 0; k < 4; ++k) {
      const pyjson::Value& pt = q->at(k);
      if (!pt.is_array() || pt.size() != 2 || !pt.at(0).is_number() || !pt.at(1).is_number())
        throw std::runtime_error(quads_path + ": frame " + std::to_string(i) +
                                 " is not four [x, y] points");
      corr[8 * i + 2 * k] = pt.at(0).as_double() - gc[static_cast<size_t>(i)][k].x;
      corr[8 * i + 2 * k + 1] = pt.at(1).as_double() - gc[static_cast<size_t>(i)][k].y;
    }
    const pyjson::Value& f = flags.at(static_cast<size_t>(i));
    const double fv = f.is_bool() ? (f.as_bool() ? 1.0 : 0.0) : f.as_double();
    // A flag counts as measured when true or greater than 0.5.
    if (fv > 0.5) measured_t.push_back(i);
  }
  // Frames exist but none is measured, so there is nothing to fill the others from.
  if (n > 0 && measured_t.empty())
    throw std::runtime_error(flags_path + ": no frame of the 2D track is measured");
  // Unmeasured frames take the measured ones' values, held at the ends.
  if (measured_t.size() < static_cast<size_t>(n)) {
    std::vector<double> xp(measured_t.size()), fp(measured_t.size());
    for (int c = 0; c < 8; ++c) {
      for (size_t k = 0; k < measured_t.size(); ++k)
        fp[k] = corr[8 * static_cast<size_t>(measured_t[k]) + static_cast<size_t>(c)];
      for (int i = 0; i < n; ++i)
        corr[8 * i + c] = numeric::interp(static_cast<double>(i), measured_t, fp);
    }
  }
  // Smoothing runs before the guard, so the guard judges the offsets that would actually be
  // applied.
  smooth_rows(corr, static_cast<size_t>(n), frames_dir, n, sigma);
  // guard_lifted skips the check entirely. On refusal all offsets become zero, so each frame's
  // warp maps its corners onto themselves.
  if (!guard_lifted &&
      guarded(corr, n, "2D anchoring refused: it would make the decal wobble (", limit, out))
    std::fill(corr.begin(), corr.end(), 0.0);
  // Each frame's nodes follow the homography carrying its grid corners onto corners plus offsets,
  // so interior nodes bend with the quad rather than shifting rigidly.
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i)
      warp_frame(g, i, gc[static_cast<size_t>(i)],
                 plus(gc[static_cast<size_t>(i)], corr.data() + 8 * i));
  });
  // The reported mean is taken over all 8n offsets, which are zeros after a refusal.
  out << "wrap: 2D anchoring, mean corner correction " << pyfmt::format_fixed(mean_abs(corr), 2)
      << "px\n";
}

void edge_correction(WrapGrid& g, const std::string& path, const WobbleLimit& limit,
                     std::ostream& out) {
  check_grid(g, "edge_correction");
  Table shift = load_table(path, "shift");
  // Column 0 is a shift along the quad's width and column 1 along its height, both as fractions;
  // any further columns only enter the guard.
  if (shift.shape.size() != 2 || shift.shape[1] < 2)
    bad_shape(path, "shift", shift, "F x 2 (or more columns)");
  const size_t cols = shift.shape[1];
  const int m = std::min(static_cast<int>(shift.rows()), g.frames());
  const int Gv = g.Gv, Gu = g.Gu;
  std::vector<double> track(static_cast<size_t>(m) * cols);
  for (int i = 0; i < m; ++i) {
    cv::Point2d top(0, 0), bottom(0, 0);
    for (int c = 0; c < Gu; ++c) {
      top += g.node(i, 0, c);
      bottom += g.node(i, Gv - 1, c);
    }
    // span is the distance between the mean top-row node and the mean bottom-row node, so the
    // guard sees pixels: 0.01 over a 200 px span is 2 px.
    const double span = cv::norm(bottom * (1.0 / Gu) - top * (1.0 / Gu));
    for (size_t k = 0; k < cols; ++k) track[i * cols + k] = shift.v[i * cols + k] * span;
  }
  if (guarded(track, m, "edge correction refused: it would make the decal wobble (", limit, out))
    std::fill(shift.v.begin(), shift.v.end(), 0.0);
  for (int i = 0; i < m; ++i) {
    const picture::QuadD q = g.corners(i);
    const cv::Point2d top = (q[0] + q[1]) / 2, bottom = (q[3] + q[2]) / 2;
    const cv::Point2d left = (q[0] + q[3]) / 2, right = (q[1] + q[2]) / 2;
    const double h = cv::norm(bottom - top), w = cv::norm(right - left);
    // Unit vectors along the quad's height and width; the 1e-6 floor keeps a collapsed quad from
    // dividing by zero.
    const cv::Point2d v = (bottom - top) / std::max(h, 1e-6);
    const cv::Point2d u = (right - left) / std::max(w, 1e-6);
    const double s0 = shift.v[i * cols], s1 = shift.v[i * cols + 1];
    // Example: s0 = 0.05 with w = 100 and s1 = 0 moves every node 5 px along u.
    const cv::Point2d d = (s1 * h) * v + (s0 * w) * u;
    cv::Point2d* p = g.frame(i);
    // The same offset goes to every node, a rigid translation of the frame's grid.
    for (int j = 0; j < Gv * Gu; ++j) p[j] += d;
  }
}

void image_alignment(WrapGrid& g, const std::string& path, const std::string& frames_dir,
                     double sigma, std::ostream& out) {
  check_grid(g, "image_alignment");
  const Table H = load_table(path, "H");
  if (H.shape.size() != 3 || H.shape[1] != 3 || H.shape[2] != 3)
    bad_shape(path, "H", H, "F x 3 x 3");
  const int n = g.frames();
  // Frames past the end of the H file keep their nodes.
  const int m = std::min(static_cast<int>(H.rows()), n);
  std::vector<picture::QuadD> gc(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) gc[static_cast<size_t>(i)] = g.corners(i);
  std::vector<double> corr(static_cast<size_t>(m) * 8);
  for (int i = 0; i < m; ++i) {
    const picture::QuadF c32 = picture::points_cast<float>(gc[static_cast<size_t>(i)]);
    std::array<cv::Point2f, 4> moved;
    const cv::Mat src(1, 4, CV_32FC2, const_cast<cv::Point2f*>(c32.data()));
    cv::Mat dst(1, 4, CV_32FC2, moved.data());
    // H carries the frame's float32 corners to where the body moved them; the difference is the
    // per-corner correction.
    cv::perspectiveTransform(src, dst,
                             cv::Mat(3, 3, CV_64F, const_cast<double*>(H.v.data() + 9 * i)));
    for (size_t k = 0; k < 4; ++k) {
      corr[8 * i + 2 * k] = moved[k].x - gc[static_cast<size_t>(i)][k].x;
      corr[8 * i + 2 * k + 1] = moved[k].y - gc[static_cast<size_t>(i)][k].y;
    }
  }
  // Unlike the 2D anchor, smoothing here runs only for a positive sigma.
  if (sigma > 0) smooth_rows(corr, static_cast<size_t>(m), frames_dir, n, sigma);
  cv::parallel_for_(cv::Range(0, m), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i)
      warp_frame(g, i, gc[static_cast<size_t>(i)],
                 plus(gc[static_cast<size_t>(i)], corr.data() + 8 * i));
  });
  out << "wrap: aligned to the body, mean corner correction "
      << pyfmt::format_fixed(mean_abs(corr), 2) << "px\n";
}

void chain_correction(WrapGrid& g, const std::string& path, std::ostream& out) {
  check_grid(g, "chain_correction");
  const Table off = load_table(path, "off");
  if (off.shape.size() != 3 || off.shape[1] != 4 || off.shape[2] != 2)
    bad_shape(path, "off", off, "F x 4 x 2");
  const int F = static_cast<int>(off.rows());
  // A frame carries a correction when its largest |offset| is above 0 (NaN is not).
  std::vector<char> moves(static_cast<size_t>(F));
  std::vector<double> taken;
  for (int i = 0; i < F; ++i) {
    double big = 0;
    bool nan = false;
    for (int k = 0; k < 8; ++k) {
      const double a = std::abs(off.v[8 * i + k]);
      nan |= std::isnan(a);
      big = std::max(big, a);
    }
    // A frame with any NaN offset, or with all offsets zero, is left as it is and not counted.
    moves[static_cast<size_t>(i)] = !nan && big > 0;
    if (moves[static_cast<size_t>(i)])
      for (int k = 0; k < 8; ++k) taken.push_back(off.v[8 * i + k]);
  }
  const int m = std::min(F, g.frames());
  cv::parallel_for_(cv::Range(0, m), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i)
      if (moves[static_cast<size_t>(i)]) {
        const picture::QuadD c = g.corners(i);
        // The same corner-to-corner homography as the 2D anchor, with offsets taken straight from
        // the file, neither smoothed nor guarded.
        warp_frame(g, i, c, plus(c, off.v.data() + 8 * i));
      }
  });
  // taken holds 8 values per moving frame, so its size / 8 is the number of frames moved.
  out << "wrap: 2D chain correction on " << taken.size() / 8 << " frames, mean "
      << pyfmt::format_fixed(mean_abs(taken), 2) << "px\n";
}

void section_correction(WrapGrid& g, const std::string& path, const std::string& frames_dir,
                        double sigma, std::ostream& out) {
  check_grid(g, "section_correction");
  const npz::Archive a = npz::load_npz(path);
  const Table D = table(a, path, "D");
  const Table u = table(a, path, "u");
  if (D.shape.size() != 3 || D.shape[2] != 2) bad_shape(path, "D", D, "F x K x 2");
  const size_t K = D.shape[1];
  // Interpolation would silently give wrong or NaN shifts for these.
  if (u.shape.size() != 1 || u.shape[0] != K)
    bad_shape(path, "u", u, ("K = " + std::to_string(K) + " positions").c_str());
  // Positions must be finite and non-decreasing to interpolate shifts across sections.
  for (size_t s = 0; s < K; ++s) {
    if (!std::isfinite(u.v[s]))
      throw std::runtime_error(path + ": 'u' holds a non-finite section position");
    if (s > 0 && u.v[s] < u.v[s - 1]) throw std::runtime_error(path + ": 'u' must not decrease");
  }
  // Columns are placed at c / (Gu - 1) in 0..1, which needs Gu of at least 2.
  if (g.Gu < 2)
    throw std::runtime_error(path + ": the wrap grid needs two columns for section shifts");
  const int n = g.frames(), Gu = g.Gu, Gv = g.Gv;
  const int m = std::min(static_cast<int>(D.rows()), n);
  std::vector<double> shift(static_cast<size_t>(m) * Gu * 2, 0.0);
  std::vector<double> xp, fp;
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < 2; ++k) {
      xp.clear();
      fp.clear();
      for (size_t s = 0; s < K; ++s) {
        const double d = D.v[(static_cast<size_t>(i) * K + s) * 2 + static_cast<size_t>(k)];
        // A section with a non-finite shift drops out for that frame and axis.
        if (std::isfinite(d)) {
          xp.push_back(u.v[s]);
          fp.push_back(d);
        }
      }
      // With no finite section, that frame's axis keeps zero shift.
      if (xp.empty()) continue;
      for (int c = 0; c < Gu; ++c)
        shift[(static_cast<size_t>(i) * Gu + c) * 2 + k] =
            xp.size() == 1 ? fp[0] : numeric::interp(static_cast<double>(c) / (Gu - 1), xp, fp);
    }
  if (sigma > 0) smooth_rows(shift, static_cast<size_t>(m), frames_dir, n, sigma);
  for (int i = 0; i < m; ++i)
    for (int r = 0; r < Gv; ++r)
      for (int c = 0; c < Gu; ++c) {
        const double* s = shift.data() + (static_cast<size_t>(i) * Gu + c) * 2;
        // Every row of column c moves by that column's shift.
        g.node(i, r, c) += cv::Point2d(s[0], s[1]);
      }
  out << "wrap: sections held to the body, mean correction "
      << pyfmt::format_fixed(mean_abs(shift), 2) << "px\n";
}

Drape hand_off(const WrapGrid& g, const npz::Archive& wrap, const std::string& path,
               std::vector<picture::QuadD>& quads, std::ostream& out) {
  check_grid(g, "hand_off");
  const npz::Array* cut = nullptr;
  for (const auto& [name, arr] : wrap)
    if (name == "cut") cut = &arr;
  if (!cut) throw std::runtime_error(path + ": no key 'cut'");
  if (cut->shape.size() != 2 || cut->dtype == npz::DType::U)
    throw std::runtime_error(path + ": 'cut' must be a two-axis numeric picture, got " +
                             shape_text(cut->shape));
  const std::vector<double> v = npz::as_doubles(cut->fortran_order ? cut->c_order() : *cut);
  cv::Mat cut32(static_cast<int>(cut->shape[0]), static_cast<int>(cut->shape[1]), CV_32F);
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = static_cast<float>(v[i]);
  std::copy(f.begin(), f.end(), cut32.ptr<float>());
  // Replaces whatever quads held with the final corners of every grid frame.
  quads.resize(static_cast<size_t>(g.frames()));
  for (int i = 0; i < g.frames(); ++i) quads[static_cast<size_t>(i)] = g.corners(i);
  // The float32 sum, as the texture is held.
  const double total = static_cast<double>(numeric::sum(std::span<const float>(f)));
  // The count is printed as int64, so a NaN, infinite or larger sum is refused first.
  if (!(std::abs(total) < 9e18)) throw std::runtime_error(path + ": 'cut' does not sum to a count");
  out << "wrap: " << g.Gu << "x" << g.Gv << " grid, " << static_cast<int64_t>(std::trunc(total))
      << " cut texture px\n";
  // Copying the Mat header shares g.points' buffer with the Drape rather than duplicating it.
  return Drape{g.Gv, g.Gu, g.points, cut32};
}

Drape run_wrap_stage(const std::string& wrap_path, const WrapSettings& s,
                     const std::vector<Camera>& cameras, const WobbleLimit& limit,
                     std::vector<picture::QuadD>& quads, std::ostream& out) {
  const npz::Archive wrap = npz::load_npz(wrap_path);
  WrapGrid g = project_grid(wrap, wrap_path, cameras);
  // Corrections below run in this order, each acting on the grid as left by the one before.
  smooth_grid(g, s.frames_dir, s.wrap_smooth);
  if (!s.wrap_corr.empty()) landmark_correction(g, s.wrap_corr, limit, out);
  if (!s.wrap_track2d.empty()) {
    // Any non-empty NO_WOBBLE_GUARD lifts only the 2D anchoring guard; the landmark and edge
    // guards still apply.
    const auto lift = env::get("NO_WOBBLE_GUARD");
    anchor_to_track2d(g, s.wrap_track2d, s.frames_dir, s.track2d_sigma, limit,
                      lift && !lift->empty(), out);
  }
  if (!s.edge_corr.empty()) edge_correction(g, s.edge_corr, limit, out);
  if (!s.wrap_H.empty()) image_alignment(g, s.wrap_H, s.frames_dir, s.wrap_H_sigma, out);
  if (!s.wrap_off.empty()) chain_correction(g, s.wrap_off, out);
  // Section shifts reuse the image-alignment smoothing sigma.
  if (!s.wrap_D.empty()) section_correction(g, s.wrap_D, s.frames_dir, s.wrap_H_sigma, out);
  return hand_off(g, wrap, wrap_path, quads, out);
}

}  // namespace lv::clipforge
