#include "engine/proto/live/sampler.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace lv::live {

FrameSampler::FrameSampler(const cv::Mat& p, int W, int H) : p_(p), W_(W), H_(H) {
  if (p.dims != 2 || p.channels() != 1)
    throw std::invalid_argument("frame_sampler: the map must be two-dimensional");
  if (p.empty() || W <= 0 || H <= 0)
    throw std::invalid_argument("frame_sampler: empty map or target size");
  sx_ = static_cast<double>(p.cols) / W;
  sy_ = static_cast<double>(p.rows) / H;
}

cv::Mat FrameSampler::operator()() const {
  cv::Mat out;
  cv::resize(p_, out, cv::Size(W_, H_), 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat FrameSampler::operator()(const std::array<double, 4>& box) const {
  const auto [x0, y0, x1, y1] = box;
  const double w = x1 - x0, h = y1 - y0;
  if (!(w >= 1 && h >= 1) || w != std::floor(w) || h != std::floor(h) || w > 1 << 20 || h > 1 << 20)
    throw std::invalid_argument(
        "frame_sampler: box width and height must be positive whole numbers");
  const cv::Matx23f M(static_cast<float>(sx_), 0.f, static_cast<float>((x0 + 0.5) * sx_ - 0.5), 0.f,
                      static_cast<float>(sy_), static_cast<float>((y0 + 0.5) * sy_ - 0.5));
  cv::Mat out;
  cv::warpAffine(p_, out, cv::Mat(M), cv::Size(static_cast<int>(w), static_cast<int>(h)),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  return out;
}

}  // namespace lv::live
