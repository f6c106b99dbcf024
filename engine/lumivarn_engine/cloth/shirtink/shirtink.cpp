/*
 * Converts pictures between display values and linear light with a clipped 2.2 power, and supplies
 * the blurs, masked means, quad homographies, mesh remapping, box and motion-kernel helpers that
 * the shirt-ink code builds on. Float pictures are clipped to [0, 1] and raised to the power in
 * their own precision, while 8-bit pictures look their values up in 256-entry tables built once
 * from that same float path. Masked blurs divide a blurred weighted picture by the blurred
 * weights, floored at 1e-4, and large sigmas blur a reduced copy that is then enlarged. Grid
 * constants are read once from the "shirtink" config section and cached. Row loops above 65,536
 * values are shared out among threads, and scratch matrices are thread-local byte buffers handed
 * out by reuse.
 */
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/picture/homography.hpp"
#include "support/numeric.hpp"

namespace lv::shirtink {
namespace {

// Every argument check in the file funnels through here, so bad input surfaces as
// std::invalid_argument carrying the message.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

// Only CV_32F and CV_64F pass, so an 8-bit picture given to to_linear, to_display or smoothstep
// throws here; bytes go through to_linear_bytes instead.
void require_float(const cv::Mat& m, const char* fn) {
  require(m.depth() == CV_32F || m.depth() == CV_64F,
          std::string(fn) + ": expected a floating-point matrix");
}

// Copies src into dst clipped to [0, 1], NaN kept; true when a NaN was met.
template <class T>
bool clip01(const cv::Mat& src, cv::Mat& dst) {
  bool nan = false;
  for (int r = 0; r < src.rows; ++r) {
    const T* s = src.ptr<T>(r);
    T* d = dst.ptr<T>(r);
    const int n = src.cols * src.channels();
    for (int i = 0; i < n; ++i) {
      const T v = s[i];
      // NaN fails both comparisons and falls through to the plain copy, which is how NaN is kept.
      if (v < T(0))
        d[i] = T(0);
      else if (v > T(1))
        d[i] = T(1);
      else
        d[i] = v;
      nan |= v != v;
    }
  }
  return nan;
}

// The same for float, four or more values at a time.
template <>
bool clip01<float>(const cv::Mat& src, cv::Mat& dst) {
  bool nan = false;
  for (int r = 0; r < src.rows; ++r) {
    const float* s = src.ptr<float>(r);
    float* d = dst.ptr<float>(r);
    const int n = src.cols * src.channels();
    int i = 0;
#if CV_SIMD
    const cv::v_float32 zero = cv::vx_setzero_f32(), one = cv::vx_setall_f32(1.f);
    // Collects, lane by lane, whether any NaN went through; it is tested once per row after the
    // vector loop.
    cv::v_float32 odd = zero;  // lanes that met a NaN
    for (; i + cv::v_float32::nlanes <= n; i += cv::v_float32::nlanes) {
      cv::v_float32 v = cv::vx_load(s + i);
      // v != v yields all-one bits only in NaN lanes; the bits are reinterpreted as float so they
      // can be OR-ed into odd.
      odd = odd | cv::v_reinterpret_as_f32(cv::v_reinterpret_as_u32(v != v));
      // As in the scalar code, NaN fails both tests and is stored unchanged, so the vector and
      // tail paths agree value for value.
      v = cv::v_select(v < zero, zero, v);
      v = cv::v_select(v > one, one, v);
      cv::v_store(d + i, v);
    }
    nan |= cv::v_check_any(cv::v_reinterpret_as_u32(odd) != cv::vx_setzero_u32());
#endif
    // Handles the tail shorter than one vector, or the whole row when SIMD is off.
    for (; i < n; ++i) {
      const float v = s[i];
      d[i] = v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
      nan |= v != v;
    }
  }
  return nan;
}

// v ** p for every element with the C library's pow (powf for float32), as
// NumPy computes it; rows are shared out among threads for large pictures.
template <class T>
void pow_in_place(cv::Mat& m, T p) {
  // Channels are folded into the row, so a three-channel picture is powered as one flat row of 3 *
  // cols values.
  const int n = m.cols * m.channels();
  for_rows(m.rows, n, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      T* d = m.ptr<T>(y);
      // With T = float this picks the float overload, so float32 pictures never pass through
      // double.
      for (int i = 0; i < n; ++i) d[i] = std::pow(d[i], p);
    }
  });
}

// clip(x, 0, 1) ** p in the matrix's own precision, NaN kept (pow keeps it).
cv::Mat clipped_power(const cv::Mat& x, double p, const char* fn) {
  require_float(x, fn);
  require(x.dims <= 2, std::string(fn) + ": expected a picture of at most two axes");
  // The output keeps the input's type. For example, 0.5 becomes 0.5 ** 2.2 ≈ 0.2176 on the way to
  // linear.
  cv::Mat out(x.size(), x.type());
  if (out.depth() == CV_32F) {
    clip01<float>(x, out);
    pow_in_place<float>(out, static_cast<float>(p));
  } else {
    clip01<double>(x, out);
    pow_in_place<double>(out, p);
  }
  return out;
}

constexpr double kLinearPower = 2.2;
// The exact inverse of kLinearPower, so to_display(to_linear(x)) returns x up to rounding for x in
// [0, 1].
constexpr double kDisplayPower = 1.0 / 2.2;  // 0.45454545454545453

// Throws std::runtime_error when the value is not an integer or lies outside [min_value, 1000].
int config_int(const char* key, int min_value) {
  const pyjson::Value& v = config::config_value("shirtink", key);
  if (!v.is_int()) throw std::runtime_error(std::string("shirtink.") + key + " must be an integer");
  int64_t i = v.as_int();
  if (i < min_value || i > 1000)
    throw std::runtime_error(std::string("shirtink.") + key + " out of range");
  return static_cast<int>(i);
}

// G, GF and GS must be at least 2 and MARGIN finite and non-negative; the first bad value throws
// from the first call to grid().
GridConstants read_grid() {
  GridConstants g{};
  g.G = config_int("G", 2);
  const pyjson::Value& m = config::config_value("shirtink", "MARGIN");
  if (!m.is_number() || !std::isfinite(m.as_double()) || m.as_double() < 0)
    throw std::runtime_error("shirtink.MARGIN must be a non-negative number");
  g.MARGIN = m.as_double();
  g.GF = config_int("GF", 2);
  g.GS = config_int("GS", 2);
  return g;
}

// The node field as a g x g two-channel CV_32F picture enlarged to 64 x 64.
cv::Mat sampling_field(const cv::Mat& nodes, int g) {
  require(g >= 1, "node field: g must be positive");
  cv::Mat flat;
  // reshape needs continuous data, so a strided view is cloned before it is flattened.
  cv::Mat src = nodes.isContinuous() ? nodes : nodes.clone();
  // Counts scalars rather than rows, so a g*g x 2 matrix and a g x g two-channel one are both
  // accepted.
  require(src.total() * static_cast<size_t>(src.channels()) == static_cast<size_t>(g) * g * 2,
          "node field: expected " + std::to_string(g * g * 2) + " values");
  src.reshape(1, 1).convertTo(flat, CV_32F);
  // Wraps flat's buffer without copying; flat outlives the resize that reads it.
  cv::Mat field(g, g, CV_32FC2, flat.data);
  cv::Mat big;
  cv::resize(field, big, cv::Size(64, 64), 0, 0, cv::INTER_CUBIC);
  return big;
}

float field_coord(double v, double margin) {
  // Maps [-margin, 1 + margin] linearly onto the 64-cell field's [0, 63]. With margin 0.1, v = 0.5
  // gives 0.6 / 1.2 * 63 = 31.5.
  return static_cast<float>((v + margin) / (1.0 + 2.0 * margin) * 63.0);
}

}  // namespace

cv::Mat reuse(cv::Mat& store, int rows, int cols, int type) {
  require(rows >= 0 && cols >= 0, "reuse: negative size");
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
  // A zero-size request returns a fresh empty matrix and leaves store untouched.
  if (bytes == 0) return cv::Mat(rows, cols, type);
  if (store.empty() || store.total() < bytes) {
    const size_t want = bytes + bytes / 4;
    require(want < static_cast<size_t>(INT32_MAX), "reuse: buffer too large");
    store.create(1, static_cast<int>(want), CV_8U);
  }
  return cv::Mat(rows, cols, type, store.data);
}

// Runs body over all rows, split across threads once rows * values_per_row reaches 65,536; body
// must therefore cope with any sub-range, and rows must not depend on one another.
void for_rows(int rows, int64_t values_per_row, const std::function<void(const cv::Range&)>& body) {
  if (rows <= 0) return;
  if (static_cast<int64_t>(rows) * values_per_row >= (1 << 16))
    cv::parallel_for_(cv::Range(0, rows), body);
  else
    body(cv::Range(0, rows));
}

const GridConstants& grid() {
  // The function-local static reads the config once, under thread-safe initialisation; later
  // config changes are not seen.
  static const GridConstants g = read_grid();
  return g;
}

// Forces the config read, and any error it throws, to happen at a chosen moment rather than at
// first use.
void load_settings() {
  (void)grid();
}

cv::Mat to_linear(const cv::Mat& x) {
  return clipped_power(x, kLinearPower, "to_linear");
}
cv::Mat to_display(const cv::Mat& x) {
  return clipped_power(x, kDisplayPower, "to_display");
}

const ByteTables& byte_tables() {
  // Built through the float path (i / 255 by convertTo, then to_linear and to_display), so byte
  // lookups equal converting to float first, bit for bit.
  static const ByteTables t = [] {
    cv::Mat bytes(1, 256, CV_8U), value;
    for (int i = 0; i < 256; ++i) bytes.at<uchar>(0, i) = static_cast<uchar>(i);
    bytes.convertTo(value, CV_32F, 1.0 / 255.0);
    const cv::Mat linear = to_linear(value), round_trip = to_display(linear);
    ByteTables out{};
    for (int i = 0; i < 256; ++i) {
      out.value[size_t(i)] = value.at<float>(0, i);
      out.linear[size_t(i)] = linear.at<float>(0, i);
      out.round_trip[size_t(i)] = round_trip.at<float>(0, i);
    }
    return out;
  }();
  return t;
}

// Needs no clipping, because every byte already maps into [0, 1]; the output is CV_32F with the
// input's channel count.
cv::Mat to_linear_bytes(const cv::Mat& x8) {
  require(x8.depth() == CV_8U && x8.dims <= 2, "to_linear_bytes: expected an 8-bit picture");
  const float* lin = byte_tables().linear.data();
  cv::Mat out(x8.size(), CV_MAKETYPE(CV_32F, x8.channels()));
  const int n = x8.cols * x8.channels();
  for (int r = 0; r < x8.rows; ++r) {
    const uchar* s = x8.ptr<uchar>(r);
    float* d = out.ptr<float>(r);
    for (int i = 0; i < n; ++i) d[i] = lin[s[i]];
  }
  return out;
}

double to_linear(double x) {
  if (std::isnan(x)) return x;
  // Infinities are clamped to 0 or 1, while NaN was returned unchanged above.
  return std::pow(std::clamp(x, 0.0, 1.0), kLinearPower);
}
double to_display(double x) {
  if (std::isnan(x)) return x;
  return std::pow(std::clamp(x, 0.0, 1.0), kDisplayPower);
}

// Computes t = clamp((x - edge0) / (edge1 - edge0), 0, 1), then t * t * (3 - 2t). With edges 0 and
// 1, x = 0.25 gives 0.0625 * 2.5 = 0.15625.
cv::Mat smoothstep(double edge0, double edge1, const cv::Mat& x) {
  require_float(x, "smoothstep");
  cv::Mat t;
  if (x.depth() == CV_32F) {
    const float e0 = static_cast<float>(edge0);
    const float d = static_cast<float>(edge1 - edge0);
    t = x.clone();
    for (int r = 0; r < t.rows; ++r) {
      float* p = t.ptr<float>(r);
      for (int i = 0, n = t.cols * t.channels(); i < n; ++i) {
        // The float path stays in float throughout; NaN fails both clamp tests and stays NaN.
        float v = (p[i] - e0) / d;
        v = v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
        p[i] = v * v * (3.f - 2.f * v);
      }
    }
  } else {
    t = x.clone();
    for (int r = 0; r < t.rows; ++r) {
      double* p = t.ptr<double>(r);
      // Double pictures go through the scalar overload, one value at a time.
      for (int i = 0, n = t.cols * t.channels(); i < n; ++i) p[i] = smoothstep(edge0, edge1, p[i]);
    }
  }
  return t;
}

namespace {

// blur_at_scale into `out`, whose buffer is reused when it fits; `small` holds
// the reduced copy.
void blur_into(const cv::Mat& x, double sigma, cv::Mat& out, cv::Mat& small) {
  require(std::isfinite(sigma) && sigma > 0, "blur_at_scale: sigma must be positive");
  require(!x.empty(), "blur_at_scale: empty picture");
  // f is the reduction factor. Sigmas below 16 give f < 4 and are blurred directly; for example,
  // sigma 40 on a width of 1000 gives f = 10 and a 100-wide copy blurred at sigma 4.
  const int f = static_cast<int>(std::floor(sigma / 4.0));
  if (f < 4) {
    cv::GaussianBlur(x, out, cv::Size(0, 0), sigma);
    return;
  }
  const int h = x.rows, w = x.cols;
  // Each reduced side is kept at two pixels or more, so very small pictures still resize.
  const int sw = std::max(2, (w + f - 1) / f);
  const int sh = std::max(2, (h + f - 1) / f);
  cv::resize(x, small, cv::Size(sw, sh), 0, 0, cv::INTER_AREA);
  // The sigma is scaled by the horizontal ratio only, and that one value is used for both axes.
  cv::GaussianBlur(small, small, cv::Size(0, 0), sigma * sw / w);
  cv::resize(small, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
}

// masked_blur of a float picture of C channels with the weighted picture and
// the weights as the channels of one picture, blurred at once. The blur and
// both resizes treat channels alike, so the values equal those of two
// separate blurs (for kernels wider than 5 taps; narrower ones take a
// channel-dependent path). The large temporaries are kept per thread, so that
// repeated calls do not fault fresh pages in.
template <int C>
std::pair<cv::Mat, cv::Mat> masked_blur_joint(const cv::Mat& image, const cv::Mat& w, double sigma,
                                              bool want_den) {
  // One extra channel carries the weight itself, so the numerator and the denominator come out of
  // a single blur.
  constexpr int CC = C + 1;
  cv::Mat wf = w;
  if (w.depth() != CV_32F) w.convertTo(wf, CV_32F);
  // both and blurred are views over these per-thread stores, whereas mean and den are fresh
  // allocations, so the returned matrices never alias the stores.
  thread_local cv::Mat both_store, blurred_store, small;
  const int rows = image.rows, cols = image.cols;
  cv::Mat both = reuse(both_store, rows, cols, CV_MAKETYPE(CV_32F, CC));
  cv::Mat blurred = reuse(blurred_store, rows, cols, CV_MAKETYPE(CV_32F, CC));
  for_rows(rows, int64_t{cols} * CC, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const float* p = image.ptr<float>(y);
      const float* q = wf.ptr<float>(y);
      float* o = both.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        // The image must be CV_32F with exactly C channels; masked_blur and masked_mean check this
        // before choosing this path.
        for (int k = 0; k < C; ++k) o[x * CC + k] = p[x * C + k] * q[x];
        o[x * CC + C] = q[x];
      }
    }
  });
  blur_into(both, sigma, blurred, small);
  cv::Mat mean(image.size(), image.type()), den;
  // den is allocated only on request; masked_mean asks for the mean alone.
  if (want_den) den.create(image.size(), CV_32F);
  for_rows(rows, int64_t{cols} * CC, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const float* b = blurred.ptr<float>(y);
      float* m = mean.ptr<float>(y);
      float* d = want_den ? den.ptr<float>(y) : nullptr;
      for (int x = 0; x < cols; ++x) {
        const float raw = b[x * CC + C];
        // Far from any weight, the blurred weight is floored at 1e-4, so the division stays
        // finite.
        const float dv = raw < 1e-4f ? 1e-4f : raw;
        if (d) d[x] = dv;
        for (int k = 0; k < C; ++k) m[x * C + k] = b[x * CC + k] / dv;
      }
    }
  });
  return {mean, den};
}

}  // namespace

cv::Mat blur_at_scale(const cv::Mat& x, double sigma) {
  cv::Mat out, small;
  blur_into(x, sigma, out, small);
  return out;
}

std::pair<cv::Mat, cv::Mat> masked_blur(const cv::Mat& image, const cv::Mat& w, double sigma) {
  require_float(image, "masked_blur");
  require(w.channels() == 1 && w.size() == image.size(),
          "masked_blur: weights must be one channel of the picture's size");
  const int c = image.channels();
  // Only float32 pictures of one or three channels with sigma of at least 1 take the joint path;
  // everything else blurs numerator and denominator separately in the picture's own depth.
  if (image.depth() == CV_32F && sigma >= 1.0) {
    if (c == 1) return masked_blur_joint<1>(image, w, sigma, true);
    if (c == 3) return masked_blur_joint<3>(image, w, sigma, true);
  }
  cv::Mat wt;
  w.convertTo(wt, image.depth());
  cv::Mat prod;
  if (c == 1) {
    cv::multiply(image, wt, prod);
  } else {
    // The weights are copied into every channel, so each channel is weighted alike.
    std::vector<cv::Mat> planes(static_cast<size_t>(c), wt);
    cv::Mat wc;
    cv::merge(planes, wc);
    cv::multiply(image, wc, prod);
  }
  cv::Mat num = blur_at_scale(prod, sigma);
  cv::Mat den = blur_at_scale(wt, sigma);
  // Applies the same 1e-4 floor as the joint path.
  cv::max(den, 1e-4, den);
  cv::Mat mean;
  if (c == 1) {
    cv::divide(num, den, mean);
  } else {
    std::vector<cv::Mat> planes(static_cast<size_t>(c), den);
    cv::Mat dc;
    cv::merge(planes, dc);
    cv::divide(num, dc, mean);
  }
  return {mean, den};
}

cv::Mat masked_mean(const cv::Mat& image, const cv::Mat& w, double sigma) {
  if (image.depth() == CV_32F && image.channels() == 1 && w.channels() == 1 &&
      w.size() == image.size() && sigma >= 1.0)
    return masked_blur_joint<1>(image, w, sigma, false).first;
  return masked_blur(image, w, sigma).first;
}

cv::Mat base_grid() {
  return base_grid(G(), MARGIN());
}

// Builds g * g points in row-major order with x varying fastest: row i * g + j holds (pos[j],
// pos[i]).
cv::Mat base_grid(int g, double margin) {
  require(g >= 1, "base_grid: g must be positive");
  const std::vector<double> pos =
      numeric::linspace(-margin, 1.0 + margin, static_cast<size_t>(g), true);
  cv::Mat out(g * g, 2, CV_64F);
  for (int i = 0; i < g; ++i)
    for (int j = 0; j < g; ++j) {
      out.at<double>(i * g + j, 0) = pos[static_cast<size_t>(j)];
      out.at<double>(i * g + j, 1) = pos[static_cast<size_t>(i)];
    }
  return out;
}

cv::Matx33d quad_homography(const cv::Mat& q) {
  cv::Mat qf;
  // Accepts any layout of eight values, such as 4 x 2 or 1 x 4 two-channel; the corners pass
  // through float, while the QuadD overload keeps full double precision.
  q.reshape(1, static_cast<int>(q.total() * q.channels() / 2)).convertTo(qf, CV_32F);
  require(qf.rows == 4 && qf.cols == 2, "quad_homography: a quad is 4 x 2");
  picture::QuadF corners;
  for (int i = 0; i < 4; ++i) corners[i] = {qf.at<float>(i, 0), qf.at<float>(i, 1)};
  return picture::unit_square_homography(corners);
}

cv::Matx33d quad_homography(const picture::QuadD& q) {
  return picture::unit_square_homography(q);
}

cv::Mat apply_homography(const cv::Matx33d& h, const cv::Mat& p) {
  cv::Mat pd;
  const int n = static_cast<int>(p.total() * p.channels() / 2);
  // An odd count of values throws before the reshape; an empty input then returns 0 x 2.
  require(p.total() * p.channels() % 2 == 0, "apply_homography: points are N x 2");
  if (n == 0) return cv::Mat(0, 2, CV_64F);
  p.reshape(1, n).convertTo(pd, CV_64F);
  require(pd.cols == 2, "apply_homography: points are N x 2");
  cv::Mat src = pd.reshape(2, 1), dst;
  // perspectiveTransform divides each point by its third homogeneous coordinate.
  cv::perspectiveTransform(src, dst, cv::Mat(h));
  return dst.reshape(1, n);
}

// Fits Y against X plus an intercept by weighted least squares and returns the unweighted
// residuals Y - A * coef, not the coefficients.
cv::Mat weighted_lstsq(const cv::Mat& X, const cv::Mat& Y, const cv::Mat& w) {
  cv::Mat x, y, wt;
  X.convertTo(x, CV_64F);
  Y.convertTo(y, CV_64F);
  w.reshape(1, static_cast<int>(w.total())).convertTo(wt, CV_64F);
  const int n = y.rows;
  require(x.rows == n && wt.rows == n, "weighted_lstsq: X, Y and w need one row per sample");
  // When the total weight is below 6, no fit is made and every residual is zero.
  if (cv::sum(wt)[0] < 6.0) return cv::Mat::zeros(y.size(), CV_64F);
  const int k = x.cols, m = y.cols;
  Eigen::MatrixXd A(n, k + 1), As(n, k + 1), Ys(n, m), Ye(n, m);
  for (int r = 0; r < n; ++r) {
    // Scaling each row by sqrt(w) makes the ordinary solve minimise the sum of w times the squared
    // residual.
    const double s = std::sqrt(wt.at<double>(r));
    for (int c = 0; c < k; ++c) A(r, c) = x.at<double>(r, c);
    A(r, k) = 1.0;
    As.row(r) = A.row(r) * s;
    for (int c = 0; c < m; ++c) {
      Ye(r, c) = y.at<double>(r, c);
      Ys(r, c) = Ye(r, c) * s;
    }
  }
  const Eigen::MatrixXd coef = numeric::lstsq(As, Ys);
  const Eigen::MatrixXd res = Ye - A * coef;
  cv::Mat out(n, m, CV_64F);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < m; ++c) out.at<double>(r, c) = res(r, c);
  return out;
}

cv::Mat warp_by_field(const cv::Mat& d, const cv::Mat& c) {
  const int n = static_cast<int>(c.total() * c.channels() / 2);
  cv::Mat pts;
  c.reshape(1, n).convertTo(pts, CV_64F);
  require(pts.cols == 2, "warp_by_field: points are N x 2");
  // Remaps with the configured grid size; nodes must then hold 2 * G() * G() values.
  cv::Mat out = mesh_remap(d, pts, G());
  return out;
}

// Samples the enlarged node field bilinearly at each (u, v), giving N x 2 values for a point list
// or an H x W CV_32FC2 map for a coordinate map.
cv::Mat mesh_remap(const cv::Mat& nodes, const cv::Mat& uv, int g) {
  const cv::Mat field = sampling_field(nodes, g);
  const double margin = MARGIN();
  // N x 2 one-channel list, or H x W two-channel map.
  const bool list = uv.channels() == 1;
  if (list)
    require(uv.dims == 2 && uv.cols == 2, "mesh_remap: points are N x 2");
  else
    require(uv.channels() == 2 && uv.dims == 2, "mesh_remap: a coordinate map has 2 channels");
  const int rows = list ? uv.rows : uv.rows;
  const int cols = list ? 1 : uv.cols;
  // Empty input returns an empty result in the matching form.
  if (rows == 0 || cols == 0) return list ? cv::Mat(0, 2, CV_32F) : cv::Mat(uv.size(), CV_32FC2);
  cv::Mat src = uv;
  if (uv.depth() != CV_64F) uv.convertTo(src, CV_64F);
  thread_local cv::Mat mx_store, my_store;
  cv::Mat mx = reuse(mx_store, rows, cols, CV_32F), my = reuse(my_store, rows, cols, CV_32F);
  for_rows(rows, cols, [&](const cv::Range& rr) {
    for (int r = rr.start; r < rr.end; ++r) {
      const double* p = src.ptr<double>(r);
      float* ox = mx.ptr<float>(r);
      float* oy = my.ptr<float>(r);
      for (int c = 0; c < cols; ++c) {
        ox[c] = field_coord(p[2 * c], margin);
        oy[c] = field_coord(p[2 * c + 1], margin);
      }
    }
  });
  cv::Mat out;
  // BORDER_REPLICATE gives points outside [-margin, 1 + margin] the value at the field's edge.
  cv::remap(field, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return list ? out.reshape(1, rows) : out;
}

cv::Rect2d quad_bounds(const picture::QuadD& q) {
  double xmin = q[0].x, xmax = q[0].x, ymin = q[0].y, ymax = q[0].y;
  for (const auto& p : q) {
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  return {xmin, ymin, xmax - xmin, ymax - ymin};
}

// Pads the quad's bounding box by pad pixels after flooring and ceiling it, clamps the box to the
// frame, and returns nullopt when either side is shorter than min_side.
std::optional<cv::Rect> padded_box(const picture::QuadD& q, int pad, int W, int H, int min_side) {
  const cv::Rect2d b = quad_bounds(q);
  const double xmin = b.x, ymin = b.y, xmax = b.x + b.width, ymax = b.y + b.height;
  // Clamped in double before the conversion: a far-off quad cannot overflow.
  const double x0 = std::clamp(std::floor(xmin) - pad, 0.0, double(W));
  const double y0 = std::clamp(std::floor(ymin) - pad, 0.0, double(H));
  const double x1 = std::clamp(std::ceil(xmax) + pad, 0.0, double(W));
  const double y1 = std::clamp(std::ceil(ymax) + pad, 0.0, double(H));
  // The negated comparisons also reject NaN corners, since every comparison with NaN is false. For
  // example, a zero-size quad at x = -3 with pad 10 gives x0 = 0 and x1 = 7, so min_side 8 rejects
  // it.
  if (!(x1 - x0 >= min_side) || !(y1 - y0 >= min_side)) return std::nullopt;
  return cv::Rect(int(x0), int(y0), int(x1) - int(x0), int(y1) - int(y0));
}

cv::Mat motion_kernel(double len, cv::Point2d v) {
  require(std::isfinite(len) && len > 0 && len < 1e6, "motion_kernel: length out of range");
  // OR with 1 makes the size odd, so there is a true centre: len 4 gives 5, and len 5 stays 5.
  const int k = static_cast<int>(std::ceil(len)) | 1;
  cv::Mat kernel = cv::Mat::zeros(k, k, CV_32F);
  // The 1e-9 keeps a zero vector finite: dx and dy become 0, every sample lands on the centre, and
  // the kernel is a single 1.
  const double norm = std::hypot(v.x, v.y) + 1e-9;
  const double dx = v.x / norm, dy = v.y / norm;
  const int mid = k / 2;  // k is positive and odd
  // 4k samples along the direction cover the kernel's full span, marking every cell the line
  // crosses.
  for (double t : numeric::linspace(-0.5, 0.5, static_cast<size_t>(4 * k))) {
    const int row = static_cast<int>(numeric::round_half_even(mid + t * (k - 1) * dy));
    const int col = static_cast<int>(numeric::round_half_even(mid + t * (k - 1) * dx));
    kernel.at<float>(std::clamp(row, 0, k - 1), std::clamp(col, 0, k - 1)) = 1.0f;
  }
  // At least one cell is set, so the sum is at least 1 and the kernel normalises to sum 1.
  const float sum = static_cast<float>(cv::sum(kernel)[0]);
  return kernel / sum;
}

}  // namespace lv::shirtink
