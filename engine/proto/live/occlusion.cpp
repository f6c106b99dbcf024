#include "engine/proto/live/occlusion.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/picture/homography.hpp"
#include "engine/proto/live/settings.hpp"
#include "support/numeric.hpp"

namespace lv::live {

namespace {

// Per-pixel mean over the channels of a float picture.
cv::Mat channel_mean(const cv::Mat& m) {
  const int cn = m.channels();
  cv::Mat out(m.size(), CV_32F);
  for (int y = 0; y < m.rows; ++y) {
    const float* s = m.ptr<float>(y);
    float* d = out.ptr<float>(y);
    for (int x = 0; x < m.cols; ++x, s += cn) {
      float sum = 0.f;
      for (int c = 0; c < cn; ++c) sum += s[c];
      d[x] = sum / static_cast<float>(cn);
    }
  }
  return out;
}

// Root mean square over the channels of a - b.
cv::Mat rms_diff(const cv::Mat& a, const cv::Mat& b) {
  const int cn = a.channels();
  cv::Mat out(a.size(), CV_32F);
  for (int y = 0; y < a.rows; ++y) {
    const float* p = a.ptr<float>(y);
    const float* q = b.ptr<float>(y);
    float* d = out.ptr<float>(y);
    for (int x = 0; x < a.cols; ++x, p += cn, q += cn) {
      float sum = 0.f;
      for (int c = 0; c < cn; ++c) sum += (p[c] - q[c]) * (p[c] - q[c]);
      d[x] = std::sqrt(sum / static_cast<float>(cn));
    }
  }
  return out;
}

// The Gaussian of `sigma` (kernel size as GaussianBlur picks it for float
// pictures) along n samples with BORDER_REFLECT_101, folded into an n x n
// matrix: row i holds the weights of every sample in output i. Wider than
// the canvas, the kernel reflects several times; the matrix takes that in.
cv::Mat blur_matrix(int n, double sigma) {
  const int ksize = cvRound(sigma * 4 * 2 + 1) | 1;
  const cv::Mat k = cv::getGaussianKernel(ksize, sigma, CV_32F);
  cv::Mat f = cv::Mat::zeros(n, n, CV_64F);
  const int r = ksize / 2;
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < ksize; ++t)
      f.at<double>(i, cv::borderInterpolate(i + t - r, n, cv::BORDER_REFLECT_101)) +=
          k.at<float>(t);
  cv::Mat f32;
  f.convertTo(f32, CV_32F);
  return f32;
}

// acc[0..n) += a * v[0..n)
void axpy(float* acc, const float* v, float a, int n) {
  int i = 0;
  const cv::v_float32x4 va = cv::v_setall_f32(a);
  for (; i + 4 <= n; i += 4) cv::v_store(acc + i, cv::v_load(acc + i) + va * cv::v_load(v + i));
  for (; i < n; ++i) acc[i] += a * v[i];
}

// by * m * bxt for a one-channel float m: the separable blur as two small
// matrix products, a fraction of the taps of a kernel wider than the canvas.
cv::Mat blur_wide(const cv::Mat& m, const cv::Mat& bxt, const cv::Mat& by) {
  const int h = m.rows, w = m.cols;
  cv::Mat rows = cv::Mat::zeros(h, w, CV_32F), out = cv::Mat::zeros(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    const float* s = m.ptr<float>(y);
    float* d = rows.ptr<float>(y);
    for (int x = 0; x < w; ++x) axpy(d, bxt.ptr<float>(x), s[x], w);
  }
  for (int y = 0; y < h; ++y) {
    const float* k = by.ptr<float>(y);
    float* d = out.ptr<float>(y);
    for (int t = 0; t < h; ++t) axpy(d, rows.ptr<float>(t), k[t], w);
  }
  return out;
}

const cv::Mat& ones5() {
  static const cv::Mat k = cv::Mat::ones(5, 5, CV_8U);
  return k;
}

// Frame pixels that can hold a non-zero value of the map warped back by
// Hinv and then dilated and blurred; the whole frame when the canvas reaches
// the horizon of the perspective.
cv::Rect back_region(const cv::Mat& Hinv, cv::Size canvas, cv::Size frame) {
  const cv::Rect all(0, 0, frame.width, frame.height);
  const cv::Matx33d m(Hinv);
  const double us[2] = {-1.0, static_cast<double>(canvas.width)};
  const double vs[2] = {-1.0, static_cast<double>(canvas.height)};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (double u : us)
    for (double v : vs) {
      const double w = m(2, 0) * u + m(2, 1) * v + m(2, 2);
      if (!(w > 1e-12)) return all;
      const double x = (m(0, 0) * u + m(0, 1) * v + m(0, 2)) / w;
      const double y = (m(1, 0) * u + m(1, 1) * v + m(1, 2)) / w;
      if (!std::isfinite(x) || !std::isfinite(y)) return all;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  constexpr double margin = 8;  // interpolation 1 + dilation 2 + blur 3, with room
  x0 = std::max(x0 - margin, 0.0);
  y0 = std::max(y0 - margin, 0.0);
  x1 = std::min(x1 + margin, static_cast<double>(frame.width));
  y1 = std::min(y1 + margin, static_cast<double>(frame.height));
  if (!(x1 > x0 && y1 > y0)) return {};
  const int ix0 = static_cast<int>(std::floor(x0)), iy0 = static_cast<int>(std::floor(y0));
  const int ix1 = static_cast<int>(std::ceil(x1)), iy1 = static_cast<int>(std::ceil(y1));
  return cv::Rect(ix0, iy0, ix1 - ix0, iy1 - iy0) & all;
}

}  // namespace

OcclusionMask::OcclusionMask(double aspect) {
  if (!std::isfinite(aspect) || std::abs(aspect) > 1e6)
    throw std::invalid_argument("OcclusionMask: aspect must be a finite number");
  canvas_h_ = std::max(8, static_cast<int>(lv::numeric::round_half_even(CANVAS_W * aspect)));
  const float w = CANVAS_W - 1, h = static_cast<float>(canvas_h_ - 1);
  dst_ = {cv::Point2f(0, 0), cv::Point2f(w, 0), cv::Point2f(w, h), cv::Point2f(0, h)};
  const double s = CANVAS_W / 4.0;
  blur_x_ = blur_matrix(CANVAS_W, s).t();
  blur_y_ = blur_matrix(canvas_h_, s);
  reset();
}

void OcclusionMask::reset() {
  ref_.release();
  prev_.release();
  still_.release();
  area_.reset();
}

std::optional<cv::Mat> OcclusionMask::operator()(const cv::Mat& frame,
                                                 const std::optional<Quad>& quad) {
  if (!env_switch("LIVE_OCCLUSION", "0") || !quad) {
    reset();
    return std::nullopt;
  }
  if (frame.empty() || frame.depth() != CV_8U)
    throw std::invalid_argument("OcclusionMask: frame must be an 8-bit picture");
  for (const auto& p : *quad)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      reset();
      return std::nullopt;
    }
  const double a = std::abs(cv::contourArea(std::vector<cv::Point2f>(quad->begin(), quad->end())));
  if (area_) {
    const double ratio = a / std::max(*area_, 0.000001);
    if (!(0.7 < ratio && ratio < 1.43)) reset();
  }
  area_ = area_ ? *area_ + 0.1 * (a - *area_) : a;

  // A quad that spans no proper quadrilateral has no canvas: start over.
  cv::Mat H(picture::homography(*quad, dst_)), Hinv;
  if (!cv::checkRange(H) || cv::invert(H, Hinv, cv::DECOMP_LU) == 0 || !cv::checkRange(Hinv)) {
    reset();
    return std::nullopt;
  }
  const cv::Size canvas(CANVAS_W, canvas_h_);
  cv::Mat warped, blurred, cur;
  cv::warpPerspective(frame, warped, H, canvas, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::GaussianBlur(warped, blurred, cv::Size(5, 5), 1.2);
  blurred.convertTo(cur, CV_32F);

  if (ones_.size() != frame.size()) ones_ = cv::Mat(frame.size(), CV_8U, cv::Scalar(1));
  cv::Mat in8, in8e, inside;
  cv::warpPerspective(ones_, in8, H, canvas, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
  cv::erode(in8, in8e, ones5());
  in8e.convertTo(inside, CV_32F);

  if (ref_.empty()) {
    ref_ = cur;
    prev_ = cur;
    still_ = cv::Mat::zeros(canvas, CV_32F);
    return std::nullopt;
  }

  // Both brightness maps blurred with sigma CANVAS_W / 4.
  cv::Mat gain;
  const cv::Mat bc = blur_wide(channel_mean(cur), blur_x_, blur_y_);
  const cv::Mat br = blur_wide(channel_mean(ref_), blur_x_, blur_y_);
  cv::divide(bc + 1.0f, br + 1.0f, gain);
  gain = cv::max(cv::min(gain, 2.5), 0.4);
  const int cn = cur.channels();
  cv::Mat gain_cn;
  if (cn == 1) {
    gain_cn = gain;
  } else {
    std::vector<cv::Mat> g(cn, gain);
    cv::merge(g, gain_cn);
  }
  cv::Mat norm;
  cv::divide(cur, gain_cn, norm);

  const cv::Mat dref = rms_diff(norm, ref_);
  const cv::Mat dprev = rms_diff(cur, prev_);
  prev_ = cur;

  for (int y = 0; y < canvas.height; ++y) {
    const float* dp = dprev.ptr<float>(y);
    float* st = still_.ptr<float>(y);
    for (int x = 0; x < canvas.width; ++x) st[x] = dp[x] < STILL_DIFF ? st[x] + 1.f : 0.f;
  }
  cv::Mat moving8 = still_ < static_cast<float>(STILL_FRAMES);  // 0 / 255
  moving8 = moving8 / 255;
  cv::Mat move8, move;
  cv::dilate(moving8, move8, cv::Mat::ones(7, 7, CV_8U));
  move8.convertTo(move, CV_32F);

  cv::Mat score = (dref - static_cast<float>(T[0])) / static_cast<float>(T[1] - T[0]);
  score = cv::max(cv::min(score, 1.0), 0.0);
  cv::Mat occ_raw = score.mul(inside).mul(move), occ;
  cv::morphologyEx(occ_raw, occ, cv::MORPH_OPEN, ones5());

  cv::Mat st = still_ >= static_cast<float>(STILL_FRAMES), stf;
  st.convertTo(stf, CV_32F, 1.0 / 255.0);
  cv::Mat rate = static_cast<float>(RATES[0]) * (1.0f - occ).mul(1.0f - stf) +
                 static_cast<float>(RATES[1]) * stf;
  cv::Mat rate_cn;
  if (cn == 1) {
    rate_cn = rate;
  } else {
    std::vector<cv::Mat> r(cn, rate);
    cv::merge(r, rate_cn);
  }
  cv::Mat delta = norm - ref_;
  ref_ = ref_ + rate_cn.mul(delta);

  // The map is 0 beyond the quad, so the frame-size steps only run on the
  // part of the frame the canvas covers (plus what the dilation and blur reach).
  const cv::Rect roi = back_region(Hinv, canvas, frame.size());
  cv::Mat out = cv::Mat::zeros(frame.size(), CV_32F);
  if (roi.empty()) return out;
  const cv::Matx33d shift(1, 0, -roi.x, 0, 1, -roi.y, 0, 0, 1);
  const cv::Mat M = cv::Mat(shift) * Hinv;
  cv::Mat back, dil;
  cv::warpPerspective(occ, back, M, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  cv::dilate(back, dil, ones5());
  cv::Mat out_roi = out(roi);
  cv::GaussianBlur(dil, out_roi, cv::Size(7, 7), 2);
  return out;
}

}  // namespace lv::live
