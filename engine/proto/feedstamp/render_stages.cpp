// The per-pixel stages of a renderer call, all inside the print window:
// logo warp and shading, fold bend, picture blur, ink and colour finish.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/picture/homography.hpp"
#include "engine/proto/feedstamp/renderer_internal.hpp"
#include "support/numeric.hpp"

namespace lv::feedstamp {
namespace {

bool all_finite(const cv::Mat& m) {
  return cv::checkRange(m, true, nullptr, -DBL_MAX, DBL_MAX);
}

// N x 2 logo-plane nodes as window positions, sampled from a two-channel map
// of the window (one row of N points).
cv::Mat sample_nodes(const cv::Mat& map2, const cv::Mat& nodes64, int border) {
  const int n = nodes64.rows;
  cv::Mat mx(1, n, CV_32F), my(1, n, CV_32F), out;
  for (int i = 0; i < n; ++i) {
    mx.at<float>(0, i) = static_cast<float>(nodes64.at<double>(i, 0));
    my.at<float>(0, i) = static_cast<float>(nodes64.at<double>(i, 1));
  }
  cv::remap(map2, out, mx, my, cv::INTER_LINEAR, border, cv::Scalar::all(0));
  return out.reshape(1, n);  // N x 2 float32
}

// Calls take(i) for each pixel 0 .. n - 1 a bilinear read at v (made with
// BORDER_REPLICATE) can touch, also where the read's fixed-point conversion
// overflows (NaN, far off): then both edges.
template <class F>
void touched(float v, int n, F&& take) {
  if (v >= -2.0f && v <= float(n) + 1.0f) {
    const int i = static_cast<int>(std::floor(v));
    for (int k = std::max(i - 1, 0); k <= std::min(i + 2, n - 1); ++k) take(k);
    return;
  }
  for (int k = 0; k < std::min(n, 2); ++k) take(k);
  for (int k = std::max(n - 2, 2); k < n; ++k) take(k);
}

// The logo-plane point seen at every window pixel centre through `m`
// (perspectiveTransform's rule: a point at infinity maps to 0).
void map_points(const cv::Matx33d& m, const cv::Mat& xy32, cv::Mat& uv) {
  uv.create(xy32.size(), CV_64FC2);
  for (int r = 0; r < xy32.rows; ++r) {
    const cv::Vec2f* p = xy32.ptr<cv::Vec2f>(r);
    cv::Vec2d* o = uv.ptr<cv::Vec2d>(r);
    for (int c = 0; c < xy32.cols; ++c) {
      const double x = p[c][0], y = p[c][1];
      double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
      if (std::fabs(w) > FLT_EPSILON) {
        w = 1.0 / w;
        o[c] = {(m(0, 0) * x + m(0, 1) * y + m(0, 2)) * w,
                (m(1, 0) * x + m(1, 1) * y + m(1, 2)) * w};
      } else {
        o[c] = {0.0, 0.0};
      }
    }
  }
}

}  // namespace

namespace detail {

cv::Mat smoothed(SmoothFilter& f, const cv::Mat& raw) {
  if (all_finite(raw)) return f(raw).clone();
  if (!f.y().empty()) return f.y().clone();
  return cv::Mat::zeros(raw.size(), raw.type());
}

cv::Mat motion_kernel(double smear_len, cv::Point2d v) {
  return shirtink::motion_kernel(smear_len, v);
}

}  // namespace detail

void PrintRenderer::warp_and_shade(Call& c) {
  const cv::Rect win = c.win;
  const int win_w = win.width, win_h = win.height;

  const cv::Mat raw_mask = c.mask(MaskReader::Box{win.x, win.y, win.x + win_w, win.y + win_h});
  detail::require(!raw_mask.empty() && raw_mask.channels() == 1 && raw_mask.rows == win_h &&
                      raw_mask.cols == win_w,
                  "ValueError",
                  "the person mask of the print window is " + std::to_string(raw_mask.cols) +
                      " x " + std::to_string(raw_mask.rows) + ", expected " +
                      std::to_string(win_w) + " x " + std::to_string(win_h));
  cv::Mat win_mask;
  raw_mask.convertTo(win_mask, CV_32F);
  cv::patchNaNs(win_mask, 0.0);
  win_mask = cv::min(cv::max(win_mask, 0.0), 1.0);
  cv::GaussianBlur(win_mask, c.win_mask_soft, cv::Size(3, 3), 0);

  const Quad& q = c.q;
  c.qw = std::max(cv::norm(q[1] - q[0]), cv::norm(q[2] - q[3]));
  c.qh = std::max(cv::norm(q[3] - q[0]), cv::norm(q[2] - q[1]));
  c.span = std::max(c.qw, c.qh);

  // The canvas: about two canvas pixels per print pixel, at least 4 a side.
  const int logo_w = premul_.cols, logo_h = premul_.rows;
  const double sx = std::min(1.0, 2.0 * c.qw / logo_w), sy = std::min(1.0, 2.0 * c.qh / logo_h);
  cv::Mat small;
  if (sx < 1.0 || sy < 1.0) {
    const cv::Size to(std::max(int(logo_w * sx), 4), std::max(int(logo_h * sy), 4));
    // The row sums cost the canvas's width times the logo's height: for a
    // canvas over half the logo's width the whole logo is read faster.
    if (!premul_area_.empty() && 2 * to.width <= logo_w && to.height <= logo_h)
      premul_area_.reduce(to, small);
    else
      cv::resize(premul_, small, to, 0, 0, cv::INTER_AREA);
  } else {
    small = premul_;
  }

  const shirtink::Exposure ex =
      shirtink::exposure_level(c.frame(win), win_mask, c.span, split_threads_ > 1);
  c.lin = ex.lin;
  c.lum = ex.grey;
  c.wmask = ex.on_fabric;
  c.s1 = ex.sigma_fine;
  c.e = ex.e;
  c.ratio = ex.ratio;

  const cv::Matx33d T(1, 0, -win.x, 0, 1, -win.y, 0, 0, 1);
  const cv::Matx33d logo_to_window = T * picture::unit_square_homography(q);
  cv::Matx33d window_to_logo;
  const bool invertible = all_finite(cv::Mat(logo_to_window)) &&
                          cv::invert(logo_to_window, window_to_logo, cv::DECOMP_LU) != 0.0 &&
                          all_finite(cv::Mat(window_to_logo));
  detail::require(invertible, "LinAlgError", "Singular matrix: the print quad is degenerate");

  // Fold bend on the GF nodes, eased and capped at 2 % of the print's width.
  const double displace = settings().print_displace;
  cv::Mat B;
  if (displace > 0.0) {
    const cv::Mat fold = shirtink::fold_map(c.ratio, c.wmask, c.span, displace);
    const cv::Mat nodes = shirtink::apply_homography(logo_to_window, fold_grid_);
    B = detail::smoothed(filters_.B, sample_nodes(fold, nodes, cv::BORDER_CONSTANT));
    const float cap = static_cast<float>(0.02 * c.qw);
    for (int i = 0; i < B.rows; ++i) {
      float* b = B.ptr<float>(i);
      const float len = std::sqrt(b[0] * b[0] + b[1] * b[1]);
      const float s = std::min(1.0f, cap / std::max(len, 1e-6f));
      b[0] *= s;
      b[1] *= s;
    }
  }

  // Shading measured per pixel, carried through time on the GS nodes: worked
  // out only on the pixels the nodes' bilinear reads touch.
  const cv::Mat shade_nodes = shirtink::apply_homography(logo_to_window, shade_grid_);
  cv::Mat shm(win_h, win_w, CV_32FC2, cv::Scalar::all(0));
  for (int i = 0; i < shade_nodes.rows; ++i) {
    touched(static_cast<float>(shade_nodes.at<double>(i, 1)), win_h, [&](int y) {
      const float* r = c.ratio.ptr<float>(y);
      const float* fi = ex.level_fine.ptr<float>(y);
      const float* co = ex.level_broad.ptr<float>(y);
      cv::Vec2f* o = shm.ptr<cv::Vec2f>(y);
      touched(static_cast<float>(shade_nodes.at<double>(i, 0)), win_w, [&](int x) {
        o[x] = {std::log(std::clamp(r[x], 0.35f, 1.25f)),
                0.4f * std::clamp(fi[x] - 1.25f * co[x], 0.0f, 1.0f)};
      });
    });
  }
  cv::Mat Sh = detail::smoothed(filters_.Sh, sample_nodes(shm, shade_nodes, cv::BORDER_REPLICATE));
  if (precomp_) {
    const int f = *c.f;
    B = precomp_->B.empty() ? cv::Mat() : precomp_->B[size_t(f)];
    Sh = precomp_->Sh[size_t(f)];
  }

  // Logo-plane coordinate of every window pixel, then the bend.
  cv::Mat pts(win_h, win_w, CV_32FC2), uv(win_h, win_w, CV_64FC2);
  detail::share_rows(win_h, split_threads_, [&](int y0, int y1, int) {
    for (int y = y0; y < y1; ++y) {
      cv::Vec2f* p = pts.ptr<cv::Vec2f>(y);
      for (int x = 0; x < win_w; ++x) p[x] = {float(x), float(y)};
    }
    cv::Mat part = uv.rowRange(y0, y1);
    map_points(window_to_logo, pts.rowRange(y0, y1), part);
  });
  cv::Mat uv_bent = uv;
  if (!B.empty()) {
    const cv::Mat bend_px = shirtink::mesh_remap(B, uv, shirtink::GF());
    double lo = 0, hi = 0;
    cv::minMaxLoc(bend_px.reshape(1), &lo, &hi);
    if (std::max(std::fabs(lo), std::fabs(hi)) > 0.01) {
      cv::Mat moved, bent;  // a new matrix: uv itself stays for the shading
      cv::subtract(pts, bend_px, moved);
      map_points(window_to_logo, moved, bent);
      uv_bent = bent;
    }
  }

  // Gain and sheen come later, at the unbent coordinate, where ink lies.
  c.uv = uv;
  c.Sh = Sh;

  // The logo's reads: a pixel whose reads all fall two or more canvas pixels
  // outside the logo gets the border's 0, so only the box of the others is warped.
  cv::Mat mx(win_h, win_w, CV_32F), my(win_h, win_w, CV_32F);
  const double small_w = small.cols, small_h = small.rows;
  const float reach_w = float(small.cols + 1), reach_h = float(small.rows + 1);
  int x0 = win_w, x1 = 0, y0 = win_h, y1 = 0;
  for (int y = 0; y < win_h; ++y) {
    const cv::Vec2d* b = uv_bent.ptr<cv::Vec2d>(y);
    float* px = mx.ptr<float>(y);
    float* py = my.ptr<float>(y);
    for (int x = 0; x < win_w; ++x) {
      px[x] = static_cast<float>(b[x][0] * small_w - 0.5);
      py[x] = static_cast<float>(b[x][1] * small_h - 0.5);
      if (px[x] > -2.0f && px[x] < reach_w && py[x] > -2.0f && py[x] < reach_h) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x + 1);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y + 1);
      }
    }
  }
  c.w.create(win_h, win_w, small.type());
  c.w.setTo(cv::Scalar::all(0));
  if (x0 < x1 && y0 < y1) {
    detail::share_rows(y1 - y0, split_threads_, [&](int a, int b, int) {
      const cv::Rect roi(x0, y0 + a, x1 - x0, b - a);
      cv::Mat part = c.w(roi);
      cv::remap(small, part, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                cv::Scalar::all(0));
    });
  }
}

void PrintRenderer::blur_logo(Call& c) const {
  if (c.smear_len > 1.0) cv::filter2D(c.w, c.w, -1, detail::motion_kernel(c.smear_len, c.v));
  const double sigma = std::isfinite(c.defocus) ? std::max(c.defocus, 0.6) : 0.6;
  cv::GaussianBlur(c.w, c.w, cv::Size(0, 0), sigma);
}

cv::Mat PrintRenderer::finish(Call& c) {
  const int win_h = c.win.height, win_w = c.win.width;
  cv::Mat lum_local, fabric_local;
  detail::run_both(
      split_threads_, [&] { lum_local = shirtink::masked_mean(c.lum, c.wmask, 1.0); },
      [&] { fabric_local = shirtink::masked_mean(c.lin, c.wmask, c.s1); });

  // Ink lies only where the warped logo has coverage: the ink is worked out
  // in that box; elsewhere the window keeps the frame's own values.
  cv::Mat logo_alpha(win_h, win_w, CV_32F), covered;
  for (int y = 0; y < win_h; ++y) {
    const cv::Vec4f* w = c.w.ptr<cv::Vec4f>(y);
    float* a = logo_alpha.ptr<float>(y);
    for (int x = 0; x < win_w; ++x) a[x] = std::clamp(w[x][3], 0.0f, 1.0f);
  }
  cv::compare(logo_alpha, 0.0, covered, cv::CMP_GT);
  const cv::Rect box = cv::boundingRect(covered);

  // Gain and sheen of the fabric's light, in the box.
  cv::Mat gain, sheen;
  if (!box.empty()) {
    gain.create(box.size(), CV_32F);
    sheen.create(box.size(), CV_32F);
    detail::share_rows(box.height, split_threads_, [&](int y0, int y1, int) {
      const cv::Rect part(box.x, box.y + y0, box.width, y1 - y0);
      const cv::Mat shade = shirtink::mesh_remap(c.Sh, c.uv(part), shirtink::GS());
      for (int y = y0; y < y1; ++y) {
        const cv::Vec2f* s = shade.ptr<cv::Vec2f>(y - y0);
        float* g = gain.ptr<float>(y);
        float* sh = sheen.ptr<float>(y);
        for (int x = 0; x < box.width; ++x) {
          g[x] = std::exp(s[x][0]);
          sh[x] = s[x][1];
        }
      }
    });
  }

  const float light_fabric = float(shirtink::smoothstep(0.3, 0.65, c.fab_lightness));
  std::array<float, 3> cast_lin{}, fab_white{};
  for (int i = 0; i < 3; ++i) {
    const double k = std::isnan(c.cast[i]) ? 1.0 : c.cast[i];  // +-inf end at the clip
    cast_lin[i] = float(std::pow(std::clamp(k, 0.5, 2.0), 2.2));
    fab_white[i] = float(shirtink::to_linear(std::clamp(c.fab_rgb[i], 0.0, 1.0)));
  }
  const float white = std::max({fab_white[0], fab_white[1], fab_white[2], 0.2f});
  const float level22 = float(std::pow(c.level, 2.2));
  const float e = float(c.e);
  const float opacity = 0.9f + 0.1f * light_fabric;
  const float vis = float(c.vis);
  const float sheen_share = plate_ ? 0.25f : 1.0f;
  const float ink_norm = float(std::max(PRINT_INK_MAX, 0.001));
  const float ink_max = float(PRINT_INK_MAX);
  const shirtink::ByteTables& tables = shirtink::byte_tables();

  // Only near the logo does the chroma bleed change anything: its blur reads
  // 4 pixels of colour beyond the band it writes.
  const cv::Rect full(0, 0, win_w, win_h);
  cv::Mat inside;
  cv::compare(logo_alpha, 0.02, inside, cv::CMP_GT);
  const cv::Rect core = PRINT_CHROMA > 0 ? cv::boundingRect(inside) : cv::Rect();
  auto grow = [&](cv::Rect r, int by) {
    return (r - cv::Point(by, by) + cv::Size(2 * by, 2 * by)) & full;
  };
  const int reach = 4 * int(std::ceil(2.0 * PRINT_CHROMA)) + 1;  // half the kernel of sigma 2
  const cv::Rect band = grow(core, reach), wide = grow(band, 4 * int(std::ceil(PRINT_CHROMA)) + 1);
  // Display values, made only in `region`: the frame's own (to_display of its
  // linear light gives them back), the composite inside the box. Outside the
  // region the frame's bytes would come back unchanged from them.
  const cv::Rect region = core.empty() ? box : (box | wide);

  cv::Mat& result = result_buf_;
  result.create(win_h, win_w, CV_32FC3);
  if (!region.empty()) {
    cv::Mat part = result(region);
    c.frame(c.win)(region).convertTo(part, CV_32F, 1.0 / 255.0);
  }
  if (!box.empty()) {
    cv::Mat mixed = result(box);
    detail::share_rows(box.height, split_threads_, [&](int y0, int y1, int) {
      for (int y = y0; y < y1; ++y) {
        const int wy = box.y + y;
        const cv::Vec4f* wl = c.w.ptr<cv::Vec4f>(wy) + box.x;
        const cv::Vec3b* px = c.frame.ptr<cv::Vec3b>(c.win.y + wy) + c.win.x + box.x;
        const cv::Vec3f* li = c.lin.ptr<cv::Vec3f>(wy) + box.x;
        const cv::Vec3f* fl = fabric_local.ptr<cv::Vec3f>(wy) + box.x;
        const float* lum = c.lum.ptr<float>(wy) + box.x;
        const float* ll = lum_local.ptr<float>(wy) + box.x;
        const float* g = gain.ptr<float>(y);
        const float* sh = sheen.ptr<float>(y);
        const float* la = logo_alpha.ptr<float>(wy) + box.x;
        const float* ms = c.win_mask_soft.ptr<float>(wy) + box.x;
        cv::Vec3f* o = mixed.ptr<cv::Vec3f>(y);
        for (int x = 0; x < box.width; ++x) {
          const float alpha = la[x] * ms[x] * opacity * vis;
          if (alpha == 0.0f) {  // the frame's own display values
            for (int ch = 0; ch < 3; ++ch) o[x][ch] = tables.round_trip[px[x][ch]];
            continue;
          }
          // Ink colour: the premultiplication undone, in linear light.
          cv::Vec3f a;
          const float d = std::max(wl[x][3], 1e-4f);
          for (int ch = 0; ch < 3; ++ch) a[ch] = shirtink::to_linear32(wl[x][ch] / d) * ink_max;
          const float texture =
              std::pow(std::clamp((lum[x] + e) / (ll[x] + e), 0.75f, 1.3f), float(PRINT_TEXTURE));
          const float ink_lum = (0.2126f * a[2] + 0.7152f * a[1] + 0.0722f * a[0]) / ink_norm;
          const float lw = plate_ ? 0.0f
                                  : 0.5f * light_fabric *
                                        (1.0f - float(shirtink::smoothstep(0.15, 0.6, ink_lum)));
          const float sheen = sh[x] * sheen_share;
          for (int ch = 0; ch < 3; ++ch) {
            const float ink_frame = a[ch] * level22 * g[x] * cast_lin[ch];
            const float ink = a[ch] * fl[x][ch] / white * 0.95f;
            const float col = ((1.0f - lw) * ink_frame + lw * ink) * texture + sheen;
            o[x][ch] = shirtink::to_display32(li[x][ch] * (1.0f - alpha) + col * alpha);
          }
        }
      }
    });
  }

  if (PRINT_CHROMA > 0) {
    // Only near the logo is the bleed above zero: convert and blur that part
    // (its blur reads 4 pixels of colour beyond it); elsewhere nothing changes.
    cv::Mat bleed;
    if (!core.empty()) {
      inside.convertTo(inside, CV_32F, 1.0 / 255.0);
      cv::Mat ycc, ycc_blur;
      detail::run_both(
          split_threads_,
          [&] { cv::GaussianBlur(inside, bleed, cv::Size(0, 0), 2.0 * PRINT_CHROMA); },
          [&] {
            cv::cvtColor(result(wide), ycc, cv::COLOR_BGR2YCrCb);
            cv::GaussianBlur(ycc, ycc_blur, cv::Size(0, 0), PRINT_CHROMA);
          });
      const cv::Point o = band.tl() - wide.tl();
      cv::Mat ycc_band = ycc(cv::Rect(o, band.size())),
              blur_band = ycc_blur(cv::Rect(o, band.size()));
      for (int y = 0; y < band.height; ++y) {
        cv::Vec3f* p = ycc_band.ptr<cv::Vec3f>(y);
        const cv::Vec3f* b = blur_band.ptr<cv::Vec3f>(y);
        const float* k = bleed.ptr<float>(band.y + y) + band.x;
        for (int x = 0; x < band.width; ++x)
          for (int ch = 1; ch < 3; ++ch) p[x][ch] = p[x][ch] * (1.0f - k[x]) + b[x][ch] * k[x];
      }
      cv::Mat back;
      cv::cvtColor(ycc_band, back, cv::COLOR_YCrCb2BGR);
      back.copyTo(result(band));
    }
  }

  // The result reuses the previous one's memory once the caller has let go of it.
  cv::Mat& out = out_buf_;
  const bool reusable = !out.empty() && out.u && out.size() == c.frame.size() &&
                        out.type() == c.frame.type() && out.data != c.frame.data &&
                        __atomic_load_n(&out.u->refcount, __ATOMIC_ACQUIRE) == 1;
  if (!reusable) out = cv::Mat(c.frame.size(), c.frame.type());  // the held one stays as it is
  detail::share_rows(c.H, split_threads_, [&](int y0, int y1, int) {
    c.frame.rowRange(y0, y1).copyTo(out.rowRange(y0, y1));
  });
  for (int y = region.y; y < region.y + region.height; ++y) {
    const cv::Vec3f* r = result.ptr<cv::Vec3f>(y) + region.x;
    cv::Vec3b* o = out.ptr<cv::Vec3b>(c.win.y + y) + c.win.x + region.x;
    for (int x = 0; x < region.width; ++x)
      for (int ch = 0; ch < 3; ++ch)
        o[x][ch] = static_cast<uchar>(std::clamp(r[x][ch], 0.0f, 1.0f) * 255.0f + 0.5f);
  }
  return out;
}

}  // namespace lv::feedstamp
