// Per-frame print geometry in the crop: the logo at a working resolution,
// where every crop pixel lies in the logo, and how far the cloth moved it.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/pyfmt.hpp"

namespace lv::shirtink {

// Takes the frame's quad, the crop origin (x0, y0), the crop and its mask, the premultiplied logo
// and this frame's mesh row D_f, plus an optional fold row B_f. Fills the logo at working size,
// the shading, the crop-to-logo homography, every pixel's logo coordinate uv0 and its
// displacement.
CropGeometry print_geometry(const picture::QuadD& quad, int x0, int y0, const cv::Mat& crop,
                            const cv::Mat& mask, const cv::Mat& premult_logo, const cv::Mat& D_f,
                            const cv::Mat* B_f) {
  CropGeometry g;
  const cv::Point2d TL = quad[0], TR = quad[1], BR = quad[2], BL = quad[3];
  // Each size is the longer of the two opposite edges.
  g.quad_w = std::max(clip::norm2(BR - BL), clip::norm2(TR - TL));
  g.quad_h = std::max(clip::norm2(BR - TR), clip::norm2(BL - TL));
  const int logo_h = premult_logo.rows, logo_w = premult_logo.cols;
  // The logo is only ever scaled down, to about twice the quad's pixel size, and never below 4
  // pixels a side. A 500-pixel-wide logo on a 100-pixel-wide quad gives sx 0.4, so 200 pixels.
  const double sx = std::min(2.0 * g.quad_w / logo_w, 1.0);
  const double sy = std::min(2.0 * g.quad_h / logo_h, 1.0);
  if (sx < 1.0 || sy < 1.0) {
    const int w = static_cast<int>(std::max<int64_t>(pyfmt::round_to_int(logo_w * sx), 4));
    const int h = static_cast<int>(std::max<int64_t>(pyfmt::round_to_int(logo_h * sy), 4));
    cv::resize(premult_logo, g.logo_px, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  } else {
    g.logo_px = premult_logo;
  }
  g.quad_size = std::max(g.quad_h, g.quad_w);
  g.shading = exposure_level(crop, mask, g.quad_size);

  // Subtracting the crop origin makes the homography map into crop pixels instead of frame pixels.
  const cv::Matx33d shift(1, 0, -x0, 0, 1, -y0, 0, 0, 1);
  const cv::Matx33d to_crop = shift * quad_homography(quad);
  cv::Mat inv;
  bool ok = true;
  // A NaN corner makes the matrix non-finite, and that case throws just as a singular matrix does.
  for (int i = 0; i < 9; ++i) ok = ok && std::isfinite(to_crop.val[i]);
  if (!ok || cv::invert(cv::Mat(to_crop), inv, cv::DECOMP_LU) == 0.0)
    throw std::runtime_error("the print quad is degenerate: its crop-to-logo map is singular");
  g.crop_to_logo = cv::Matx33d(inv);

  const int h = crop.rows, w = crop.cols;
  // Each crop pixel's (x, y) is mapped back through the inverse into logo coordinates uv0.
  cv::Mat pix(h, w, CV_64FC2);
  for (int y = 0; y < h; ++y) {
    cv::Vec2d* p = pix.ptr<cv::Vec2d>(y);
    for (int x = 0; x < w; ++x) p[x] = {static_cast<double>(x), static_cast<double>(y)};
  }
  cv::perspectiveTransform(pix, g.uv0, cv::Mat(g.crop_to_logo));

  g.disp = cv::Mat(h, w, CV_32FC2, cv::Scalar(0, 0));
  // The mesh displacement is sampled on the G() grid only when some entry of D_f exceeds 0.05. A
  // given fold field is always added, sampled on the GF() grid.
  if (clip::max_abs(D_f) > 0.05) g.disp += mesh_remap(D_f, g.uv0, G());
  if (B_f) g.disp += mesh_remap(*B_f, g.uv0, GF());
  return g;
}

}  // namespace lv::shirtink
