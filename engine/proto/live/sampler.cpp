/*
 * Reads a small single-channel map in the pixel grid of a larger W x H picture. FrameSampler fixes
 * the map-to-picture scale and then either resizes the whole map or warps out only the values
 * under one box. MovedSampler pairs a map with an affine motion and hands its reads to a
 * FrameSampler. A whole read moves the full map once into a cache that copies share under a mutex.
 * A box read uses that cache when it is filled, and otherwise moves only the map pixels the box
 * reaches.
 */
#include "engine/proto/live/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/warp_linear.hpp"

namespace lv::live {

FrameSampler::FrameSampler(const cv::Mat& p, int W, int H) : p_(p), W_(W), H_(H) {
  if (p.dims != 2 || p.channels() != 1)
    throw std::invalid_argument("frame_sampler: the map must be two-dimensional");
  if (p.empty() || W <= 0 || H <= 0)
    throw std::invalid_argument("frame_sampler: empty map or target size");
  // Map pixels per picture pixel: a 960-column map read at W = 1920 gives 0.5.
  sx_ = static_cast<double>(p.cols) / W;
  sy_ = static_cast<double>(p.rows) / H;
}

cv::Mat FrameSampler::operator()() const {
  cv::Mat out;
  cv::resize(p_, out, cv::Size(W_, H_), 0, 0, cv::INTER_LINEAR);
  return out;
}

void FrameSampler::check_box(const std::array<double, 4>& box) {
  const double w = box[2] - box[0], h = box[3] - box[1];
  // Written as !(w >= 1 && h >= 1) so that a NaN width or height fails too; the 2^20 cap keeps the
  // int cast of the output size below in range.
  if (!(w >= 1 && h >= 1) || w != std::floor(w) || h != std::floor(h) || w > 1 << 20 || h > 1 << 20)
    throw std::invalid_argument(
        "frame_sampler: box width and height must be positive whole numbers");
}

cv::Mat FrameSampler::operator()(const std::array<double, 4>& box) const {
  check_box(box);
  const auto [x0, y0, x1, y1] = box;
  const double w = x1 - x0, h = y1 - y0;
  // Inverse map from box pixel u to map x = sx * u + (x0 + 0.5) * sx - 0.5, which aligns pixel
  // centres: x0 = 100 and sx = 0.5 put u = 0 at 49.75.
  const cv::Matx23f M(static_cast<float>(sx_), 0.f, static_cast<float>((x0 + 0.5) * sx_ - 0.5), 0.f,
                      static_cast<float>(sy_), static_cast<float>((y0 + 0.5) * sy_ - 0.5));
  cv::Mat out;
  // M takes output positions to map positions, hence WARP_INVERSE_MAP; reads past the map repeat
  // its edge values.
  cv::warpAffine(p_, out, cv::Mat(M), cv::Size(static_cast<int>(w), static_cast<int>(h)),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  return out;
}

MovedSampler::MovedSampler(const cv::Mat& p, const cv::Matx23d& motion, int W, int H)
    : p_(p), motion_(motion), geometry_(p, W, H) {}

cv::Mat MovedSampler::moved_whole() const {
  // Moving happens under the lock, so concurrent first reads move the map only once and later
  // reads return the cached result.
  std::lock_guard lock(whole_->mu);
  if (whole_->moved.empty()) warp_affine_replicate(p_, whole_->moved, cv::Mat(motion_));
  return whole_->moved;
}

cv::Mat MovedSampler::operator()() const {
  return FrameSampler(moved_whole(), geometry_.W(), geometry_.H())();
}

cv::Mat MovedSampler::operator()(const std::array<double, 4>& box) const {
  FrameSampler::check_box(box);
  const auto [x0, y0, x1, y1] = box;
  const int W = geometry_.W(), H = geometry_.H();
  {
    std::lock_guard lock(whole_->mu);
    // Once a whole read has filled the cache, boxes read from it directly.
    if (!whole_->moved.empty()) return FrameSampler(whole_->moved, W, H)(box);
  }
  // A box far off the picture (where fixed-point positions may wrap) reads
  // the whole moved map.
  if (!(x0 > -W && x1 < 2.0 * W && y0 > -H && y1 < 2.0 * H))
    return FrameSampler(moved_whole(), W, H)(box);
  // The map pixels the box's bilinear reads touch, with a pixel to spare for
  // the reads' rounding, edges repeated.
  auto span = [](double a, double b, double scale, int n) {
    // Span from the map index the box's first pixel centre reaches, less one, to the one its last
    // pixel centre reaches, plus two: a = 100, b = 164, scale 0.5 give 49.75 → 48 and 81.25 → 83.
    const double lo = std::floor((a + 0.5) * scale - 0.5) - 1;
    const double hi = std::floor((b - 0.5) * scale - 0.5) + 2;
    // Clamping both ends into 0 .. n - 1 keeps at least one pixel even when the box lies wholly
    // past one side.
    const int l = static_cast<int>(std::clamp(lo, 0.0, double(n - 1)));
    const int e = static_cast<int>(std::clamp(hi, 0.0, double(n - 1)));
    return std::pair<int, int>{l, e - l + 1};
  };
  const auto [cx, cw] = span(x0, x1, geometry_.sx(), p_.cols);
  const auto [ry, rh] = span(y0, y1, geometry_.sy(), p_.rows);
  cv::Mat part;
  // Only this rectangle is moved; the box is then read from it with the whole map's W and H.
  warp_affine_replicate(p_, part, cv::Mat(motion_), cv::Rect(cx, ry, cw, rh));
  return FrameSampler(part, W, H)(box);
}

}  // namespace lv::live
