// The frame loop: per-frame geometry and mask, the logo's warp and blur, the
// surface look and the compositing. All per-pixel work stays in the crop box.
#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"
#include "engine/picture/homography.hpp"
#include "support/env.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::clipforge {

namespace {

// True only when the variable is set to a non-empty value, so setting it to an empty string does
// not switch the option on.
bool env_on(const char* name) {
  const std::optional<std::string> v = env::get(name);
  return v && !v->empty();
}

// A zero kernel size makes OpenCV derive the kernel extent from sigma.
cv::Mat blur(const cv::Mat& m, double sigma) {
  cv::Mat out;
  cv::GaussianBlur(m, out, cv::Size(0, 0), sigma);
  return out;
}

cv::Mat grey(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

// Yields one float per element, so it suits only single-channel float matrices. A matrix that is
// not continuous, such as a crop view, is cloned first so that one pointer range covers every
// value.
std::vector<float> values(const cv::Mat& m) {
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return std::vector<float>(c.ptr<float>(), c.ptr<float>() + c.total());
}
// Collects the values of m wherever the 8-bit mask is non-zero, in row order. The mask must have
// m's size.
std::vector<float> values_where(const cv::Mat& m, const cv::Mat& mask) {
  std::vector<float> out;
  out.reserve(static_cast<size_t>(cv::countNonZero(mask)));
  for (int y = 0; y < m.rows; ++y) {
    const float* v = m.ptr<float>(y);
    const uint8_t* k = mask.ptr<uint8_t>(y);
    for (int x = 0; x < m.cols; ++x)
      if (k[x]) out.push_back(v[x]);
  }
  return out;
}

// Python's round(x, 3) for a facing value; whole numbers stay whole.
pyjson::Value facing_record(const pyjson::Value& v) {
  if (v.is_int()) return v;
  // A boolean is recorded as 1 or 0, not as a rounded double.
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  return pyfmt::round(v.as_double(), 3);
}

double facing_value(const pyjson::Value& facing, int i) {
  // Throws when the facing list is missing or shorter than the frame index. Booleans read as 1.0
  // or 0.0.
  if (!facing.is_array() || static_cast<size_t>(i) >= facing.size())
    throw std::out_of_range("--facing has no value for frame " + std::to_string(i));
  const pyjson::Value& v = facing.at(static_cast<size_t>(i));
  return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.as_double();
}

cv::Mat motion_kernel(double b, cv::Point2d v) {
  // Rounds the blur length up and forces it odd so the kernel has a centre pixel: 6.2 gives 7, and
  // 8 gives 8|1 = 9.
  const int k = static_cast<int>(std::ceil(b)) | 1;
  cv::Mat K = cv::Mat::zeros(k, k, CV_32F);
  // The tiny offset keeps a zero velocity from dividing by zero. All samples then land on the
  // centre, giving a one-pixel identity kernel.
  const double len = std::hypot(v.x, v.y) + 1e-9;
  const double dx = v.x / len, dy = v.y / len;
  // Samples 4k points along a centred segment of length k-1 in the direction of motion. With k = 7
  // and a horizontal v, t = 0.5 reaches column 3 + 3 = 6 on row 3.
  for (double t : numeric::linspace(-0.5, 0.5, static_cast<size_t>(4 * k))) {
    const int row = static_cast<int>(numeric::round_half_even(k / 2 + t * (k - 1) * dy));
    const int col = static_cast<int>(numeric::round_half_even(k / 2 + t * (k - 1) * dx));
    K.at<float>(std::clamp(row, 0, k - 1), std::clamp(col, 0, k - 1)) = 1.0f;
  }
  // Normalised to sum 1 so the blur keeps the logo's overall brightness and alpha.
  return K / static_cast<float>(cv::sum(K)[0]);
}

}  // namespace

// Reworks the crop's logo colour c.col to sit in the scene. It applies a brightness gain from the
// surface level and frame highlights, a colour cast from the scene's whites, and large-scale
// shading. Then come an optional ink tint, a lifted black level with added highlights, and texture
// or grain. The result is clamped to [0,1]. Plain output leaves c untouched.
void apply_look(const Options& o, bool ink_off, const cv::Mat& frame_picture, CropLook& c,
                nprandom::Generator& rng) {
  if (o.plain) return;
  const int W = frame_picture.cols, H = frame_picture.rows;
  const cv::Mat L = grey(c.bg);
  cv::Mat thumb8, thumb;
  // A 160-pixel-wide thumbnail keeps the aspect ratio (1920x1080 gives 160x90), so the frame-wide
  // statistics stay cheap.
  cv::resize(frame_picture, thumb8, cv::Size(160, static_cast<int>(160.0 * H / W)), 0, 0,
             cv::INTER_AREA);
  thumb8.convertTo(thumb, CV_32FC3, 1.0 / 255.0);
  const cv::Mat thumb_grey = grey(thumb);
  const std::vector<float> tg = values(thumb_grey);

  // Bare pixels are on the surface mask but almost uncovered by the logo. More than 50 are needed
  // before their statistics replace whole-crop ones.
  const cv::Mat bare = (c.mask > 0.5) & (c.alpha < 0.05);
  const bool bare_ok = cv::countNonZero(bare) > 50;
  const double level =
      bare_ok ? numeric::median(values_where(L, bare)) : numeric::median(values(L));
  // For example, level 0.15 gives clamp(0.6, 0.2, 1) = 0.6, and a 97th percentile of 0.9 gives
  // sqrt(0.54) ≈ 0.73, which is inside [0.35, 1].
  double gain = std::clamp(
      std::sqrt(std::clamp(4.0 * level, 0.2, 1.0) * numeric::percentile(tg, 97)), 0.35, 1.0);
  const bool ink = o.ink && !ink_off;
  // Ink ties brightness more closely to the surface: level 0.15 caps the gain at max(0.285, 0.35)
  // = 0.35.
  if (ink) gain = std::min(gain, std::max(1.9 * level, 0.35));

  // the scene's whites give the light's colour
  cv::Mat sat(thumb.size(), CV_32F), white_mask;
  for (int y = 0; y < thumb.rows; ++y)
    for (int x = 0; x < thumb.cols; ++x) {
      const cv::Vec3f p = thumb.at<cv::Vec3f>(y, x);
      const float hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
      // Chroma relative to the brightest channel. The 0.001 floor keeps black pixels from dividing
      // by zero.
      sat.at<float>(y, x) = (hi - lo) / std::max(hi, 0.001f);
    }
  white_mask = (thumb_grey > numeric::percentile(tg, 70)) & (sat < 0.25);
  // Falls back to the brightest fifth of the thumbnail, ignoring saturation, when too few neutral
  // bright pixels exist.
  if (cv::countNonZero(white_mask) <= 30) white_mask = thumb_grey > numeric::percentile(tg, 80);
  cv::Vec3d cast(1, 1, 1);
  if (const int nw = cv::countNonZero(white_mask); nw > 0) {
    const cv::Scalar m = cv::mean(thumb, white_mask);
    const double all = (m[0] + m[1] + m[2]) / 3.0;
    // Each BGR channel's mean over the whites, relative to their grey average. For example, (0.6,
    // 0.7, 0.8) gives (0.857, 1, 1.143).
    for (int a = 0; a < 3; ++a) cast[a] = m[a] / std::max(all, 0.001);
  }
  // Clamped to [0.6, 1.6] and then square-rooted, so only half the measured cast is applied in
  // ratio terms: 1.143 becomes about 1.069.
  for (int a = 0; a < 3; ++a) cast[a] = std::sqrt(std::clamp(cast[a], 0.6, 1.6));

  const cv::Mat base = blur(L, 6);
  const double ref =
      bare_ok ? numeric::median(values_where(base, bare)) : numeric::median(values(base));
  // Shade is the low-frequency surface brightness relative to its bare or overall median, limited
  // to half or one and a half times.
  cv::Mat shade = base / std::max(ref, 0.001);
  cv::min(cv::max(shade, 0.5), 1.5, shade);
  // Keeps only fine detail brighter than its surroundings by more than 0.03, as specular
  // highlights to add back.
  cv::Mat highlight = L - blur(L, 12) - 0.03;
  cv::min(cv::max(highlight, 0.0), 1.0, highlight);
  highlight *= 0.9;
  // The darkest half percent of the frame sets a black floor of at most 0.08.
  const double black = std::clamp(numeric::percentile(tg, 0.5), 0.0, 0.08);

  cv::Mat shade3;
  cv::merge(std::vector<cv::Mat>{shade, shade, shade}, shade3);
  c.col = c.col.mul(shade3) * gain;
  c.col = c.col.mul(cv::Scalar(cast[0], cast[1], cast[2]));

  if (ink) {
    const cv::Mat S = blur(c.bg, 3);
    const cv::Mat g = grey(S);
    double surface_white;
    if (bare_ok) {
      surface_white = numeric::percentile(values_where(g, bare), 90);
    } else {
      cv::minMaxLoc(g, nullptr, &surface_white);
    }
    // Tint is the surface colour relative to its own white: the 90th percentile of bare grey
    // values, or the crop's maximum otherwise.
    cv::Mat tint = S / std::max(surface_white, 0.001);
    cv::min(cv::max(tint, 0.0), 1.2, tint);
    c.col = 0.45 * c.col + 0.55 * c.col.mul(tint);
    cv::Mat covered;
    // The comparison yields 255 where the logo covers, so the scale makes a 0/1 weight. Ten
    // percent of the surface colour mixes in only there.
    cv::Mat(c.alpha > 0.01).convertTo(covered, CV_32F, 1.0 / 255.0);
    cv::Mat covered3;
    cv::merge(std::vector<cv::Mat>{covered, covered, covered}, covered3);
    c.col = 0.9 * c.col + 0.1 * S.mul(covered3);
  }
  cv::Mat hl3;
  cv::merge(std::vector<cv::Mat>{highlight, highlight, highlight}, hl3);
  // Maps 0 to black and 1 to 1, then adds highlights. The sum may pass 1 until the final clamp.
  c.col = black + (1.0 - black) * c.col + hl3;

  const cv::Mat grain = L - blur(L, 1.0);
  double grain_amp = 0.0;
  if (bare_ok) {
    std::vector<float> a = values_where(cv::abs(grain), bare);
    // 1.4826 times the median absolute deviation estimates the noise standard deviation for
    // Gaussian noise. It is capped at 0.04.
    grain_amp = std::clamp(1.4826 * numeric::median(a), 0.0, 0.04);
  }
  // Texture copies the surface's own fine residual, limited to ±0.08. Otherwise synthetic grain is
  // added only when the measured noise exceeds 0.002.
  if (o.texture) {
    cv::Mat t = L - blur(L, 1.5);
    cv::min(cv::max(t, -0.08), 0.08, t);
    cv::Mat t3;
    cv::merge(std::vector<cv::Mat>{t, t, t}, t3);
    c.col += t3;
  } else if (grain_amp > 0.002) {
    // one draw per pixel in row order, shared by its three channels
    for (int y = 0; y < c.col.rows; ++y)
      for (int x = 0; x < c.col.cols; ++x) {
        // The generator is passed by reference, so its sequence continues from frame to frame.
        const float d = static_cast<float>(rng.normal(0.0, grain_amp));
        cv::Vec3f& p = c.col.at<cv::Vec3f>(y, x);
        p += cv::Vec3f(d, d, d);
      }
  }
  cv::min(cv::max(c.col, 0.0), 1.0, c.col);
}

// Blends the look into the 8-bit frame at (x0, y0) with straight alpha. The crop must lie inside
// the frame.
void composite_into(cv::Mat& frame, const CropLook& c, int x0, int y0) {
  cv::Mat roi = frame(cv::Rect(x0, y0, c.bg.cols, c.bg.rows));
  for (int y = 0; y < c.bg.rows; ++y)
    for (int x = 0; x < c.bg.cols; ++x) {
      const float a = c.alpha.at<float>(y, x);
      const cv::Vec3f b = c.bg.at<cv::Vec3f>(y, x), f = c.col.at<cv::Vec3f>(y, x);
      cv::Vec3b& out = roi.at<cv::Vec3b>(y, x);
      for (int k = 0; k < 3; ++k) {
        float v = b[k] * (1.0f - a) + f[k] * a;
        // visibility is not clipped (a facing above 1): keep the sum a colour
        v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        // Adding 0.5 before truncation rounds the clamped value to the nearest 8-bit level.
        out[k] = static_cast<uint8_t>(v * 255.0f + 0.5f);
      }
    }
}

// For each frame in [first_frame, last_frame), it computes the camera centre, visibility and
// facing record. It then crops around the quad and warps and blurs the logo into the crop. The
// look is applied and the frame is composited and written. Frames where the logo is hidden or
// unusable pass through unchanged.
void frame_loop(ClipRun& r) {
  const Options& o = r.o;
  const int n = r.n, W = r.W, H = r.H;
  // Fixed once, on the first frame, from seed_side. Zero counts as the positive side.
  std::optional<double> side_sign;
  // The centroid of the four 3-D corners is the point the view direction is measured from.
  cv::Vec3d m(0, 0, 0);
  for (int j = 0; j < 4; ++j)
    m += cv::Vec3d(r.corners3d(j, 0), r.corners3d(j, 1), r.corners3d(j, 2));
  m /= 4.0;
  cv::Mat small_logo;  // the artwork at the last size drawn
  // The next frame's pictures are decoded while this one is drawn and encoded;
  // a picture that cannot be read is reported where it is used, as before.
  struct Pictures {
    cv::Mat frame, mask;
  };
  // Only with threads to spare: a worker of a parallel render held to one
  // thread shares its cores with the other workers already.
  const bool prefetch = !o.geometry_only && cv::getNumThreads() > 1;
  // With a full reader only the mask is decoded here; the frame comes from the reader.
  auto decode = [&o, &r](int64_t f) {
    const int i = static_cast<int>(f);
    Pictures p;
    if (!r.full_reader)
      p.frame = read_frame_picture(o.frames + "/" + names::frame(i), cv::IMREAD_COLOR);
    p.mask = read_frame_picture(o.masks + "/" + names::frame(i, "png"), cv::IMREAD_GRAYSCALE);
    return p;
  };
  std::future<Pictures> next;
  // Starts the first decode so the loop can always take the pending future.
  if (prefetch && r.first_frame < r.last_frame)
    next = std::async(std::launch::async, decode, r.first_frame);
  for (int64_t f = r.first_frame; f < r.last_frame; ++f) {
    Pictures pictures;
    if (prefetch) {
      // Waits for this frame's pictures, then immediately starts the next frame's decode. This
      // keeps one decode running alongside the drawing.
      pictures = next.get();
      if (f + 1 < r.last_frame) next = std::async(std::launch::async, decode, f + 1);
    } else if (!o.geometry_only) {
      pictures = decode(f);
    }
    const int i = static_cast<int>(f);
    const Camera& cam = r.clip_cameras.at(static_cast<size_t>(i));
    // P holds [R | t], so the camera centre is -Rᵀt.
    const cv::Matx33d R = cam.P.get_minor<3, 3>(0, 0);
    const cv::Vec3d t(cam.P(0, 3), cam.P(1, 3), cam.P(2, 3));
    const picture::QuadD& q = r.clip_quads.at(static_cast<size_t>(i));

    cv::Mat frame_picture;
    if (!o.geometry_only) {
      if (r.full_reader) {
        // The full reader is indexed from the start of this clip range, not by the absolute frame
        // number.
        frame_picture = r.full_reader->read(i - r.first_frame);
      } else {
        const std::string path = o.frames + "/" + names::frame(i);
        frame_picture = std::move(pictures.frame);
        if (frame_picture.empty()) throw std::runtime_error("cannot read picture " + path);
      }
      if (frame_picture.cols != W || frame_picture.rows != H)
        throw std::runtime_error("frame " + std::to_string(i) + " is " +
                                 std::to_string(frame_picture.cols) + "x" +
                                 std::to_string(frame_picture.rows) + ", the clip's frames are " +
                                 std::to_string(W) + "x" + std::to_string(H));
    }
    const cv::Vec3d camera_centre = -(R.t() * t);
    double view_cosine = 1.0;
    if (!r.cloth_mode) {
      const cv::Vec3d d = camera_centre - m;
      // The cosine between the plane normal and the direction from the corner centroid to the
      // camera.
      view_cosine = r.plane_normal.dot(d) / cv::norm(d);
    }
    if (!side_sign) side_sign = r.seed_side == 0 ? 1.0 : (r.seed_side > 0 ? 1.0 : -1.0);
    double vis;
    if (r.cloth_mode) {
      vis = facing_value(r.facing_values, i);
      r.frame_facing.push_back(facing_record(r.facing_values.at(static_cast<size_t>(i))));
    } else {
      // Ramps from 0 at a signed cosine of 0.005 to 1 at 0.035: a cosine of 0.02 gives 0.5, so the
      // logo fades in near grazing views.
      vis = std::clamp((view_cosine * *side_sign - 0.005) / 0.03, 0.0, 1.0);
      r.frame_facing.push_back(pyfmt::round(view_cosine * *side_sign, 3));
    }
    // Geometry-only runs still record the facing value for every frame.
    if (o.geometry_only) continue;

    // A central difference of the quad centres, one-sided with D = 1 at the clip's ends. With a
    // single frame both indices are 0 and the velocity is zero.
    const int a = std::min(i + 1, n - 1), b = std::max(i - 1, 0);
    const double D = (i > 0 && i < n - 1) ? 2.0 : 1.0;
    const cv::Point2d velocity(
        (r.quad_centres.at<double>(a, 0) - r.quad_centres.at<double>(b, 0)) / D,
        (r.quad_centres.at<double>(a, 1) - r.quad_centres.at<double>(b, 1)) / D);
    // Half the per-frame speed, capped at 5 percent of the larger frame side: 96 pixels for
    // 1920x1080.
    double blur_length =
        o.plain ? 0.0 : std::min(0.05 * std::max(W, H), 0.5 * std::hypot(velocity.x, velocity.y));
    if (r.defocus_sigma && r.motion_blur_px) {
      const double cap = (*r.motion_blur_px)[static_cast<size_t>(i)];
      if (cap < blur_length) blur_length = cap;  // a NaN cap leaves the estimate
    }
    if (env_on("NO_MBLUR")) blur_length = 0.0;
    // The crop margin grows with the blur so the smeared logo is not cut off at the crop edge.
    const int margin = static_cast<int>(40 + blur_length);

    // Frames listed as behind, non-finite corners, or a quad spanning more than three frame widths
    // or heights skip drawing.
    bool unusable = r.frames_behind.count(i) > 0;
    double xmin = q[0].x, xmax = q[0].x, ymin = q[0].y, ymax = q[0].y;
    for (const auto& p : q) {
      unusable = unusable || !std::isfinite(p.x) || !std::isfinite(p.y);
      xmin = std::min(xmin, p.x);
      xmax = std::max(xmax, p.x);
      ymin = std::min(ymin, p.y);
      ymax = std::max(ymax, p.y);
    }
    unusable = unusable || xmax - xmin > 3.0 * W || ymax - ymin > 3.0 * H;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!unusable) {  // clamped in double first: a far-off quad must not overflow an int
      x0 = static_cast<int>(std::clamp(std::floor(xmin) - margin, 0.0, double(W)));
      y0 = static_cast<int>(std::clamp(std::floor(ymin) - margin, 0.0, double(H)));
      x1 = static_cast<int>(std::clamp(std::ceil(xmax) + margin, 0.0, double(W)));
      y1 = static_cast<int>(std::clamp(std::ceil(ymax) + margin, 0.0, double(H)));
    }
    // a NaN visibility counts as hidden
    if (!(vis > 0) || unusable || x1 - x0 < 4 || y1 - y0 < 4) {
      r.result_pipe->write(frame_picture);
      continue;
    }
    // The crop is at least 4 pixels each way here, as smaller boxes were passed through unchanged.
    const int cw = x1 - x0, ch = y1 - y0;
    CropLook c;
    frame_picture(cv::Rect(x0, y0, cw, ch)).convertTo(c.bg, CV_32FC3, 1.0 / 255.0);
    const std::string mask_path = o.masks + "/" + names::frame(i, "png");
    const cv::Mat mask = std::move(pictures.mask);
    if (mask.empty()) throw std::runtime_error("cannot read picture " + mask_path);
    cv::Mat mask_crop;
    if (r.full_reader) {
      // With a full reader the mask is at another scale, so the crop box is mapped through
      // full_scale instead of being size-checked.
      mask_crop = finepass::scale_to_full(mask, x0, y0, x1, y1, r.full_scale);
    } else {
      if (mask.cols != W || mask.rows != H)
        throw std::runtime_error("mask " + mask_path + " is not the frames' size");
      mask(cv::Rect(x0, y0, cw, ch)).convertTo(mask_crop, CV_32F, 1.0 / 255.0);
    }
    // A 3x3 blur softens the mask's hard edge before it scales alpha.
    cv::GaussianBlur(mask_crop, c.mask, cv::Size(3, 3), 0);

    // ---- warp and blur ----
    if (env_on("NO_MASK")) c.mask = cv::Mat::ones(c.mask.size(), CV_32F);
    auto edge = [&](int u, int v) {
      return std::hypot(q[size_t(u)].x - q[size_t(v)].x, q[size_t(u)].y - q[size_t(v)].y);
    };
    // The longer of each pair of opposite edges gives the quad's on-screen width and height.
    const double quad_w = std::max(edge(1, 0), edge(2, 3)),
                 quad_h = std::max(edge(3, 0), edge(2, 1));
    // The artwork is shrunk to at most twice the quad's size and never enlarged. For example, 2000
    // pixels wide on a 300-pixel quad gives sx = 0.3 and a width of 600.
    const double sx = std::min(1.0, 2.0 * quad_w / r.logo_width),
                 sy = std::min(1.0, 2.0 * quad_h / r.logo_height);
    cv::Mat small = r.logo_premult;
    if (sx < 1.0 || sy < 1.0) {
      const int aw = std::max(4, static_cast<int>(numeric::round_half_even(r.logo_width * sx)));
      const int ah = std::max(4, static_cast<int>(numeric::round_half_even(r.logo_height * sy)));
      // neighbouring frames mostly ask for the same size: the resize of the
      // big artwork is the same picture then
      if (small_logo.size() != cv::Size(aw, ah))
        cv::resize(r.logo_premult, small_logo, cv::Size(aw, ah), 0, 0, cv::INTER_AREA);
      small = small_logo;
    }
    // The homography maps the artwork's rectangle onto the quad. T then shifts frame coordinates
    // into crop coordinates so the warp fills only the crop.
    const cv::Mat Hm(
        picture::homography(picture::rect_quad(0.f, 0.f, float(small.cols), float(small.rows)),
                            picture::points_cast<float>(q)));
    const cv::Mat T = (cv::Mat_<double>(3, 3) << 1, 0, -x0, 0, 1, -y0, 0, 0, 1);
    cv::Mat w;
    cv::warpPerspective(small, w, T * Hm, cv::Size(cw, ch), cv::INTER_LINEAR);
    // A wrap decal replaces the planar warp's result for this frame.
    if (r.wrap_decal) w = remap_logo(small, *r.wrap_decal, i, x0, y0, cw, ch);
    if (r.cylinder_profile) {
      const double ax = r.cylinder_profile->at<double>(i, 0),
                   rad = r.cylinder_profile->at<double>(i, 1);
      // The cylinder wrap applies only when both profile values for this frame are finite.
      if (std::isfinite(ax) && std::isfinite(rad)) w = cylinder_wrap(w, x0, y0, q, ax, rad);
    }
    if (blur_length > 1.0) cv::filter2D(w, w, -1, motion_kernel(blur_length, velocity));
    std::optional<double> defocus;
    if (r.defocus_sigma) defocus = (*r.defocus_sigma)[static_cast<size_t>(i)];
    // The 0.05 floor keeps the Gaussian sigma positive.
    cv::GaussianBlur(w, w, cv::Size(0, 0), std::max(logo_blur_sigma(defocus), 0.05));
    std::vector<cv::Mat> wc;
    cv::split(w, wc);
    // Alpha is the warped coverage times the soft mask and the visibility.
    cv::Mat a_raw = cv::min(cv::max(wc[3], 0.0), 1.0);
    c.alpha = a_raw.mul(c.mask) * vis;
    const cv::Mat div = cv::max(wc[3], 1e-4);
    // The channels are divided by the warped alpha, floored at 1e-4, to turn the blended colours
    // back into straight colour.
    for (int k = 0; k < 3; ++k) wc[size_t(k)] = wc[size_t(k)] / div;
    cv::merge(std::vector<cv::Mat>{wc[0], wc[1], wc[2]}, c.col);

    // ---- look and compositing ----
    apply_look(o, r.ink_off, frame_picture, c, *r.texture_rng);
    // the picture is this frame's own: draw into it, no full-frame copy
    composite_into(frame_picture, c, x0, y0);
    r.result_pipe->write(frame_picture);
  }
}

}  // namespace lv::clipforge
