// The offline runner's simple print: the logo mapped cell by cell onto the
// tracked 5 x 5 mesh, shaded by the fabric's local light, softened, faded
// where the picture is not cloth and blended into a copy of the frame.
#pragma once

#include <opencv2/core.hpp>

#include "engine/proto/live/shirt_tracker.hpp"

namespace lv::live {

class LogoCompositor {
 public:
  // `logo`: 8-bit (or any depth in 0..255) B, G, R, A. Throws
  // std::invalid_argument for another channel count or an empty picture.
  explicit LogoCompositor(const cv::Mat& logo);

  // `frame`: 8-bit BGR; `mesh`: the print mesh in frame pixels; `cloth`: one
  // channel of at least the frame's size, 0..1. Returns a new frame with the
  // print, or `frame` itself (same data) when the print region, clipped to
  // the frame, is under 4 pixels wide or high. Throws std::invalid_argument
  // for a mesh that is not finite, or a frame or cloth map of the wrong kind.
  cv::Mat operator()(const cv::Mat& frame, const PrintMesh& mesh, const cv::Mat& cloth) const;

  const cv::Mat& logo() const { return logo_; }  // float32 BGRA 0..1
  const PrintMesh& logo_grid() const { return logo_grid_; }

 private:
  cv::Mat logo_;
  PrintMesh logo_grid_{};
};

}  // namespace lv::live
