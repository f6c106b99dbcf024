#include "engine/proto/live/runner/logo_compositor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/picture/homography.hpp"

namespace lv::live {

namespace {

constexpr int kMinRegion = 4;
constexpr int kShadeReduce = 8;  // the shading low-pass runs this much smaller
constexpr float kLumOffset = 0.001f;
constexpr float kShadeLo = 0.55f, kShadeHi = 1.35f;
constexpr double kSoften = 0.6;
constexpr float kClothLo = 0.35f, kClothSpan = 0.4f;

// Floor / ceiling of a coordinate plus a margin, clamped to [0, limit] in
// double before the cast, so no far-off mesh can overflow the int.
int clamped(double v, int limit) {
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

// The cell's mask in box pixels: its quadrilateral at 1/16 pixel precision,
// grown one pixel right and down so that neighbouring cells overlap.
void cell_mask(const std::array<cv::Point2f, 4>& d, cv::Mat& mask) {
  constexpr double kMax = std::numeric_limits<int32_t>::max() / 2;
  std::array<cv::Point, 4> pts;
  for (size_t i = 0; i < 4; ++i) {
    // float32 x 16 is exact; rint rounds halves to even as NumPy does.
    const double x = std::clamp(std::nearbyint(double(d[i].x * 16.0f)), -kMax, kMax);
    const double y = std::clamp(std::nearbyint(double(d[i].y * 16.0f)), -kMax, kMax);
    pts[i] = {static_cast<int>(x), static_cast<int>(y)};
  }
  mask.setTo(0);
  cv::fillConvexPoly(mask, pts.data(), 4, cv::Scalar(1), cv::LINE_8, 4);
  cv::dilate(mask, mask, cv::Mat::ones(2, 2, CV_8U));
}

}  // namespace

LogoCompositor::LogoCompositor(const cv::Mat& logo) {
  if (logo.empty() || logo.channels() != 4 || logo.dims != 2)
    throw std::invalid_argument("LogoCompositor: the logo must be a B, G, R, A picture");
  cv::Mat f;
  logo.convertTo(f, CV_32F);
  // Divided, not multiplied by 1/255, to give NumPy's float32 values.
  for (int y = 0; y < f.rows; ++y) {
    float* row = f.ptr<float>(y);
    for (int i = 0; i < f.cols * 4; ++i) row[i] /= 255.0f;
  }
  logo_ = f;
  const double wl = logo.cols - 1, hl = logo.rows - 1;
  for (int r = 0; r <= MESH_CELLS; ++r)
    for (int c = 0; c <= MESH_CELLS; ++c) {
      // np.linspace: i * step, the last value exactly the end.
      const double x = c == MESH_CELLS ? wl : c * (wl / MESH_CELLS);
      const double y = r == MESH_CELLS ? hl : r * (hl / MESH_CELLS);
      logo_grid_[size_t(r * (MESH_CELLS + 1) + c)] = {static_cast<float>(x), static_cast<float>(y)};
    }
}

cv::Mat LogoCompositor::operator()(const cv::Mat& frame, const PrintMesh& mesh,
                                   const cv::Mat& cloth) const {
  if (frame.type() != CV_8UC3 || frame.dims != 2)
    throw std::invalid_argument("LogoCompositor: the frame must be 8-bit BGR");
  if (!picture::all_finite(mesh))
    throw std::invalid_argument("LogoCompositor: the mesh is not finite");
  const int H = frame.rows, W = frame.cols;

  // 1. Print region, clipped to the frame.
  double mnx = mesh[0].x, mny = mesh[0].y, mxx = mnx, mxy = mny;
  for (const auto& p : mesh) {
    mnx = std::min<double>(mnx, p.x), mny = std::min<double>(mny, p.y);
    mxx = std::max<double>(mxx, p.x), mxy = std::max<double>(mxy, p.y);
  }
  const int x0 = clamped(std::floor(mnx) - 2, W), y0 = clamped(std::floor(mny) - 2, H);
  const int x1 = clamped(std::ceil(mxx) + 3, W), y1 = clamped(std::ceil(mxy) + 3, H);
  if (x1 - x0 < kMinRegion || y1 - y0 < kMinRegion) return frame;
  const int w = x1 - x0, h = y1 - y0;
  if (cloth.channels() != 1 || cloth.dims != 2 || cloth.rows < y1 || cloth.cols < x1)
    throw std::invalid_argument("LogoCompositor: the cloth map must cover the print region");

  // 2-3. The logo warped cell by cell into a B, G, R, A layer of the region.
  cv::Mat layer(h, w, CV_32FC4, cv::Scalar::all(0));
  cv::Mat patch, mask;
  constexpr int S = MESH_CELLS + 1;
  for (int i = 0; i < MESH_CELLS; ++i)
    for (int j = 0; j < MESH_CELLS; ++j) {
      const std::array<int, 4> ids = {i * S + j, i * S + j + 1, (i + 1) * S + j + 1,
                                      (i + 1) * S + j};
      std::array<cv::Point2d, 4> dst;
      picture::QuadF src;
      for (size_t k = 0; k < 4; ++k) {
        src[k] = logo_grid_[size_t(ids[k])];
        dst[k] = cv::Point2d(mesh[size_t(ids[k])].x - x0, mesh[size_t(ids[k])].y - y0);
      }
      double cx0 = dst[0].x, cy0 = dst[0].y, cx1 = cx0, cy1 = cy0;
      for (const auto& p : dst) {
        cx0 = std::min(cx0, p.x), cy0 = std::min(cy0, p.y);
        cx1 = std::max(cx1, p.x), cy1 = std::max(cy1, p.y);
      }
      const int bx0 = clamped(std::floor(cx0) - 1, w), by0 = clamped(std::floor(cy0) - 1, h);
      const int bx1 = clamped(std::ceil(cx1) + 2, w), by1 = clamped(std::ceil(cy1) + 2, h);
      if (bx1 - bx0 < 1 || by1 - by0 < 1) continue;
      picture::QuadF d;
      for (size_t k = 0; k < 4; ++k)
        d[k] = {static_cast<float>(dst[k].x - bx0), static_cast<float>(dst[k].y - by0)};
      const cv::Matx33d Hc = picture::homography(src, d);
      const cv::Size box(bx1 - bx0, by1 - by0);
      cv::warpPerspective(logo_, patch, Hc, box, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                          cv::Scalar::all(0));
      mask.create(box, CV_8U);
      cell_mask(d, mask);
      const cv::Mat dst_box = layer(cv::Rect(bx0, by0, box.width, box.height));
      patch.copyTo(dst_box, mask);
    }

  // 4. Fabric shading: the grey level over its low-passed self.
  const cv::Mat src = frame(cv::Rect(x0, y0, w, h));
  cv::Mat roi(h, w, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const uchar* s = src.ptr<uchar>(y);
    float* o = roi.ptr<float>(y);
    for (int k = 0; k < w * 3; ++k) o[k] = static_cast<float>(s[k]) / 255.0f;
  }
  cv::Mat L, small, base;
  cv::cvtColor(roi, L, cv::COLOR_BGR2GRAY);
  L += cv::Scalar(kLumOffset);
  cv::resize(L, small, cv::Size(std::max(w / kShadeReduce, 1), std::max(h / kShadeReduce, 1)), 0, 0,
             cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(0, 0), std::max(w / 8.0 / kShadeReduce, 0.5));
  cv::resize(small, base, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

  // 5-6. Ink shaded and softened; alpha softened and faded off the cloth.
  cv::Mat ink(h, w, CV_32FC3), alpha(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    const cv::Vec4f* l = layer.ptr<cv::Vec4f>(y);
    const float* lum = L.ptr<float>(y);
    const float* b = base.ptr<float>(y);
    float* o = ink.ptr<float>(y);
    float* a = alpha.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const float ratio = std::min(std::max(lum[x] / b[x], kShadeLo), kShadeHi);
      o[3 * x] = l[x][0] * ratio;
      o[3 * x + 1] = l[x][1] * ratio;
      o[3 * x + 2] = l[x][2] * ratio;
      a[x] = l[x][3];
    }
  }
  cv::GaussianBlur(ink, ink, cv::Size(0, 0), kSoften);
  cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), kSoften);
  cv::Mat cloth_f;
  if (cloth.depth() == CV_32F)
    cloth_f = cloth(cv::Rect(x0, y0, w, h));
  else
    cloth(cv::Rect(x0, y0, w, h)).convertTo(cloth_f, CV_32F);

  // 7-8. Blend into a copy of the frame, back to 8 bits to the nearest level.
  cv::Mat res = frame.clone();
  const float opacity = static_cast<float>(LOGO_OPACITY);
  for (int y = 0; y < h; ++y) {
    const float* r = roi.ptr<float>(y);
    const float* k = ink.ptr<float>(y);
    const float* a = alpha.ptr<float>(y);
    const float* c = cloth_f.ptr<float>(y);
    uchar* o = res.ptr<uchar>(y0 + y) + 3 * x0;
    for (int x = 0; x < w; ++x) {
      // Written so that a NaN cloth value counts as no cloth.
      const float t = (c[x] - kClothLo) / kClothSpan;
      const float ramp = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
      const float ax = (a[x] * opacity) * ramp;
      const float keep = 1.0f - ax;
      for (int ch = 0; ch < 3; ++ch) {
        const float v = r[3 * x + ch] * keep + k[3 * x + ch] * ax;
        const float q = v * 255.0f + 0.5f;
        o[3 * x + ch] = q >= 255.0f ? 255 : (q > 0.0f ? static_cast<uchar>(q) : 0);
      }
    }
  }
  return res;
}

}  // namespace lv::live
