#include "engine/proto/live/area_shrink.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace lv::live {

namespace {

// Overlap of source pixels with each destination pixel when n source pixels
// shrink to m, in units of gcd(n, m) / m source pixels, padded with zero
// weights to the same tap count for every destination pixel.
struct Taps {
  std::vector<int> first;
  std::vector<uint32_t> w;  // m x most
  int most = 0;
};

Taps taps(int n, int m) {
  const int64_t g = std::gcd(n, m);
  Taps t;
  t.first.resize(m);
  for (int d = 0; d < m; ++d) {
    const int64_t a = int64_t{d} * n, b = int64_t{d + 1} * n;
    t.most = std::max(t.most, static_cast<int>((b + m - 1) / m - a / m));
  }
  t.most = std::min(t.most, n);
  t.w.assign(static_cast<size_t>(m) * t.most, 0);
  for (int d = 0; d < m; ++d) {
    const int64_t a = int64_t{d} * n, b = int64_t{d + 1} * n;
    const int s0 = std::min(static_cast<int>(a / m), n - t.most);
    t.first[d] = s0;
    for (int k = 0; k < t.most; ++k) {
      const int64_t lo = std::max(a, int64_t{s0 + k} * m);
      const int64_t hi = std::min(b, int64_t{s0 + k + 1} * m);
      if (hi > lo) t.w[static_cast<size_t>(d) * t.most + k] = static_cast<uint32_t>((hi - lo) / g);
    }
  }
  return t;
}

// r = (Add ? r : 0) + w * s over n values; w fits 16 bits.
template <bool Add>
void row_acc(uint32_t* r, const uint8_t* s, uint32_t w, int n) {
  int i = 0;
  const cv::v_uint16x8 vw = cv::v_setall_u16(static_cast<uint16_t>(w));
  for (; i + 8 <= n; i += 8) {
    cv::v_uint32x4 lo, hi;
    cv::v_mul_expand(cv::v_load_expand(s + i), vw, lo, hi);
    if (Add) {
      lo += cv::v_load(r + i);
      hi += cv::v_load(r + i + 4);
    }
    cv::v_store(r + i, lo);
    cv::v_store(r + i + 4, hi);
  }
  for (; i < n; ++i) r[i] = (Add ? r[i] : 0u) + w * s[i];
}

// The same in 16 bits, twice the values per step, for row sums that fit.
template <bool Add>
void row_acc(uint16_t* r, const uint8_t* s, uint32_t w, int n) {
  int i = 0;
  const cv::v_uint16x8 vw = cv::v_setall_u16(static_cast<uint16_t>(w));
  for (; i + 16 <= n; i += 16) {
    cv::v_uint16x8 lo, hi;
    cv::v_expand(cv::v_load(s + i), lo, hi);
    lo = cv::v_mul_wrap(lo, vw);
    hi = cv::v_mul_wrap(hi, vw);
    if (Add) {
      lo += cv::v_load(r + i);
      hi += cv::v_load(r + i + 8);
    }
    cv::v_store(r + i, lo);
    cv::v_store(r + i + 8, hi);
  }
  for (; i < n; ++i) r[i] = static_cast<uint16_t>((Add ? r[i] : 0u) + w * s[i]);
}

// Row = the column sums of one destination row, of type Sum.
template <int CN, typename Sum>
void shrink_rows(const cv::Mat& src, cv::Mat& dst, const Taps& tx, const Taps& ty, uint32_t den) {
  const int cn = CN > 0 ? CN : src.channels();
  const int n = src.cols * cn;
  const uint32_t half = (den - 1) / 2;  // den is odd: no ties
  // Exact quotients are k / den, so a quarter step lifts a whole number
  // computed a hair low without reaching the next one.
  const double inv = 1.0 / den, lift = 0.25 / den;
  std::vector<Sum> row(static_cast<size_t>(n));
  for (int dy = 0; dy < dst.rows; ++dy) {
    const uint32_t* wy = ty.w.data() + static_cast<size_t>(dy) * ty.most;
    row_acc<false>(row.data(), src.ptr<uint8_t>(ty.first[dy]), wy[0], n);
    for (int k = 1; k < ty.most; ++k)
      if (wy[k]) row_acc<true>(row.data(), src.ptr<uint8_t>(ty.first[dy] + k), wy[k], n);
    uint8_t* d = dst.ptr<uint8_t>(dy);
    for (int dx = 0; dx < dst.cols; ++dx, d += cn) {
      const Sum* r = row.data() + static_cast<size_t>(tx.first[dx]) * cn;
      const uint32_t* wx = tx.w.data() + static_cast<size_t>(dx) * tx.most;
      for (int c = 0; c < cn; ++c) {
        uint32_t acc = half;
        for (int k = 0; k < tx.most; ++k) acc += wx[k] * r[k * cn + c];
        d[c] = static_cast<uint8_t>(acc * inv + lift);
      }
    }
  }
}

}  // namespace

bool area_shrink(const cv::Mat& src, cv::Size to, cv::Mat& dst) {
  if (src.empty() || src.depth() != CV_8U || src.channels() > 4 || to.width < 1 || to.height < 1)
    return false;
  const int W = src.cols, H = src.rows;
  if (W < to.width || H < to.height) return false;  // not a shrink: OpenCV interpolates
  // Every weight is a multiple of gcd / to source pixels, so each result is
  // an integer over den = (W / gx) (H / gy). An odd den rules out ties; a
  // small one keeps every exact result further from a rounding edge than
  // OpenCV's float sums stray.
  const int64_t den = int64_t{W / std::gcd(W, to.width)} * (H / std::gcd(H, to.height));
  if (den % 2 == 0 || den > 8192) return false;
  const Taps tx = taps(W, to.width), ty = taps(H, to.height);
  // Sums stay below den * 256, far inside 32 bits; a destination row's
  // column sums, at most (H / gy) * 255, often fit 16.
  cv::Mat out(to, src.type());
  const uint32_t d = static_cast<uint32_t>(den);
  const bool narrow = int64_t{H / std::gcd(H, to.height)} * 255 <= 0xffff;
  switch (src.channels()) {
    case 1:
      narrow ? shrink_rows<1, uint16_t>(src, out, tx, ty, d)
             : shrink_rows<1, uint32_t>(src, out, tx, ty, d);
      break;
    case 3:
      narrow ? shrink_rows<3, uint16_t>(src, out, tx, ty, d)
             : shrink_rows<3, uint32_t>(src, out, tx, ty, d);
      break;
    default:
      narrow ? shrink_rows<0, uint16_t>(src, out, tx, ty, d)
             : shrink_rows<0, uint32_t>(src, out, tx, ty, d);
      break;
  }
  dst = out;
  return true;
}

void resize_area(const cv::Mat& src, cv::Mat& dst, cv::Size to) {
  if (!area_shrink(src, to, dst)) cv::resize(src, dst, to, 0, 0, cv::INTER_AREA);
}

}  // namespace lv::live
