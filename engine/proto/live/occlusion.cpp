#include "engine/proto/live/occlusion.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/settings.hpp"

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

const cv::Mat& ones5() {
  static const cv::Mat k = cv::Mat::ones(5, 5, CV_8U);
  return k;
}

}  // namespace

OcclusionMask::OcclusionMask(double aspect) {
  if (!std::isfinite(aspect) || std::abs(aspect) > 1e6)
    throw std::invalid_argument("OcclusionMask: aspect must be a finite number");
  canvas_h_ = std::max(8, static_cast<int>(std::nearbyint(CANVAS_W * aspect)));
  const float w = CANVAS_W - 1, h = static_cast<float>(canvas_h_ - 1);
  dst_ = {cv::Point2f(0, 0), cv::Point2f(w, 0), cv::Point2f(w, h), cv::Point2f(0, h)};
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
  cv::Mat H = cv::getPerspectiveTransform(quad->data(), dst_.data()), Hinv;
  if (!cv::checkRange(H) || cv::invert(H, Hinv, cv::DECOMP_LU) == 0 || !cv::checkRange(Hinv)) {
    reset();
    return std::nullopt;
  }
  const cv::Size canvas(CANVAS_W, canvas_h_);
  cv::Mat warped, blurred, cur;
  cv::warpPerspective(frame, warped, H, canvas, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::GaussianBlur(warped, blurred, cv::Size(5, 5), 1.2);
  blurred.convertTo(cur, CV_32F);

  cv::Mat ones(frame.size(), CV_8U, cv::Scalar(1)), in8, in8e, inside;
  cv::warpPerspective(ones, in8, H, canvas, cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
  cv::erode(in8, in8e, ones5());
  in8e.convertTo(inside, CV_32F);

  if (ref_.empty()) {
    ref_ = cur;
    prev_ = cur;
    still_ = cv::Mat::zeros(canvas, CV_32F);
    return std::nullopt;
  }

  const double s = CANVAS_W / 4.0;
  cv::Mat bc, br, gain;
  cv::GaussianBlur(channel_mean(cur), bc, cv::Size(0, 0), s);
  cv::GaussianBlur(channel_mean(ref_), br, cv::Size(0, 0), s);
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

  cv::Mat back, dil, out;
  cv::warpPerspective(occ, back, Hinv, frame.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  cv::dilate(back, dil, ones5());
  cv::GaussianBlur(dil, out, cv::Size(7, 7), 2);
  return out;
}

}  // namespace lv::live
