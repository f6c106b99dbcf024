/*
 * Measures how a printed logo bends away from its per-frame quad and tests whether that bend
 * follows the fabric. deform_from_tracks and deform_from_flow fill displacement matrices of shape
 * {n, nodes, 2}, one row per frame and one (dx, dy) per base_grid node, together with support
 * weights W. They write each row through deform_row, which is a view into that row. The tracks
 * path fits residuals of tracked points against the quad homography, one frame at a time on
 * parallel workers. The flow path walks DIS optical flow outward from a seed frame, first forwards
 * and then backwards, so each frame builds on its neighbour's row. smooth_deform filters such a
 * matrix over time, caps each node's length and reports statistics; fabric_follow checks a matrix
 * of this layout against corners tracked with Lucas-Kanade.
 */
#include "engine/lumivarn_engine/cloth/shirtink/deform.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/npz.hpp"
#include "support/numeric.hpp"

namespace lv::shirtink {
namespace {

// Tracked points count only where this many survive in a frame.
constexpr int kMinPoints = 8;
// Scales a median distance to a standard-deviation estimate for normally distributed residuals;
// used in the outlier threshold of deform_from_tracks.
constexpr double kMadScale = 1.4826;
// Divisor of the Gaussian exponent: a node 0.22 logo units from a point gets exp(-0.0484 / 0.0968)
// = exp(-0.5), about 0.61.
constexpr double kKernel = 0.0968;  // 2 * 0.22^2 logo units

// Joins the folder with names::frame's file name for frame f, or the named-extension variant when
// ext is given (masks use "png").
std::string frame_path(const std::string& dir, int f, const char* ext = nullptr) {
  return dir + "/" + (ext ? names::frame(f, ext) : names::frame(f));
}

cv::Mat read_grey(const std::string& path) {
  return cv::imread(path, cv::IMREAD_GRAYSCALE);
}

[[noreturn]] void unreadable(const char* fn, const std::string& path) {
  throw std::runtime_error(std::string(fn) + ": cannot read picture " + path);
}

// Quad f, or nothing when the frame has none.
std::optional<picture::QuadD> finite_quad(const Quads& quads, int f, const char* fn) {
  // An index past the end of quads is an error, while a present quad with a non-finite corner is
  // the ordinary "no quad" case.
  if (f < 0 || static_cast<size_t>(f) >= quads.size())
    throw std::out_of_range(std::string(fn) + ": no quad entry for frame " + std::to_string(f));
  const picture::QuadD& q = quads[static_cast<size_t>(f)];
  if (!picture::all_finite(q)) return std::nullopt;
  return q;
}

// Length of the edge from corner 0 to corner 1 in pixels, used as the logo width: corners (100,
// 50) and (103, 54) give 5.
double top_edge(const picture::QuadD& q) {
  const double dx = q[1].x - q[0].x, dy = q[1].y - q[0].y;
  return std::sqrt(dx * dx + dy * dy);
}

// Inverse of a quad homography, nullopt when it is singular or not finite.
std::optional<cv::Matx33d> invert_homography(const cv::Matx33d& h) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(h.val[i])) return std::nullopt;
  cv::Matx33d inv;
  // cv::invert with DECOMP_LU returns 0 for a singular matrix; both input and result are checked
  // for non-finite entries.
  if (cv::invert(h, inv, cv::DECOMP_LU) == 0.0) return std::nullopt;
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(inv.val[i])) return std::nullopt;
  return inv;
}

// Builds a CV_64F matrix with the given axis sizes and copies v into it in row-major order, so v's
// length must equal the product of sizes.
cv::Mat to_mat64(const std::vector<double>& v, std::vector<int> sizes) {
  cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), CV_64F);
  std::copy(v.begin(), v.end(), m.ptr<double>());
  return m;
}

}  // namespace

// The result is zero-filled, so frames that are never measured read as no displacement; n = 0
// gives a matrix with no frame rows.
cv::Mat zero_deformation(int n, int nodes) {
  if (n < 0) throw std::invalid_argument("deformation: negative frame count");
  const int sizes[3] = {n, nodes, 2};
  return cv::Mat(3, sizes, CV_64F, cv::Scalar(0));
}

cv::Mat deform_row(const cv::Mat& D, int f) {
  if (D.dims != 3 || D.size[2] != 2 || D.depth() != CV_64F)
    throw std::invalid_argument("deformation: D must be {n, nodes, 2} CV_64F");
  if (f < 0 || f >= D.size[0])
    throw std::out_of_range("deformation: D has no row for frame " + std::to_string(f));
  // No copy is made: writing through the returned nodes x 2 header changes D's row f, which is how
  // the measuring functions fill out.D.
  return cv::Mat(D.size[1], 2, CV_64F, const_cast<uchar*>(D.ptr(f)));
}

PointTracks load_point_tracks(const std::string& path) {
  const npz::Archive ar = npz::load_npz(path);
  const npz::Array& tr = npz::member(ar, "tracks");
  const npz::Array& vis = npz::member(ar, "vis");
  const npz::Array& g = npz::member(ar, "g");
  const npz::Array& seed = npz::member(ar, "seed");
  auto bad = [&](const std::string& why) { return npz::Error(path + ": " + why); };
  if (tr.shape.size() != 3 || tr.shape[2] != 2) throw bad("tracks must be frames x P x 2");
  if (g.shape.size() != 2 || g.shape[1] != 2) throw bad("g must be P x 2");
  if (vis.shape.size() != 2) throw bad("vis must be frames x P");
  const size_t P = g.shape[0];
  if (tr.shape[1] != P || vis.shape[1] != P) throw bad("tracks, vis and g differ in points");
  if (vis.shape[0] < tr.shape[0]) throw bad("vis has fewer frames than tracks");
  // Seed must be a single finite value within 1e15 of zero so the later cast to int64 is defined;
  // any fractional part is truncated there.
  if (seed.size() != 1) throw bad("seed must be one number");
  const double sv = npz::as_doubles(seed)[0];
  if (!std::isfinite(sv) || std::abs(sv) > 1e15) throw bad("seed is not a whole number");
  PointTracks t;
  t.tracks = to_mat64(npz::as_doubles(tr), {static_cast<int>(tr.shape[0]), static_cast<int>(P), 2});
  t.g = to_mat64(npz::as_doubles(g), {static_cast<int>(P), 2});
  const std::vector<double> v = npz::as_doubles(vis);
  t.vis = cv::Mat(static_cast<int>(vis.shape[0]), static_cast<int>(P), CV_8U);
  // Any non-zero visibility value becomes 1, so later tests only need to check for zero.
  for (size_t i = 0; i < v.size(); ++i) t.vis.data[i] = v[i] != 0.0 ? 1 : 0;
  t.seed = static_cast<int64_t>(sv);
  return t;
}

MaskReader mask_folder(const std::string& masks) {
  // The folder path is captured by value, so the returned reader stays valid after the caller's
  // string is gone.
  return [masks](int f) {
    const std::string path = frame_path(masks, f, "png");
    cv::Mat m = read_grey(path);
    if (m.empty()) unreadable("deformation", path);
    return m;
  };
}

Deformation deform_from_tracks(const std::string& tracks_path, const Quads& quads, int n,
                               const std::string& masks) {
  return deform_from_tracks(load_point_tracks(tracks_path), quads, n, mask_folder(masks));
}

Deformation deform_from_tracks(const PointTracks& t, const Quads& quads, int n,
                               const MaskReader& mask_of) {
  const cv::Mat B = base_grid();
  const int N = B.rows;
  Deformation out{zero_deformation(n, N), cv::Mat::zeros(n, N, CV_64F)};
  // A seed outside quads throws, but a seed quad that is present and non-finite or singular
  // returns all-zero D and W.
  if (t.seed < 0 || static_cast<size_t>(t.seed) >= quads.size())
    throw std::out_of_range("deform_from_tracks: seed frame " + std::to_string(t.seed) +
                            " has no quad entry");
  // The points' logo coordinates through the seed quad. Without a usable seed
  // quad no point can be placed, so nothing is measured.
  const auto seed_q = finite_quad(quads, static_cast<int>(t.seed), "deform_from_tracks");
  if (!seed_q) return out;
  const auto inv = invert_homography(quad_homography(*seed_q));
  if (!inv) return out;
  // Maps each point's seed-frame pixel position back into logo coordinates through the inverse
  // seed homography.
  const cv::Mat c_all = apply_homography(*inv, t.g);
  std::vector<int> keep;
  for (int j = 0; j < c_all.rows; ++j) {
    const double u = c_all.at<double>(j, 0), v = c_all.at<double>(j, 1);
    // Keeps points within half a logo width beyond each side: u = 1.6 is dropped, u = 1.4 is kept.
    if (u > -0.5 && u < 1.5 && v > -0.5 && v < 1.5) keep.push_back(j);
  }
  const int K = static_cast<int>(keep.size());
  cv::Mat c(K, 2, CV_64F);
  for (int k = 0; k < K; ++k) c_all.row(keep[static_cast<size_t>(k)]).copyTo(c.row(k));
  const int frames_in_archive = t.tracks.size[0];

  // One slot per frame, so parallel workers never write the same slot.
  std::vector<std::exception_ptr> errors(static_cast<size_t>(std::max(n, 0)));
  // Each frame writes only its own D row and W row, so the workers need no lock; the scratch
  // vectors are reused within one worker's range.
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
    std::vector<double> rx, ry, dev, kern;
    for (int f = range.start; f < range.end; ++f) {
      try {
        const auto q = finite_quad(quads, f, "deform_from_tracks");
        // A frame without a finite quad is skipped before its mask is read, and its D and W stay
        // zero.
        if (!q) continue;
        const cv::Matx33d H = quad_homography(*q);
        const cv::Mat mask = mask_of(f);
        if (mask.empty() || mask.type() != CV_8U)
          throw std::runtime_error("deform_from_tracks: mask of frame " + std::to_string(f) +
                                   " is not an 8-bit grey picture");
        // Checked after the mask read, so a bad mask is reported before a short archive for the
        // same frame.
        if (f >= frames_in_archive)
          throw std::out_of_range("deform_from_tracks: the point tracks end before frame " +
                                  std::to_string(f));
        const int h = mask.rows, w = mask.cols;
        const double* p = t.tracks.ptr<double>(f);
        const uchar* vis = t.vis.ptr<uchar>(f);
        std::vector<int> ok;
        for (int k = 0; k < K; ++k) {
          const int j = keep[static_cast<size_t>(k)];
          const double x = p[2 * j], y = p[2 * j + 1];
          // A point counts only when visible, inside the mask bounds and on a mask pixel above
          // 127, taken from the pixel it falls in.
          if (!vis[j] || !(x >= 0 && x < w && y >= 0 && y < h)) continue;
          if (mask.at<uchar>(static_cast<int>(y), static_cast<int>(x)) > 127) ok.push_back(k);
        }
        const int m = static_cast<int>(ok.size());
        // With fewer than kMinPoints surviving points the frame stays at zero displacement and
        // zero weight.
        if (m < kMinPoints) continue;
        cv::Mat ck(m, 2, CV_64F);
        for (int i = 0; i < m; ++i) c.row(ok[static_cast<size_t>(i)]).copyTo(ck.row(i));
        // Predicted pixel positions under the rigid quad; the residuals below are tracked minus
        // predicted, the non-rigid part in pixels.
        const cv::Mat pred = apply_homography(H, ck);
        rx.resize(static_cast<size_t>(m));
        ry.resize(static_cast<size_t>(m));
        for (int i = 0; i < m; ++i) {
          const int j = keep[static_cast<size_t>(ok[static_cast<size_t>(i)])];
          rx[static_cast<size_t>(i)] = p[2 * j] - pred.at<double>(i, 0);
          ry[static_cast<size_t>(i)] = p[2 * j + 1] - pred.at<double>(i, 1);
        }
        const double mx = numeric::median(rx), my = numeric::median(ry);
        dev.resize(static_cast<size_t>(m));
        for (size_t i = 0; i < dev.size(); ++i) {
          const double dx = rx[i] - mx, dy = ry[i] - my;
          dev[i] = std::sqrt(dx * dx + dy * dy);
        }
        // Median distance 0.5 px gives 3 * 0.5 * 1.4826 = 2.2, raised to the 3 px floor; median 2
        // px gives 8.9 px.
        const double tau = std::max(3.0, 3.0 * numeric::median(dev) * kMadScale);
        std::vector<int> in;
        for (int i = 0; i < m; ++i)
          if (dev[static_cast<size_t>(i)] < tau) in.push_back(i);
        // Gaussian kernel between nodes and inliers in logo units.
        cv::Mat Drow(N, 2, CV_64F), Wrow(N, 1, CV_64F), wfit(N, 1, CV_64F);
        kern.resize(in.size());
        for (int node = 0; node < N; ++node) {
          const double bu = B.at<double>(node, 0), bv = B.at<double>(node, 1);
          double s = 0.0, sx = 0.0, sy = 0.0;
          for (size_t a = 0; a < in.size(); ++a) {
            const int i = in[a];
            const double du = bu - ck.at<double>(i, 0), dv = bv - ck.at<double>(i, 1);
            kern[a] = -(du * du + dv * dv) / kKernel;
          }
          // kv wraps kern's buffer without copying, so cv::exp turns the exponents into kernel
          // values in place; an empty buffer is not passed to cv::exp.
          cv::Mat kv(1, static_cast<int>(kern.size()), CV_64F, kern.data());
          if (!kern.empty()) cv::exp(kv, kv);
          for (size_t a = 0; a < in.size(); ++a) {
            const size_t i = static_cast<size_t>(in[a]);
            s += kern[a];
            sx += kern[a] * rx[i];
            sy += kern[a] * ry[i];
          }
          // The floor keeps a node with no inlier weight at 0 instead of 0/0; otherwise the row is
          // the kernel-weighted mean residual.
          const double den = std::max(s, 1e-6);
          Drow.at<double>(node, 0) = sx / den;
          Drow.at<double>(node, 1) = sy / den;
          // Two inliers right at the node give weight 1; a single one 0.22 units away gives about
          // 0.61 / 2 = 0.31.
          const double wt = std::clamp(s / 2.0, 0.0, 1.0);
          Wrow.at<double>(node) = wt;
          // The small addition lets nodes without nearby inliers still enter the fit with a
          // nonzero weight.
          wfit.at<double>(node) = wt + 0.001;
        }
        // The fitted rows are scaled by the support weight, so nodes far from any inlier fade
        // towards zero displacement.
        const cv::Mat res = weighted_lstsq(B, Drow, wfit);
        cv::Mat drow = deform_row(out.D, f);
        for (int node = 0; node < N; ++node) {
          const double wt = Wrow.at<double>(node);
          drow.at<double>(node, 0) = res.at<double>(node, 0) * wt;
          drow.at<double>(node, 1) = res.at<double>(node, 1) * wt;
          out.W.at<double>(f, node) = wt;
        }
      } catch (...) {
        errors[static_cast<size_t>(f)] = std::current_exception();
      }
    }
  });
  // The first failing frame's error, as a frame-by-frame run would raise it.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return out;
}

pyjson::Value DeformStats::to_json() const {
  return pyjson::Value::object({{"deform_mag_p95_px", deform_mag_p95_px},
                                {"deform_jerk_p95_pct", deform_jerk_p95_pct},
                                {"deform_jerk_max_pct", deform_jerk_max_pct}});
}

std::pair<cv::Mat, DeformStats> smooth_deform(const cv::Mat& D, const Quads& quads, int n,
                                              double max_frac, double sigma) {
  // D may be of any depth because it is converted to double, but its frame axis must equal n.
  if (D.dims != 3 || D.size[2] != 2 || D.size[0] != n)
    throw std::invalid_argument("smooth_deform: D must be {n, nodes, 2} with n rows");
  const int N = D.size[1];
  cv::Mat Dd;
  D.convertTo(Dd, CV_64F);
  std::vector<double> widths(static_cast<size_t>(n));
  std::vector<double> defined;
  for (int t = 0; t < n; ++t) {
    const auto q = finite_quad(quads, t, "smooth_deform");
    // Frames without a quad take the median known width: widths 200, none, 220 and 210 fill the
    // gap with 210.
    widths[static_cast<size_t>(t)] = q ? top_edge(*q) : std::nan("");
    if (q) defined.push_back(widths[static_cast<size_t>(t)]);
  }
  // No logo width anywhere: no limit can be set, so the clip is left flat.
  if (defined.empty()) return {zero_deformation(n, N), DeformStats{}};
  const double fill = numeric::median(defined);
  for (double& w : widths)
    if (std::isnan(w)) w = fill;

  // Smooth every node coordinate along the frames.
  Eigen::MatrixXd series(n, N * 2);
  for (int t = 0; t < n; ++t) {
    const double* p = Dd.ptr<double>(t);
    for (int k = 0; k < N * 2; ++k) series(t, k) = p[k];
  }
  // The smoothing runs down each column, so sigma is measured in frames.
  const Eigen::MatrixXd sm = numeric::gaussian_filter1d_rows(series, sigma);
  cv::Mat E = zero_deformation(n, N);
  std::vector<double> lengths(static_cast<size_t>(n) * N);
  for (int t = 0; t < n; ++t) {
    double* e = E.ptr<double>(t);
    const double limit = max_frac * widths[static_cast<size_t>(t)];
    for (int i = 0; i < N; ++i) {
      double x = sm(t, 2 * i), y = sm(t, 2 * i + 1);
      const double len = std::sqrt(x * x + y * y);
      // Shrinks a vector longer than the limit to that length while keeping its direction: width
      // 200 and max_frac 0.04 give 8 px, so a 10 px vector is scaled by 0.8. The 1e-9 floor avoids
      // dividing by zero.
      const double scale = std::min(1.0, limit / std::max(len, 1e-9));
      x *= scale;
      y *= scale;
      e[2 * i] = x;
      e[2 * i + 1] = y;
      lengths[static_cast<size_t>(t) * N + i] = std::sqrt(x * x + y * y);
    }
  }
  DeformStats st;
  if (!lengths.empty()) st.deform_mag_p95_px = numeric::percentile(lengths, 95.0);
  // Jerk is the second difference over three consecutive frames, as a percent of the median width:
  // x values 0, 1 and 4 give 2 px, which is 1 % of a 200 px width.
  if (n >= 3) {
    const double mw = numeric::median(widths);
    std::vector<double> jerk;
    jerk.reserve(static_cast<size_t>(n - 2) * N);
    for (int t = 0; t + 2 < n; ++t) {
      const double *e0 = E.ptr<double>(t), *e1 = E.ptr<double>(t + 1), *e2 = E.ptr<double>(t + 2);
      for (int i = 0; i < N; ++i) {
        const double jx = e2[2 * i] - 2.0 * e1[2 * i] + e0[2 * i];
        const double jy = e2[2 * i + 1] - 2.0 * e1[2 * i + 1] + e0[2 * i + 1];
        jerk.push_back(std::sqrt(jx * jx + jy * jy) / mw * 100.0);
      }
    }
    if (!jerk.empty()) {
      st.deform_jerk_p95_pct = numeric::percentile(jerk, 95.0);
      st.deform_jerk_max_pct = *std::max_element(jerk.begin(), jerk.end());
    }
  }
  return {E, st};
}

namespace {

// A frame picture at the working scale; empty (with its path kept) when it
// could not be read at full scale, so that the error comes where it is used.
struct WorkFrame {
  cv::Mat img;
  std::string path;
};

// Raises the read error deferred by read_frame at the point where the picture is first needed.
const cv::Mat& usable(const WorkFrame& w) {
  if (w.img.empty()) unreadable("deform_from_flow", w.path);
  return w.img;
}

// Samples a two-channel field at N points (bilinear, zero outside): N x 2 float.
cv::Mat sample_field(const cv::Mat& field, const cv::Mat& P, double s) {
  const int N = P.rows;
  cv::Mat mx(1, N, CV_32F), my(1, N, CV_32F), out;
  for (int i = 0; i < N; ++i) {
    // P is in full-frame pixels, so it is scaled by s to index the working-scale field.
    mx.at<float>(i) = static_cast<float>(P.at<double>(i, 0) * s);
    my.at<float>(i) = static_cast<float>(P.at<double>(i, 1) * s);
  }
  cv::remap(field, out, mx, my, cv::INTER_LINEAR);
  // reshape turns the 1 x N two-channel result into an N x 2 single-channel matrix; the clone
  // detaches it from remap's output.
  cv::Mat res = out.reshape(1, N).clone();
  const float sf = static_cast<float>(s);  // float32 flow over a float32 scale
  // Divides by s to convert flow back to full-frame pixels: s = 0.5 and a 3 px working-scale flow
  // give 6 px.
  for (float* v = res.ptr<float>(); v != res.ptr<float>() + 2 * N; ++v) *v = *v / sf;
  return res;
}

}  // namespace

Deformation deform_from_flow(const std::string& frames, const std::string& masks,
                             const Quads& quads, int n, int seed, double carry) {
  if (n < 1 || seed < 0 || seed >= n)
    throw std::invalid_argument("deform_from_flow: seed " + std::to_string(seed) +
                                " outside frames 0.." + std::to_string(n - 1));
  const int G = shirtink::G();
  // Needed because the blur width below divides by G - 1.
  if (G < 2) throw std::invalid_argument("deform_from_flow: the mesh needs G >= 2");
  const cv::Mat B = base_grid();
  const int N = B.rows;
  Deformation out{zero_deformation(n, N), cv::Mat::zeros(n, N, CV_64F)};
  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);

  const std::string probe_path = frames + "/" + names::PROBE_FRAME_FILE;
  const cv::Mat probe = read_grey(probe_path);
  if (probe.empty()) unreadable("deform_from_flow", probe_path);
  // The longest side of the probe frame is fitted into 720 px and never enlarged: a 1920 x 1080
  // probe gives s = 0.375.
  double s = 720.0 / std::max(probe.rows, probe.cols);
  if (s >= 1.0) s = 1.0;
  auto read_frame = [&](int i) {
    WorkFrame w{read_grey(frame_path(frames, i)), frame_path(frames, i)};
    // At s < 1 an unreadable frame throws at once because resize needs a picture; at s = 1 an
    // empty image is kept and reported later by usable().
    if (s < 1.0) {
      if (w.img.empty()) unreadable("deform_from_flow", w.path);
      cv::Mat small;
      cv::resize(w.img, small, cv::Size(), s, s, cv::INTER_AREA);
      w.img = small;
    }
    return w;
  };
  const cv::Mat kernel = cv::Mat::ones(5, 5, CV_8U);
  // The forward pass covers seed+1 to n-1 and the backward pass seed-1 down to 0. The seed row is
  // never written and stays zero, and each frame builds on row p, the neighbour nearer the seed.
  for (int step : {1, -1}) {
    WorkFrame prev = read_frame(seed);
    int p = seed;
    for (int f = seed + step; f >= 0 && f < n; f += step) {
      WorkFrame cur = read_frame(f);
      const auto qa = finite_quad(quads, p, "deform_from_flow");
      const auto qb = finite_quad(quads, f, "deform_from_flow");
      cv::Mat drow = deform_row(out.D, f);
      const cv::Mat dprev = deform_row(out.D, p);
      if (!qa || !qb) {
        // Without a quad at either end the previous displacement only decays, by carry each frame
        // (10 px, then 8.5, then 7.2), and W stays 0.
        cv::Mat(carry * dprev).copyTo(drow);
      } else {
        const cv::Matx33d Ha = quad_homography(*qa), Hb = quad_homography(*qb);
        // Node positions in the previous frame: the rigid quad placement plus the displacement
        // already found there.
        const cv::Mat P = apply_homography(Ha, B) + dprev;
        const double span = top_edge(*qa);
        cv::Mat fwd, bwd;
        dis->calc(usable(prev), usable(cur), fwd);
        // usable() on the forward call has already checked both pictures, so the backward call can
        // use them directly.
        dis->calc(cur.img, prev.img, bwd);
        // The blur is half the node spacing at working scale, at least 1 px: span 300, G = 11 and
        // s = 0.375 give 5.6.
        const double sigma = std::max(0.5 * span / (G - 1) * s, 1.0);
        cv::GaussianBlur(fwd, fwd, cv::Size(0, 0), sigma);
        cv::GaussianBlur(bwd, bwd, cv::Size(0, 0), sigma);
        const cv::Mat u = sample_field(fwd, P, s);
        cv::Mat Pu(N, 2, CV_64F);
        for (int i = 0; i < N; ++i)
          for (int k = 0; k < 2; ++k)
            Pu.at<double>(i, k) = P.at<double>(i, k) + static_cast<double>(u.at<float>(i, k));
        // Backward flow sampled where the forward flow landed; when the two flows agree, u + v is
        // near zero.
        const cv::Mat v = sample_field(bwd, Pu, s);
        const std::string mpath = frame_path(masks, f, "png");
        cv::Mat mask = read_grey(mpath);
        if (mask.empty()) unreadable("deform_from_flow", mpath);
        // Erosion shrinks the mask, so nodes near its edge get zero weight.
        cv::erode(mask, mask, kernel);
        const cv::Mat target = apply_homography(Hb, B);
        cv::Mat wfit(N, 1, CV_64F), fresh(N, 2, CV_64F);
        for (int i = 0; i < N; ++i) {
          const float ex = u.at<float>(i, 0) + v.at<float>(i, 0);
          const float ey = u.at<float>(i, 1) + v.at<float>(i, 1);
          const float err = std::sqrt(ex * ex + ey * ey);
          const double px = P.at<double>(i, 0), py = P.at<double>(i, 1);
          const bool inside = px >= 0 && px < mask.cols && py >= 0 && py < mask.rows;
          const bool on =
              inside && mask.at<uchar>(static_cast<int>(py), static_cast<int>(px)) > 127;
          const float e = err / 0.8f;
          // The consistency error is in full pixels: an error of 0.4 px gives weight exp(-0.25) =
          // 0.78, and 0.8 px gives 0.37.
          const float wt = on ? std::exp(-(e * e)) : 0.0f;
          for (int k = 0; k < 2; ++k) {
            const double r = Pu.at<double>(i, k) - target.at<double>(i, k);
            const double d = dprev.at<double>(i, k);
            // Equals carry * (d + wt * (r - d)), a blend from the previous displacement towards
            // the measured residual, then damped: carry 0.85, d = 2, r = 6 and wt = 0.5 give 3.4.
            fresh.at<double>(i, k) = carry * d + wt * (carry * r - carry * d);
          }
          // The added 0.05 keeps off-mask nodes in the fit with a small weight.
          wfit.at<double>(i) = static_cast<double>(wt + 0.05f);
          out.W.at<double>(f, i) = wt;
        }
        weighted_lstsq(B, fresh, wfit).copyTo(drow);
      }
      p = f;
      // The current frame becomes the previous one for the next step, so flow is always computed
      // between neighbouring frames.
      prev = std::move(cur);
    }
  }
  return out;
}

pyjson::Value FollowResult::to_json() const {
  // An empty optional becomes a JSON null rather than a number.
  auto opt = [](const std::optional<double>& v) { return v ? pyjson::Value(*v) : pyjson::Value(); };
  return pyjson::Value::object({{"points", points},
                                {"quad_err_med_pct", opt(quad_err_med_pct)},
                                {"mesh_err_med_pct", opt(mesh_err_med_pct)},
                                {"nonrigid_points", nonrigid_points},
                                {"nonrigid_quad_med_pct", opt(nonrigid_quad_med_pct)},
                                {"nonrigid_mesh_med_pct", opt(nonrigid_mesh_med_pct)}});
}

namespace {

// Nearest integer with halves to even, kept inside int range.
int round_even_int(double v) {
  // Clamping first keeps the cast inside int range; under the default rounding mode halves go to
  // even, so 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(std::clamp(v, -1e9, 1e9));
  return static_cast<int>(r);
}

std::optional<double> median_or_null(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  return numeric::median(v);
}

}  // namespace

FollowResult fabric_follow(const std::string& frames, const std::string& masks, const Quads& quads,
                           const cv::Mat& D, int step) {
  if (step < 1) throw std::invalid_argument("fabric_follow: step must be at least 1");
  // The frame count comes from quads, so D needs a row for every frame f + step that is reached.
  const int n = static_cast<int>(quads.size());
  // Pairs start every step / 2 frames (at least 1): step 4 tests the pairs (0, 4), (2, 6) and so
  // on.
  const int s = std::max(1, step / 2);
  const cv::TermCriteria crit(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 30, 0.01);
  const cv::Size win(15, 15);
  const cv::Mat kernel = cv::Mat::ones(7, 7, CV_8U);
  std::vector<double> quad_err, mesh_err, nr_quad, nr_mesh;
  for (int f = 0; f < n - step; f += s) {
    const std::string prev_path = frame_path(frames, f), next_path = frame_path(frames, f + step);
    // Empty pictures are reported only where they are used, so an unreadable next frame is not an
    // error when fewer than 4 corners are found.
    const cv::Mat prev = read_grey(prev_path), next = read_grey(next_path);
    const auto qa = finite_quad(quads, f, "fabric_follow");
    const auto qb = finite_quad(quads, f + step, "fabric_follow");
    if (!qa || !qb) continue;
    const double w = top_edge(*qa);
    const std::string mpath = frame_path(masks, f, "png");
    cv::Mat mask = read_grey(mpath);
    if (mask.empty()) unreadable("fabric_follow", mpath);
    cv::erode(mask, mask, kernel);
    cv::Mat area = cv::Mat::zeros(mask.size(), CV_8U);
    std::vector<cv::Point> poly(4);
    for (int i = 0; i < 4; ++i)
      poly[static_cast<size_t>(i)] = {round_even_int((*qa)[static_cast<size_t>(i)].x),
                                      round_even_int((*qa)[static_cast<size_t>(i)].y)};
    cv::fillConvexPoly(area, poly, cv::Scalar(255));
    // Corners are searched only where the frame's quad polygon overlaps the eroded mask.
    cv::bitwise_and(area, mask, area);
    if (prev.empty()) unreadable("fabric_follow", prev_path);
    std::vector<cv::Point2f> corners;
    // Finds up to 60 corners, at quality level 0.01 and at least 4 px apart.
    cv::goodFeaturesToTrack(prev, corners, 60, 0.01, 4, area);
    if (corners.size() < 4) continue;
    if (next.empty()) unreadable("fabric_follow", next_path);
    std::vector<cv::Point2f> fwd, back;
    std::vector<uchar> st1, st2;
    std::vector<float> err1, err2;
    cv::calcOpticalFlowPyrLK(prev, next, corners, fwd, st1, err1, win, 3, crit);
    cv::calcOpticalFlowPyrLK(next, prev, fwd, back, st2, err2, win, 3, crit);
    std::vector<size_t> ok;
    for (size_t i = 0; i < corners.size(); ++i) {
      const float dx = corners[i].x - back[i].x, dy = corners[i].y - back[i].y;
      // A corner is kept only when both flow directions succeed and it returns within 0.5 px of
      // where it started.
      if (st1[i] == 1 && st2[i] == 1 && std::sqrt(dx * dx + dy * dy) < 0.5f) ok.push_back(i);
    }
    const int N = static_cast<int>(ok.size());
    if (N < 3) continue;
    cv::Mat a(N, 2, CV_64F), b(N, 2, CV_64F);
    for (int i = 0; i < N; ++i) {
      const size_t k = ok[static_cast<size_t>(i)];
      a.at<double>(i, 0) = corners[k].x;
      a.at<double>(i, 1) = corners[k].y;
      b.at<double>(i, 0) = fwd[k].x;
      b.at<double>(i, 1) = fwd[k].y;
    }
    const cv::Matx33d Ha = quad_homography(*qa), Hb = quad_homography(*qb);
    const auto Hinv = invert_homography(Ha);
    if (!Hinv)
      throw std::invalid_argument("fabric_follow: the quad of frame " + std::to_string(f) +
                                  " is singular");
    // c is the corners' logo coordinates in frame f; q is where the quad alone puts them in frame
    // f + step.
    const cv::Mat c = apply_homography(*Hinv, a);
    const cv::Mat q = apply_homography(Hb, c);
    cv::Mat wa, wb, a_corr;
    warp_by_field(deform_row(D, f), c).convertTo(wa, CV_64F);
    // Removes frame f's displacement, as given by warp_by_field at c, to find the undeformed logo
    // position c0. The mesh prediction m is c0 through Hb plus frame f + step's displacement.
    const cv::Mat c0 = apply_homography(*Hinv, a - wa);
    warp_by_field(deform_row(D, f + step), c0).convertTo(wb, CV_64F);
    const cv::Mat m = apply_homography(Hb, c0) + wb;
    for (int i = 0; i < N; ++i) {
      const double qx = q.at<double>(i, 0) - b.at<double>(i, 0);
      const double qy = q.at<double>(i, 1) - b.at<double>(i, 1);
      const double mx = m.at<double>(i, 0) - b.at<double>(i, 0);
      const double my = m.at<double>(i, 1) - b.at<double>(i, 1);
      // Errors are divided by the frame-f top edge, so they are fractions of the logo width.
      quad_err.push_back(std::sqrt(qx * qx + qy * qy) / w);
      mesh_err.push_back(std::sqrt(mx * mx + my * my) / w);
    }
    // With at least 8 points, an affine map in logo coordinates is fitted to the quad residuals.
    // The same fit is removed from the quad and mesh residuals, so only their non-rigid parts are
    // compared.
    if (N >= 8) {
      Eigen::MatrixXd A(N, 3), R(N, 2);
      for (int i = 0; i < N; ++i) {
        A(i, 0) = c.at<double>(i, 0);
        A(i, 1) = c.at<double>(i, 1);
        A(i, 2) = 1.0;
        R(i, 0) = b.at<double>(i, 0) - q.at<double>(i, 0);
        R(i, 1) = b.at<double>(i, 1) - q.at<double>(i, 1);
      }
      const Eigen::MatrixXd fit = A * numeric::lstsq(A, R);
      for (int i = 0; i < N; ++i) {
        const double qx = R(i, 0) - fit(i, 0), qy = R(i, 1) - fit(i, 1);
        const double mx = (b.at<double>(i, 0) - m.at<double>(i, 0)) - fit(i, 0);
        const double my = (b.at<double>(i, 1) - m.at<double>(i, 1)) - fit(i, 1);
        nr_quad.push_back(std::sqrt(qx * qx + qy * qy) / w);
        nr_mesh.push_back(std::sqrt(mx * mx + my * my) / w);
      }
    }
  }
  FollowResult r;
  // Counts every corner that passed the checks, summed over all frame pairs.
  r.points = static_cast<int64_t>(quad_err.size());
  r.quad_err_med_pct = median_or_null(quad_err);
  r.mesh_err_med_pct = median_or_null(mesh_err);
  r.nonrigid_points = static_cast<int64_t>(nr_quad.size());
  r.nonrigid_quad_med_pct = median_or_null(nr_quad);
  r.nonrigid_mesh_med_pct = median_or_null(nr_mesh);
  return r;
}

}  // namespace lv::shirtink
