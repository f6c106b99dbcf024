/*
 * Builds the logo canvas, a fixed-width picture of a logo region with margins, and the pictures on
 * it. to_lab gives the lightness plane of a BGR picture. logo_canvas derives the canvas size and
 * margins from the logo's aspect. warp_logo uses that canvas to map a quad of the source picture
 * onto the canvas's inner rectangle.
 */
#include <climits>
#include <cmath>
#include <stdexcept>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/pyfmt.hpp"

namespace lv::spotaudit {

// OpenCV's 8-bit Lab stores L scaled to 0..255. Multiplying by 100/255 brings it back to 0..100 as
// float32, so 255 becomes 100 and 0 stays 0.
cv::Mat to_lab(const cv::Mat& bgr) {
  if (bgr.depth() != CV_8U) throw std::invalid_argument("to_lab: needs an 8-bit BGR picture");
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  cv::Mat L8;
  cv::extractChannel(lab, L8, 0);
  // float32 product, as NumPy scales a float32 plane by a Python float.
  const float k = static_cast<float>(100.0 / 255.0);
  cv::Mat L(L8.size(), CV_32F);
  for (int r = 0; r < L8.rows; ++r) {
    const uint8_t* s = L8.ptr<uint8_t>(r);
    float* d = L.ptr<float>(r);
    for (int c = 0; c < L8.cols; ++c) d[c] = static_cast<float>(s[c]) * k;
  }
  return L;
}

// The width is always CANVAS_PX. The height is CANVAS_PX / aspect, rounded and held to at least 8.
// Each margin is MARGIN times its own side, rounded, so aspect 2 gives half the width as height.
Canvas logo_canvas(double aspect) {
  // Zero would divide by zero, and NaN would carry through to the pixel sizes.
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
  c.mx = static_cast<int>(pyfmt::round_to_int(MARGIN * c.w));
  c.my = static_cast<int>(pyfmt::round_to_int(MARGIN * c.h));
  return c;
}

// The quad's corners q[0]..q[3] go, in that order, to the inner rectangle's top-left, top-right,
// bottom-right and bottom-left, offset by the margins. Pixels that map from outside the source are
// filled with 0.
cv::Mat warp_logo(const cv::Mat& img, const Quad& q, double aspect, int interp) {
  const Canvas c = logo_canvas(aspect);
  const cv::Point2f src[4] = {cv::Point2f(q[0]), cv::Point2f(q[1]), cv::Point2f(q[2]),
                              cv::Point2f(q[3])};
  const float mx = static_cast<float>(c.mx), my = static_cast<float>(c.my);
  const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
  const cv::Point2f dst[4] = {{mx, my}, {mx + w, my}, {mx + w, my + h}, {mx, my + h}};
  // Exactly four point pairs fix the homography.
  const cv::Mat M = cv::getPerspectiveTransform(src, dst);
  cv::Mat out;
  cv::warpPerspective(img, out, M, cv::Size(c.width(), c.height()), interp, cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));
  return out;
}

}  // namespace lv::spotaudit
