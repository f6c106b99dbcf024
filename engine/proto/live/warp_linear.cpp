#include "engine/proto/live/warp_linear.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace lv::live {

namespace {

constexpr int kFracBits = 5;  // source positions in 1/32 pixel
constexpr int kFrac = 1 << kFracBits;
constexpr int kPosBits = 10;  // fixed-point bits of the running positions
constexpr int kPosScale = 1 << kPosBits;

// Weights of the four neighbours for each (y, x) fraction, products of the
// one-dimensional float weights (1 - t, t), t = k / 32.
struct Weights {
  std::array<std::array<float, 4>, kFrac * kFrac> w{};
  Weights() {
    std::array<std::array<float, 2>, kFrac> one{};
    for (int k = 0; k < kFrac; ++k) {
      const float t = 1.f / kFrac * static_cast<float>(k);
      one[k] = {1.f - t, t};
    }
    for (int fy = 0; fy < kFrac; ++fy)
      for (int fx = 0; fx < kFrac; ++fx)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) w[fy * kFrac + fx][a * 2 + b] = one[fy][a] * one[fx][b];
  }
};

const Weights& weights() {
  static const Weights w;
  return w;
}

int clip(int v, int n) {
  return v < 0 ? 0 : (v < n ? v : n - 1);
}

// OpenCV's own warp of the whole picture, kept inside `part` when one is given.
void opencv_warp(const cv::Mat& src, cv::Mat& dst, const cv::Mat& A, const cv::Rect* part) {
  cv::Mat whole;
  cv::warpAffine(src, whole, A, src.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  if (!part) {
    dst = whole;
    return;
  }
  cv::Mat out = cv::Mat::zeros(src.size(), src.type());
  const cv::Rect r = *part & cv::Rect(0, 0, src.cols, src.rows);
  whole(r).copyTo(out(r));
  dst = out;
}

void warp_part(const cv::Mat& src, cv::Mat& dst, const cv::Mat& A, const cv::Rect* part) {
  if (src.type() != CV_32FC1 || src.empty() || A.rows != 2 || A.cols != 3 ||
      src.rows >= (1 << 15) || src.cols >= (1 << 15)) {
    opencv_warp(src, dst, A, part);
    return;
  }
  double m[6];
  cv::Mat mm(2, 3, CV_64F, m);
  A.convertTo(mm, CV_64F);
  // The inverse map, from output pixels to source positions, formed the way
  // warpAffine forms it so the positions round alike.
  double D = m[0] * m[4] - m[1] * m[3];
  D = D != 0 ? 1. / D : 0;
  const double a11 = m[4] * D, a22 = m[0] * D;
  m[0] = a11;
  m[1] *= -D;
  m[3] *= -D;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;

  const int W = src.cols, H = src.rows;
  // Fixed-point positions must not overflow: far-off or non-finite motions
  // take OpenCV's own path.
  const double reach =
      std::abs(m[2]) + std::abs(m[5]) +
      (std::abs(m[0]) + std::abs(m[1]) + std::abs(m[3]) + std::abs(m[4])) * std::max(W, H);
  if (!(reach < 1e6)) {
    opencv_warp(src, dst, A, part);
    return;
  }
  const cv::Rect r = part ? *part & cv::Rect(0, 0, W, H) : cv::Rect(0, 0, W, H);
  cv::Mat out = part ? cv::Mat::zeros(src.size(), CV_32F) : cv::Mat(src.size(), CV_32F);
  std::vector<int> adelta(W), bdelta(W);
  for (int x = r.x; x < r.x + r.width; ++x) {
    adelta[x] = cv::saturate_cast<int>(m[0] * x * kPosScale);
    bdelta[x] = cv::saturate_cast<int>(m[3] * x * kPosScale);
  }
  const int round_delta = kPosScale / kFrac / 2;
  const auto& wt = weights().w;
  const size_t step = src.step1();
  const float* s0 = src.ptr<float>();
  for (int y = r.y; y < r.y + r.height; ++y) {
    const int X0 = cv::saturate_cast<int>((m[1] * y + m[2]) * kPosScale) + round_delta;
    const int Y0 = cv::saturate_cast<int>((m[4] * y + m[5]) * kPosScale) + round_delta;
    float* d = out.ptr<float>(y);
    for (int x = r.x; x < r.x + r.width; ++x) {
      const int X = (X0 + adelta[x]) >> (kPosBits - kFracBits);
      const int Y = (Y0 + bdelta[x]) >> (kPosBits - kFracBits);
      // (OpenCV clamps these to 16 bits; past the edges that changes
      // nothing, as they are clipped to the picture.)
      const int sx = X >> kFracBits, sy = Y >> kFracBits;
      const float* w = wt[(Y & (kFrac - 1)) * kFrac + (X & (kFrac - 1))].data();
      if (static_cast<unsigned>(sx) < static_cast<unsigned>(W - 1) &&
          static_cast<unsigned>(sy) < static_cast<unsigned>(H - 1)) {
        const float* p = s0 + sy * step + sx;
        d[x] = p[0] * w[0] + p[1] * w[1] + p[step] * w[2] + p[step + 1] * w[3];
      } else {
        const int x0 = clip(sx, W), x1 = clip(sx + 1, W);
        const float* r0 = s0 + clip(sy, H) * step;
        const float* r1 = s0 + clip(sy + 1, H) * step;
        d[x] = r0[x0] * w[0] + r0[x1] * w[1] + r1[x0] * w[2] + r1[x1] * w[3];
      }
    }
  }
  dst = out;
}

}  // namespace

void warp_affine_replicate(const cv::Mat& src, cv::Mat& dst, const cv::Mat& A) {
  warp_part(src, dst, A, nullptr);
}

void warp_affine_replicate(const cv::Mat& src, cv::Mat& dst, const cv::Mat& A,
                           const cv::Rect& part) {
  warp_part(src, dst, A, &part);
}

}  // namespace lv::live
