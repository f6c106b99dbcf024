// The logo canvas: the print area rectified to a fixed width, with a margin
// around it, where audits and contrast checks compare a frame with the logo.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/picture/quad.hpp"

namespace lv::picture {

// Width of the logo inside the canvas, pixels.
inline constexpr int CANVAS_PX = 192;
// Canvas margin on each side as a share of the logo's width / height.
inline constexpr double CANVAS_MARGIN = 0.25;

// Logo rectangle w x h at (mx, my) inside a (w + 2mx) x (h + 2my) canvas.
struct Canvas {
  int w = 0, h = 0, mx = 0, my = 0;
  int width() const { return w + 2 * mx; }
  int height() const { return h + 2 * my; }
  cv::Rect logo_rect() const { return {mx, my, w, h}; }
  friend bool operator==(const Canvas&, const Canvas&) = default;
};

// Canvas of a logo with this width/height ratio: CANVAS_PX wide, at least 8
// rows high, halves rounded to even. Throws std::invalid_argument for 0, NaN
// or an aspect so small that the height would not fit an int.
Canvas logo_canvas(double aspect);

// The homography carrying `q` onto the logo rectangle of canvas `c`.
cv::Matx33d canvas_homography(const QuadD& q, const Canvas& c);

// The part of `img` under `q` rectified into the canvas of `aspect`; 0 outside.
cv::Mat warp_logo(const cv::Mat& img, const QuadD& q, double aspect, int interp = cv::INTER_LINEAR);

// warp_logo(to_lab(bgr), q, aspect) rounded to whole L* units as 8-bit: the
// canvas lightness. Lightness is computed only where the warp reads, so a
// large frame costs the quad's box, not the frame.
cv::Mat canvas_lightness(const cv::Mat& bgr, const QuadD& q, double aspect);

}  // namespace lv::picture
