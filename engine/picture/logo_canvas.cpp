#include "engine/picture/logo_canvas.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/picture/homography.hpp"
#include "engine/picture/lab.hpp"
#include "support/pyfmt.hpp"

namespace lv::picture {

Canvas logo_canvas(double aspect) {
  if (aspect == 0.0 || std::isnan(aspect)) {
    throw std::invalid_argument("logo_canvas: logo aspect must be a nonzero number, got " +
                                pyfmt::repr(aspect));
  }
  Canvas c;
  c.w = CANVAS_PX;
  const double hh = CANVAS_PX / aspect;
  // Keeps the canvas within int pixel sizes (a tiny positive aspect would ask for an absurd
  // height).
  if (!(hh < INT_MAX / 4)) {
    throw std::invalid_argument("logo_canvas: logo aspect " + pyfmt::repr(aspect) +
                                " is too small for a canvas");
  }
  c.h = static_cast<int>(std::max<int64_t>(8, pyfmt::round_to_int(hh)));
  c.mx = static_cast<int>(pyfmt::round_to_int(CANVAS_MARGIN * c.w));
  c.my = static_cast<int>(pyfmt::round_to_int(CANVAS_MARGIN * c.h));
  return c;
}

cv::Matx33d canvas_homography(const QuadD& q, const Canvas& c) {
  const float mx = static_cast<float>(c.mx), my = static_cast<float>(c.my);
  const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
  return homography(points_cast<float>(q), rect_quad(mx, my, w, h));
}

cv::Mat warp_logo(const cv::Mat& img, const QuadD& q, double aspect, int interp) {
  const Canvas c = logo_canvas(aspect);
  cv::Mat out;
  cv::warpPerspective(img, out, cv::Mat(canvas_homography(q, c)), cv::Size(c.width(), c.height()),
                      interp, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

namespace {

cv::Mat round_to_u8(const cv::Mat& f32) {
  cv::Mat out(f32.size(), CV_8U);
  for (int r = 0; r < f32.rows; ++r) {
    const float* s = f32.ptr<float>(r);
    uint8_t* d = out.ptr<uint8_t>(r);
    for (int c = 0; c < f32.cols; ++c) {
      // Values are L* in 0..100; rint rounds halves to even as np.round does.
      d[c] = static_cast<uint8_t>(std::clamp(std::rint(s[c]), 0.0f, 255.0f));
    }
  }
  return out;
}

// The frame pixels the canvas warp can read: the bounding box of the canvas corners mapped
// back into the frame, widened by a few pixels for interpolation; the whole frame when the
// mapping folds (a corner at or beyond the horizon).
cv::Rect warp_source_box(const cv::Size& frame, const QuadD& q, double aspect) {
  const Canvas c = logo_canvas(aspect);
  const cv::Matx33d inv = canvas_homography(q, c).inv();
  const cv::Rect whole(0, 0, frame.width, frame.height);
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto& [x, y] :
       {std::pair{-1.0, -1.0}, std::pair{c.width() + 1.0, -1.0},
        std::pair{c.width() + 1.0, c.height() + 1.0}, std::pair{-1.0, c.height() + 1.0}}) {
    const cv::Vec3d p = inv * cv::Vec3d(x, y, 1.0);
    if (!(p[2] > 1e-9) || !std::isfinite(p[0] / p[2]) || !std::isfinite(p[1] / p[2])) return whole;
    x0 = std::min(x0, p[0] / p[2]), x1 = std::max(x1, p[0] / p[2]);
    y0 = std::min(y0, p[1] / p[2]), y1 = std::max(y1, p[1] / p[2]);
  }
  const double lo = -1e6, hi = 1e6;  // keeps the int conversion defined
  const cv::Rect box(cv::Point(static_cast<int>(std::floor(std::clamp(x0, lo, hi))) - 4,
                               static_cast<int>(std::floor(std::clamp(y0, lo, hi))) - 4),
                     cv::Point(static_cast<int>(std::ceil(std::clamp(x1, lo, hi))) + 5,
                               static_cast<int>(std::ceil(std::clamp(y1, lo, hi))) + 5));
  return box & whole;
}

}  // namespace

cv::Mat canvas_lightness(const cv::Mat& bgr, const QuadD& q, double aspect) {
  const cv::Rect box = warp_source_box(bgr.size(), q, aspect);
  // A frame-sized zero plane from calloc: large blocks come as fresh zero pages, so only the
  // pages of the box are ever touched and a 1080p frame costs the box, not the frame.
  const std::unique_ptr<float, decltype(&std::free)> mem(
      static_cast<float*>(std::calloc(bgr.total(), sizeof(float))), &std::free);
  if (!mem) throw std::bad_alloc();
  cv::Mat L(bgr.size(), CV_32F, mem.get());
  if (!box.empty()) to_lab(bgr(box)).copyTo(L(box));
  return round_to_u8(warp_logo(L, q, aspect));
}

}  // namespace lv::picture
