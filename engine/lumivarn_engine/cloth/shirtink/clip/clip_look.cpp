// The print's look in one frame: the logo warped along the cloth, shaded by
// the clip's field, blurred as the camera blurs, lit as ink in linear light,
// composited over the fabric and bled a little in chroma.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/env.hpp"

namespace lv::shirtink {
namespace {

float clampf(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Clamps to [0, 1] and applies a 2.2 power to move into linear light; 0.5 becomes about 0.22.
float lin(float v) {
  return std::pow(clampf(v, 0.f, 1.f), 2.2f);
}

}  // namespace

// Returns the display-space crop with the print composited, from the geometry of print_geometry,
// the soft mask and the frame's look values.
cv::Mat print_look(const ClipOptions& opts, const CropGeometry& g, const cv::Mat& mask_soft,
                   const FrameLook& fl) {
  const int h = g.uv0.rows, w = g.uv0.cols;
  const Exposure& ex = g.shading;

  cv::Mat uv;  // a new buffer: uv0 is read again for the shading
  // If no pixel moves more than 0.01, uv0 is reused. Otherwise each pixel reads the logo at its
  // own position minus its displacement, through the same homography.
  if (clip::max_abs(g.disp) > 0.01) {
    cv::Mat pts(h, w, CV_64FC2);
    for (int y = 0; y < h; ++y) {
      const cv::Vec2f* d = g.disp.ptr<cv::Vec2f>(y);
      cv::Vec2d* p = pts.ptr<cv::Vec2d>(y);
      for (int x = 0; x < w; ++x)
        p[x] = {static_cast<double>(static_cast<float>(x) - d[x][0]),
                static_cast<double>(static_cast<float>(y) - d[x][1])};
    }
    cv::perspectiveTransform(pts, uv, cv::Mat(g.crop_to_logo));
  } else {
    uv = g.uv0;
  }

  cv::Mat gain, sheen;
  // With a valid shading field, gain is the exponent of its first channel and sheen is its second
  // channel. Otherwise gain is the exposure ratio clamped to [0.35, 1.25], and sheen is 0.4 times
  // the clamped excess of the fine level over 1.25 times the broad level, so at most 0.4.
  if (fl.Bvalid > 0) {
    cv::Mat field = mesh_remap(fl.Sh_f, g.uv0, GS());
    cv::Mat ch[2];
    cv::split(field, ch);
    cv::exp(ch[0], gain);
    sheen = ch[1];
  } else {
    cv::min(cv::max(ex.ratio, 0.35), 1.25, gain);
    cv::Mat hi = ex.level_fine - 1.25f * ex.level_broad;
    cv::min(cv::max(hi, 0.0), 1.0, hi);
    sheen = hi * 0.4f;
  }

  const int lw = g.logo_px.cols, lh = g.logo_px.rows;
  cv::Mat map_x(h, w, CV_32F), map_y(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    const cv::Vec2d* p = uv.ptr<cv::Vec2d>(y);
    float* mx = map_x.ptr<float>(y);
    float* my = map_y.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      // Logo coordinates are scaled to logo pixels, and the 0.5 offset aligns pixel centres.
      // Samples outside the logo read as zero, which leaves a premultiplied logo transparent
      // there.
      mx[x] = static_cast<float>(p[x][0] * lw - 0.5);
      my[x] = static_cast<float>(p[x][1] * lh - 0.5);
    }
  }
  cv::Mat warped;
  cv::remap(g.logo_px, warped, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));

  // PRINT_ABL substrings switch to simpler variants. With "blur", the line is half the motion
  // length, capped at 5 % of the frame's longer side, and the defocus is fixed at 0.6. With
  // "opacity", the factor o is 1.
  const std::string abl = env::str("PRINT_ABL", "");
  const bool abl_blur = abl.find("blur") != std::string::npos;
  const bool abl_opacity = abl.find("opacity") != std::string::npos;
  double line_len = fl.blur_len;
  if (abl_blur)
    line_len = std::min(0.5 * clip::norm2(fl.motion), 0.05 * std::max(fl.frame_w, fl.frame_h));
  // The motion kernel is applied only for lines longer than one pixel, so 1.0 leaves the logo
  // sharp and 1.01 blurs it.
  if (line_len > 1.0) cv::filter2D(warped, warped, -1, motion_kernel(line_len, fl.motion));
  // A NaN defocus and any defocus below 0.6 both give a sigma of 0.6.
  const double sigma =
      abl_blur ? 0.6 : (std::isfinite(fl.defocus) ? std::max(fl.defocus, 0.6) : 0.6);
  cv::GaussianBlur(warped, warped, cv::Size(0, 0), sigma);

  const cv::Mat tex_base = masked_mean(ex.grey, ex.on_fabric, 1.0);
  const cv::Mat illum = masked_blur(ex.lin, ex.on_fabric, ex.sigma_fine).first;

  const double lf = std::isfinite(fl.Lfab) ? fl.Lfab : 0.25;
  const double light_w = smoothstep(0.3, 0.65, lf);
  const double expo = std::pow(fl.level, 2.2);
  cv::Vec3d cast_lin, fab_lin;
  double fab_max = 0;
  for (int c = 0; c < 3; ++c) {
    // A NaN cast channel counts as 1. Each channel is clamped to [0.5, 2] before linearising.
    const double v = std::isnan(fl.cast[c]) ? 1.0 : fl.cast[c];
    cast_lin[c] = std::pow(std::clamp(v, 0.5, 2.0), 2.2);
    fab_lin[c] = to_linear(std::clamp(fl.fab_rgb[c], 0.0, 1.0));
    fab_max = std::max(fab_max, fab_lin[c]);
  }
  // The flooring at 0.2 caps the relight scale at 4.75 on very dark fabric.
  const double relit_scale = 0.95 / std::max(fab_max, 0.2);
  const double ink_max = opts.print_ink_max;
  const float eps = static_cast<float>(ex.e);
  const float tex_pow = static_cast<float>(opts.print_texture);
  const double o = abl_opacity ? 1.0 : 0.9 + 0.1 * light_w;

  cv::Mat out(h, w, CV_32FC3), alpha(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    const cv::Vec4f* wp = warped.ptr<cv::Vec4f>(y);
    const float* gn = gain.ptr<float>(y);
    const float* sh = sheen.ptr<float>(y);
    const float* gr = ex.grey.ptr<float>(y);
    const float* tb = tex_base.ptr<float>(y);
    const cv::Vec3f* bg = ex.lin.ptr<cv::Vec3f>(y);
    const cv::Vec3f* il = illum.ptr<cv::Vec3f>(y);
    const float* ms = mask_soft.ptr<float>(y);
    cv::Vec3f* op = out.ptr<cv::Vec3f>(y);
    float* ap = alpha.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const float a = clampf(wp[x][3], 0.f, 1.f);
      ap[x] = a;
      // The logo is premultiplied, so dividing by coverage recovers the ink colour. The 1e-4 floor
      // avoids dividing by zero where the logo is empty.
      const float cov = std::max(wp[x][3], 1e-4f);
      cv::Vec3d ink;
      for (int c = 0; c < 3; ++c) ink[c] = lin(wp[x][c] / cov) * ink_max;
      // Fabric texture is the local grey over its masked mean, clamped to [0.75, 1.3] and raised
      // to print_texture. Eps keeps the ratio defined on black fabric.
      const float texture = std::pow(clampf((gr[x] + eps) / (tb[x] + eps), 0.75f, 1.3f), tex_pow);
      // These are luminance weights on BGR order, with index 2 as red, normalised by ink_max.
      const double ink_l =
          (0.2126 * ink[2] + 0.7152 * ink[1] + 0.0722 * ink[0]) / std::max(ink_max, 0.001);
      // The relit share is at most half of light_w and falls away as the ink gets brighter.
      const double relit_w = 0.5 * light_w * (1.0 - smoothstep(0.15, 0.6, ink_l));
      const double opacity = a * ms[x] * fl.vis * o;
      for (int c = 0; c < 3; ++c) {
        const double lit = ink[c] * expo * gn[x] * cast_lin[c];
        const double relit = ink[c] * il[x][c] * relit_scale;
        const double col = ((1.0 - relit_w) * lit + relit_w * relit) * texture + sh[x];
        const double mixed = bg[x][c] * (1.0 - opacity) + col * opacity;
        op[x][c] = static_cast<float>(mixed);
      }
    }
  }
  cv::Mat crop_out = to_display(out);

  // Chroma bleed: Cr and Cb move toward a blurred copy, weighted by a blurred coverage mask that
  // uses twice the blur. Luma in channel 0 is untouched.
  if (opts.print_chroma > 0) {
    cv::Mat ycc, ycc_blur, cover, bleed;
    cv::cvtColor(crop_out, ycc, cv::COLOR_BGR2YCrCb);
    cv::GaussianBlur(ycc, ycc_blur, cv::Size(0, 0), opts.print_chroma);
    cv::compare(alpha, 0.02, cover, cv::CMP_GT);
    // The comparison gives 0 or 255, so this scales the mask to 0 or 1.
    cover.convertTo(cover, CV_32F, 1.0 / 255.0);
    cv::GaussianBlur(cover, bleed, cv::Size(0, 0), 2.0 * opts.print_chroma);
    for (int y = 0; y < h; ++y) {
      cv::Vec3f* p = ycc.ptr<cv::Vec3f>(y);
      const cv::Vec3f* b = ycc_blur.ptr<cv::Vec3f>(y);
      const float* wgt = bleed.ptr<float>(y);
      for (int x = 0; x < w; ++x)
        for (int c = 1; c < 3; ++c) p[x][c] = (1.f - wgt[x]) * p[x][c] + wgt[x] * b[x][c];
    }
    cv::cvtColor(ycc, crop_out, cv::COLOR_YCrCb2BGR);
  }
  return crop_out;
}

}  // namespace lv::shirtink
