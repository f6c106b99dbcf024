// Finds what passes in front of the print area: a reference of the area is
// learnt on a small rectified canvas; pixels that differ from it and moved
// recently are marked and warped back into the frame as a soft mask.
#pragma once

#include <array>
#include <optional>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"

namespace lv::live {

// Print quad: top-left, top-right, bottom-right, bottom-left in frame pixels.
using Quad = picture::QuadF;

class OcclusionMask {
 public:
  static constexpr int CANVAS_W = 96;
  static constexpr std::array<double, 2> T = {14.0, 30.0};
  static constexpr double STILL_DIFF = 8.0;
  static constexpr int STILL_FRAMES = 4;
  static constexpr std::array<double, 2> RATES = {0.06, 0.35};

  // `aspect`: the print area's height over its width. Throws
  // std::invalid_argument when it is not finite.
  explicit OcclusionMask(double aspect);

  void reset();

  // A CV_32F map of the frame's size in 0..1 (1 where the print is covered),
  // or nullopt: switched off (LIVE_OCCLUSION, read now, not "1"), no quad, a
  // quad that spans no proper quadrilateral, or the first frame of a new
  // reference. `frame`: 8-bit, 3 channels.
  std::optional<cv::Mat> operator()(const cv::Mat& frame, const std::optional<Quad>& quad);

  int canvas_h() const { return canvas_h_; }
  const Quad& dst() const { return dst_; }
  const std::optional<double>& area() const { return area_; }
  const cv::Mat& ref() const { return ref_; }
  const cv::Mat& still() const { return still_; }

 private:
  int canvas_h_;
  Quad dst_;
  cv::Mat ref_, prev_, still_;  // empty while there is no reference
  cv::Mat ones_;                // an all-ones picture of the frame's size
  cv::Mat blur_x_, blur_y_;     // the wide canvas blur as matrices (blur_x_ transposed)
  std::optional<double> area_;
};

}  // namespace lv::live
