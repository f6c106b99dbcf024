/*
 * Warps a flat logo layer round an upright cylinder and prepares enlarged logos for it.
 * cylinder_wrap builds a one-row column map, repeats it down every row and lets cv::remap sample
 * the layer, so only x positions change and each row keeps its y. prepare_logo validates and picks
 * double or float arithmetic; prepare_typed premultiplies, resizes bicubically, divides alpha back
 * out and steepens the alpha edge.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "support/numeric.hpp"

namespace lv::clipforge {

cv::Mat cylinder_wrap(const cv::Mat& w, int x0, int /*y0*/, const picture::QuadD& q, double axis_x,
                      double R) {
  // Radii below 4 return the input itself, before any other check; a NaN radius fails this test
  // and is rejected by the finiteness check.
  if (R < 4) return w;
  if (!std::isfinite(R) || !std::isfinite(axis_x))
    throw std::invalid_argument("cylinder_wrap: axis and radius must be finite");
  if (w.empty() || w.dims != 2) throw std::invalid_argument("cylinder_wrap: empty layer");
  const double cx = (q[0].x + q[1].x + q[2].x + q[3].x) / 4.0;
  // a0 is the cylinder angle of the quad centre; the clamp keeps asin defined when the centre lies
  // off the cylinder.
  const double a0 = std::asin(std::clamp((cx - axis_x) / R, -0.999, 0.999));
  // Column maps in float32, as the layer's own arithmetic.
  const float ax = static_cast<float>(axis_x), rf = static_cast<float>(R);
  const float cxf = static_cast<float>(cx), a0f = static_cast<float>(a0);
  const float x0f = static_cast<float>(x0);
  cv::Mat u(1, w.cols, CV_32F);
  for (int j = 0; j < w.cols; ++j) {
    const float X = static_cast<float>(x0 + j);
    const float t = (X - ax) / rf;
    const float th = std::asin(std::clamp(t, -1.0f, 1.0f));
    // The layer column to sample: the arc length from the centre angle to this column's angle,
    // laid flat from the quad centre. With axis 500, R 60 and centre 530 (a0 = 30 deg), column 530
    // samples itself and column 500 samples about 498.6, so the layer is squeezed towards the
    // edges.
    float s = cxf + rf * (th - a0f) - x0f;
    // Columns on or beyond the silhouette get -10, outside the layer, so the constant border makes
    // them zero.
    if (std::fabs(X - ax) / rf >= 1.0f || !std::isfinite(s)) s = -10.0f;
    u.at<float>(j) = s;
  }
  cv::Mat mx, my(w.rows, w.cols, CV_32F), out;
  cv::repeat(u, w.rows, 1, mx);
  for (int y = 0; y < w.rows; ++y) my.row(y).setTo(static_cast<float>(y));
  cv::remap(w, out, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

namespace {

// Expects four interleaved channels with alpha last. Colours are multiplied by alpha before the
// bicubic resize so transparent pixels' colours do not bleed into edges.
template <class T>
cv::Mat prepare_typed(const cv::Mat& logo, double factor) {
  const int nw = static_cast<int>(numeric::round_half_even(logo.cols * factor));
  const int nh = static_cast<int>(numeric::round_half_even(logo.rows * factor));
  cv::Mat pre(logo.size(), logo.type());
  for (int y = 0; y < logo.rows; ++y) {
    const T* s = logo.ptr<T>(y);
    T* d = pre.ptr<T>(y);
    for (int x = 0; x < logo.cols; ++x) {
      const T a = s[4 * x + 3];
      for (int k = 0; k < 3; ++k) d[4 * x + k] = s[4 * x + k] * a;
      d[4 * x + 3] = a;
    }
  }
  cv::Mat big;
  cv::resize(pre, big, cv::Size(nw, nh), 0, 0, cv::INTER_CUBIC);
  // Factor 1.2 gives 0.96, raised to 1 (alpha unchanged); factor 2 gives 1.6; factors of 4 or more
  // give 3.2.
  const T gain = static_cast<T>(std::max(1.0, 0.8 * std::min(factor, 4.0)));
  const T lo = T(0), hi = T(1), floor_a = static_cast<T>(0.001), half = static_cast<T>(0.5);
  cv::Mat out(big.size(), CV_32FC4);
  for (int y = 0; y < big.rows; ++y) {
    const T* s = big.ptr<T>(y);
    float* d = out.ptr<float>(y);
    for (int x = 0; x < big.cols; ++x) {
      const T a2 = std::clamp(s[4 * x + 3], lo, hi);
      // The 0.001 floor stops fully transparent pixels dividing by zero; bicubic overshoot is
      // clamped to 0..1.
      const T den = std::max(a2, floor_a);
      for (int k = 0; k < 3; ++k)
        d[4 * x + k] = static_cast<float>(std::clamp(s[4 * x + k] / den, lo, hi));
      // Alpha is stretched about 0.5: with gain 1.6, 0.7 becomes 0.82 and 0.3 becomes 0.18.
      d[4 * x + 3] = static_cast<float>(std::clamp((a2 - half) * gain + half, lo, hi));
    }
  }
  return out;
}

}  // namespace

cv::Mat prepare_logo(const cv::Mat& logo, double factor) {
  // No enlargement returns the logo in its own depth; only enlarged logos come back as CV_32FC4.
  if (factor <= 1.0) return logo;
  if (logo.channels() != 4)
    throw std::invalid_argument("prepare_logo: the logo needs an alpha channel");
  // A NaN factor passes the first test and is rejected here; each output side is limited to 100000
  // pixels.
  if (!std::isfinite(factor) || logo.cols * factor > 1e5 || logo.rows * factor > 1e5)
    throw std::invalid_argument("prepare_logo: enlargement out of range");
  if (logo.depth() == CV_64F) return prepare_typed<double>(logo, factor);
  cv::Mat f32 = logo;
  if (logo.depth() != CV_32F) logo.convertTo(f32, CV_32F);
  return prepare_typed<float>(f32, factor);
}

}  // namespace lv::clipforge
