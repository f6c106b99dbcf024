// Reads a map made at the analysis resolution in the pixels of a larger
// picture: whole, or the part under one rectangle, pixel centres aligned.
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace lv::live {

class FrameSampler {
 public:
  // `p`: a single-channel 2-D map (referenced, not copied); W x H the target
  // picture. Throws std::invalid_argument for a map with channels or an
  // empty target.
  FrameSampler(const cv::Mat& p, int W, int H);

  // The whole map resized to W x H (bilinear).
  cv::Mat operator()() const;
  // The map under (x0, y0, x1, y1) in target pixels (end exclusive), as
  // (y1 - y0) x (x1 - x0) values; edges repeated outside the map. Throws
  // std::invalid_argument unless the width and height are positive whole
  // numbers.
  cv::Mat operator()(const std::array<double, 4>& box) const;

  double sx() const { return sx_; }
  double sy() const { return sy_; }

 private:
  cv::Mat p_;
  int W_, H_;
  double sx_, sy_;
};

inline FrameSampler frame_sampler(const cv::Mat& p, int W, int H) {
  return FrameSampler(p, W, H);
}

}  // namespace lv::live
