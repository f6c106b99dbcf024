// Whole-clip print look: the fabric's lightness and colour, the scene's blur,
// the camera's shutter and the print's exposure, measured frame by frame and
// filled over the gaps.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::shirtink {
namespace {

// NaN marks a frame with no measurement, so that fill_gaps can tell measured frames apart from
// gaps.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads row f of the n×2 centre track, with x in column 0 and y in column 1.
cv::Point2d centre_of(const cv::Mat& ct, int f) {
  return {ct.at<double>(f, 0), ct.at<double>(f, 1)};
}

// Copies the first column of m into a vector, one value per row.
std::vector<double> column(const cv::Mat& m) {
  std::vector<double> v(static_cast<size_t>(m.rows));
  for (int i = 0; i < m.rows; ++i) v[static_cast<size_t>(i)] = m.at<double>(i, 0);
  return v;
}

// Turns a vector of n values into an n×1 CV_64F matrix, the reverse of column; the true flag makes
// the Mat own a copy of the data.
cv::Mat as_col(const std::vector<double>& v) {
  return cv::Mat(v, true).reshape(1, static_cast<int>(v.size()));
}

}  // namespace

// The shutter is the median ratio of motion-blur length to centre speed. Only frames with a finite
// blur and a speed above 2 are used. Fewer than 10 such frames give 0.5; otherwise the median is
// clamped to [0.3, 0.6]. For example, a blur of 3 at a speed of 6 gives 0.5.
double shutter_from(const std::vector<double>& mblur_raw, const std::vector<double>& speed) {
  std::vector<double> ratio;
  for (size_t i = 0; i < mblur_raw.size() && i < speed.size(); ++i)
    if (std::isfinite(mblur_raw[i]) && speed[i] > 2.0) ratio.push_back(mblur_raw[i] / speed[i]);
  if (ratio.size() < 10) return 0.5;
  return std::clamp(numeric::median(ratio), 0.3, 0.6);
}

PrintLook analyse_print_look(int n, const Quads& quads, const cv::Mat& centre,
                             const std::string& frames, const std::string& masks,
                             const EdgeMeter& meter, pyjson::Value& diag) {
  const size_t N = static_cast<size_t>(n);
  // Every per-frame series starts as NaN, so a skipped frame stays a gap.
  cv::Mat lfab(n, 1, CV_64F, kNaN), p97(n, 1, CV_64F, kNaN);
  cv::Mat cast(n, 3, CV_64F, kNaN), fab(n, 3, CV_64F, kNaN);
  std::vector<double> defocus_raw(N, kNaN), mblur_raw(N, kNaN);
  for (int f = 0; f < n; ++f) {
    const picture::QuadD& q = quads[static_cast<size_t>(f)];
    // A quad with any non-finite corner skips the whole frame: no picture is read, and neither
    // look nor blur is measured.
    if (!picture::all_finite(q)) continue;
    const cv::Mat img8 = clip::read_picture(clip::in_folder(frames, names::frame(f)));
    const cv::Mat mask = clip::read_mask(clip::in_folder(masks, names::frame(f, "png")));
    cv::Mat img;
    // Scales 8-bit pixels to [0, 1] floats for fabric_look and the grey conversion.
    img8.convertTo(img, CV_32F, 1.0 / 255.0);
    // When fabric_look yields nothing, this frame's look columns stay NaN, but blur is still
    // measured below.
    if (const auto look = fabric_look(img, mask, clip::quad_mat(q))) {
      lfab.at<double>(f) = look->Lfab;
      p97.at<double>(f) = look->p97;
      for (int c = 0; c < 3; ++c) {
        cast.at<double>(f, c) = look->cast[static_cast<size_t>(c)];
        fab.at<double>(f, c) = look->fab_rgb[static_cast<size_t>(c)];
      }
    }
    cv::Mat gray, obj;
    cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
    // The object mask is 255 where the mask exceeds 127 and 0 elsewhere.
    cv::compare(mask, 127, obj, cv::CMP_GT);
    // Velocity is a central difference whose indices are clamped at the ends. At f = 0 it is
    // centre(1) − centre(0), a one-frame step; interior frames span two frames.
    const cv::Point2d v =
        centre_of(centre, std::min(n - 1, f + 1)) - centre_of(centre, std::max(0, f - 1));
    const cv::Point2d c = (q[0] + q[1] + q[2] + q[3]) * 0.25;
    // The meter gets the quad centre, a reach of three quad bounding widths and the velocity. It
    // returns a defocus sigma and a motion-blur length.
    const auto [sigma, ml] = meter(gray, obj, c, 3.0 * quad_bounds(q).width, v);
    defocus_raw[static_cast<size_t>(f)] = sigma;
    mblur_raw[static_cast<size_t>(f)] = ml;
  }

  PrintLook L;
  // Each look series is gap-filled over all n frames, so NaN frames take values from fill_gaps.
  L.Lfab = fill_gaps(lfab, 4.0, n);
  L.p97 = fill_gaps(p97, 4.0, n);
  L.cast = fill_gaps(cast, 4.0, n);
  L.fab_rgb = fill_gaps(fab, 4.0, n);
  const auto finite = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  // With no finite defocus measure at all, every frame gets a fixed sigma of 0.8 instead of
  // filling from nothing.
  if (finite(defocus_raw) > 0)
    L.defocus = fill_gaps(as_col(defocus_raw), 3.0, n);
  else
    L.defocus = cv::Mat(n, 1, CV_64F, cv::Scalar(0.8));

  // Speed is half the central-difference displacement. The two end frames use a one-frame step,
  // which is also halved.
  std::vector<double> speed(N);
  for (int i = 0; i < n; ++i)
    speed[static_cast<size_t>(i)] = clip::norm2(centre_of(centre, std::min(n - 1, i + 1)) -
                                                centre_of(centre, std::max(0, i - 1))) /
                                    2.0;
  L.shutter = shutter_from(mblur_raw, speed);
  diag.set("shutter", L.shutter);
  // mblur stays empty unless at least 3 frames measured a finite blur length.
  if (finite(mblur_raw) >= 3) L.mblur = fill_gaps(as_col(mblur_raw), 2.0, n);

  // The exposure level divides lightness by 0.25, clamps it to [0.2, 1], multiplies by p97, takes
  // the square root and clamps to [0.35, 1]. NaN inputs fall back to 0.25 and 0.9. For example,
  // Lfab 0.1 and p97 0.8 give 0.4 × 0.8 = 0.32, and √0.32 ≈ 0.57.
  L.level.create(n, 1, CV_64F);
  for (int f = 0; f < n; ++f) {
    const double lf = numeric::nan_to_num(L.Lfab.at<double>(f), 0.25);
    const double pk = numeric::nan_to_num(L.p97.at<double>(f), 0.9);
    L.level.at<double>(f) = std::clamp(std::sqrt(std::clamp(lf / 0.25, 0.2, 1.0) * pk), 0.35, 1.0);
  }
  // Lfab may still hold NaN after gap-filling, hence nanmedian.
  const double lfab_med = numeric::nanmedian(column(L.Lfab));
  const double level_med = numeric::median(column(L.level));
  const double defocus_med = numeric::median(column(L.defocus));
  diag.set("Lfab_median", lfab_med);
  diag.set("level_median", level_med);
  diag.set("defocus_median", defocus_med);
  // The mblur median is recorded as null when no blur track was kept.
  diag.set("mblur_median",
           L.mblur ? pyjson::Value(numeric::median(column(*L.mblur))) : pyjson::Value());
  clip::say("print-look: fabric L " + pyfmt::format_fixed(lfab_med, 2) + ", exposure " +
            pyfmt::format_fixed(level_med, 2) + ", scene blur sigma " +
            pyfmt::format_fixed(defocus_med, 2) + "px, shutter " +
            pyfmt::format_fixed(L.shutter, 2));
  return L;
}

}  // namespace lv::shirtink
