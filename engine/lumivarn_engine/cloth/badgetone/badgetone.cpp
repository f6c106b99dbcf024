/*
 * Decides whether a logo's neutral (low-chroma) parts will read against the fabric they are
 * printed on, and builds a near-black or near-white version when they may not. check() works from
 * L*a*b* statistics of the fabric pixels under the quad and of the logo's neutral ink.
 * predict_low_contrast() warps the frame into the logo's canvas and counts ink pixels whose L*
 * lies too close to the fabric. choose_recolour_with() runs the check first, then the logo's own
 * prediction at a light level from fabric_lightness(), and only then predicts both recolour
 * options and keeps the better one. Every step appends keys to one info object, so key order
 * follows the path taken; the settings are read once into a function-local static.
 */
#include "engine/lumivarn_engine/cloth/badgetone/badgetone.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/picture/lab.hpp"
#include "engine/picture/logo_canvas.hpp"
#include "engine/picture/logo_letters.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::badgetone {
namespace {

double cfg(const char* key) {
  return config::config_value("badgetone", key).as_double();
}

// Pixels of the 8-bit BGR picture where `flags` is nonzero, in row-major order.
std::vector<cv::Vec3b> pick(const cv::Mat& bgr, const cv::Mat& flags) {
  if (bgr.type() != CV_8UC3 || flags.type() != CV_8UC1 || flags.size() != bgr.size()) {
    throw std::invalid_argument("expected an 8-bit BGR picture and flags of its size");
  }
  // Pixels come out in row-major order, the order recolour_neutral walks again with a running
  // index, so the i-th result belongs to the i-th flagged pixel.
  std::vector<cv::Vec3b> out;
  for (int r = 0; r < bgr.rows; ++r) {
    const uint8_t* f = flags.ptr<uint8_t>(r);
    const cv::Vec3b* p = bgr.ptr<cv::Vec3b>(r);
    for (int c = 0; c < bgr.cols; ++c) {
      if (f[c]) out.push_back(p[c]);
    }
  }
  return out;
}

// Gives an 8-bit mask, 255 where m > thr and 0 elsewhere; the strict test makes alpha 128 not
// opaque.
cv::Mat above(const cv::Mat& m, double thr) {
  cv::Mat out;
  cv::compare(m, thr, out, cv::CMP_GT);
  return out;
}

// np.round(quad).astype(np.int32), refusing what the cast could not hold.
std::vector<cv::Point> rounded(const Quad& quad) {
  std::vector<cv::Point> pts;
  for (const auto& p : quad) {
    const double x = std::nearbyint(p.x), y = std::nearbyint(p.y);
    // Written as a negated <, so a NaN corner, whose comparisons are all false, is refused as well
    // as any beyond int range.
    if (!(std::abs(x) < 2147483647.0 && std::abs(y) < 2147483647.0)) {
      throw std::invalid_argument("quad corner (" + pyfmt::repr(p.x) + ", " + pyfmt::repr(p.y) +
                                  ") is not a finite pixel position");
    }
    pts.emplace_back(static_cast<int>(x), static_cast<int>(y));
  }
  return pts;
}

void same_size(const cv::Mat& frame, const cv::Mat& mask) {
  if (mask.size() != frame.size() || mask.channels() != 1) {
    throw std::invalid_argument("the fabric mask must be one channel of the frame's size");
  }
}

cv::Mat colour_of(const cv::Mat& logo) {
  cv::Mat bgr;
  cv::cvtColor(logo, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

cv::Mat alpha_of(const cv::Mat& logo) {
  cv::Mat a;
  cv::extractChannel(logo, a, 3);
  return a;
}

// Divides by v.size(), so an empty v gives NaN; check reaches it only after the 5 % test has kept
// at least one neutral value.
double mean_of(const std::vector<double>& v, const std::function<bool(double)>& f) {
  return static_cast<double>(std::count_if(v.begin(), v.end(), f)) / static_cast<double>(v.size());
}

// Cuts a UTF-8 text to its first n characters.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  // Each decode moves i past one character, so i ends as the byte length of the first n characters
  // and the cut never splits a multibyte sequence.
  while (i < s.size() && count < n) {
    pyfmt::decode_utf8(s, i, true);
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

// Calling settings() forces the one-time read, so a configuration error surfaces here rather than
// at first use.
void load_settings() {
  (void)settings();
}

// Concurrent first calls wait on a single initialisation, as C++ guarantees for function-local
// statics.
const Settings& settings() {
  // Read once, in the order the settings are bound; a failure is retried (and thrown) on each call.
  static const Settings s = [] {
    Settings v{};
    v.MIN_DL = cfg("MIN_DL");
    v.NEUTRAL_CHROMA = cfg("NEUTRAL_CHROMA");
    v.PRED_DL = cfg("PRED_DL");
    v.PRED_LOW = cfg("PRED_LOW");
    v.PRED_GAIN = cfg("PRED_GAIN");
    return v;
  }();
  return s;
}

LabColumns lab_of(std::span<const cv::Vec3b> bgr) {
  if (bgr.empty()) throw std::invalid_argument("lab_of: no colours to convert");
  // The colours become one column of N rows, so row i of the Lab picture is colour i.
  cv::Mat px(static_cast<int>(bgr.size()), 1, CV_8UC3);
  std::copy(bgr.begin(), bgr.end(), px.ptr<cv::Vec3b>());
  const cv::Mat lab = picture::bgr_to_lab(px);
  LabColumns out;
  out.L.resize(bgr.size());
  out.a.resize(bgr.size());
  out.b.resize(bgr.size());
  for (size_t i = 0; i < bgr.size(); ++i) {
    const cv::Vec3b v = lab.at<cv::Vec3b>(static_cast<int>(i), 0);
    // The 8-bit Lab is rescaled: L8 255 gives L* 100, L8 38 gives 14.9; a8 and b8 of 128 give a*,
    // b* of 0.
    out.L[i] = static_cast<double>(v[0]) * 100.0 / 255.0;
    out.a[i] = static_cast<double>(v[1]) - 128.0;
    out.b[i] = static_cast<double>(v[2]) - 128.0;
  }
  return out;
}

cv::Mat recolour_neutral(const cv::Mat& logo, double target) {
  if (logo.type() != CV_8UC4) {
    throw std::invalid_argument("recolour_neutral: the logo must be 8-bit BGRA");
  }
  const double chroma = settings().NEUTRAL_CHROMA;
  const cv::Mat alpha = alpha_of(logo);
  const cv::Mat bgr = colour_of(logo);
  // Only pixels of alpha above 128 set the reference; lab_of throws when there is none.
  const cv::Mat opaque = above(alpha, 128);
  const LabColumns ol = lab_of(pick(bgr, opaque));
  std::vector<double> neutral_L;
  std::vector<bool> neutral(ol.L.size());
  for (size_t i = 0; i < ol.L.size(); ++i) {
    // Strict <, so a colour whose chroma equals NEUTRAL_CHROMA keeps its colour.
    neutral[i] = std::hypot(ol.a[i], ol.b[i]) < chroma;
    if (neutral[i]) neutral_L.push_back(ol.L[i]);
  }
  // With no neutral opaque pixel the reference falls back to 50, and no opaque pixel is reshaded.
  const double ref = neutral_L.empty() ? 50.0 : numeric::median(neutral_L);

  // Every pixel goes through Lab and back at 291, so untouched pixels return as their Lab round
  // trip, not their input bytes.
  cv::Mat lab = picture::bgr_to_lab(bgr);
  auto shade = [&](cv::Vec3b& px, double L) {
    // Example: target 93, pixel L* 60, ref 20 gives 105, clipped to 100, so L8 255; a pixel at ref
    // with target 15 gives 38.25, rounded to 38. a8 and b8 of 128 make it exactly neutral.
    const double v = std::clamp(target + 0.3 * (L - ref), 0.0, 100.0) * 255.0 / 100.0;
    px = cv::Vec3b(static_cast<uint8_t>(std::nearbyint(v)), 128, 128);
  };
  // k counts opaque pixels in the same row-major order pick used, so ol and neutral are indexed by
  // k.
  size_t k = 0;
  for (int r = 0; r < logo.rows; ++r) {
    const uint8_t* o = opaque.ptr<uint8_t>(r);
    for (int c = 0; c < logo.cols; ++c) {
      if (!o[c]) continue;
      if (neutral[k]) shade(lab.at<cv::Vec3b>(r, c), ol.L[k]);
      ++k;
    }
  }
  cv::Mat edge;
  // The rim is alpha 1..128; it is judged by its own chroma but shaded around the opaque pixels'
  // ref, and it is skipped when empty because lab_of refuses no colours.
  cv::bitwise_and(above(alpha, 0), ~opaque, edge);
  if (cv::countNonZero(edge) > 0) {
    const LabColumns el = lab_of(pick(bgr, edge));
    size_t e = 0;
    for (int r = 0; r < logo.rows; ++r) {
      const uint8_t* f = edge.ptr<uint8_t>(r);
      for (int c = 0; c < logo.cols; ++c) {
        if (!f[c]) continue;
        if (std::hypot(el.a[e], el.b[e]) < chroma) shade(lab.at<cv::Vec3b>(r, c), el.L[e]);
        ++e;
      }
    }
  }
  const cv::Mat back = picture::lab_to_bgr(lab);
  cv::Mat out;
  // The original alpha is reattached unchanged.
  cv::merge(std::vector<cv::Mat>{back, alpha}, out);
  return out;
}

double fabric_lightness(const cv::Mat& frame, const cv::Mat& mask, const Quad& quad) {
  same_size(frame, mask);
  cv::Mat grey8, grey;
  cv::cvtColor(frame, grey8, cv::COLOR_BGR2GRAY);
  grey8.convertTo(grey, CV_32F);
  // A float32 division, as NumPy divides the plane (Mat /= would multiply by 1/255).
  for (int r = 0; r < grey.rows; ++r) {
    float* g = grey.ptr<float>(r);
    for (int c = 0; c < grey.cols; ++c) g[c] /= 255.0f;
  }
  cv::Mat area = cv::Mat::zeros(grey.size(), CV_8U);
  cv::fillConvexPoly(area, rounded(quad), cv::Scalar(1));
  cv::Mat region;
  // Fabric outside the quad: the mask above 0 where the filled quad is 0.
  cv::bitwise_and(above(mask, 0), area == 0, region);
  std::vector<float> vals;
  // 50 such pixels are too few and 51 enough; below that the whole frame's grey median is used.
  if (cv::countNonZero(region) > 50) {
    for (int r = 0; r < grey.rows; ++r) {
      const float* g = grey.ptr<float>(r);
      const uint8_t* f = region.ptr<uint8_t>(r);
      for (int c = 0; c < grey.cols; ++c) {
        if (f[c]) vals.push_back(g[c]);
      }
    }
  } else {
    // Cloned when needed so the plane is one contiguous run for the pointer range.
    const cv::Mat g = grey.isContinuous() ? grey : grey.clone();
    vals.assign(g.ptr<float>(), g.ptr<float>() + g.total());
  }
  const double m = numeric::median(std::span<const float>(vals));
  // The thumbnail is 160 wide and keeps the aspect: 1080 x 1920 gives 90 rows, a 1 x 1000 frame
  // gives 0, raised to 1.
  const int th = std::max(1, static_cast<int>(160.0 * grey.rows / grey.cols));
  cv::Mat thumb;
  cv::resize(grey, thumb, cv::Size(160, th), 0, 0, cv::INTER_AREA);
  const cv::Mat tc = thumb.isContinuous() ? thumb : thumb.clone();
  // The 97th percentile of the area-averaged thumbnail is the picture's bright grey.
  const double p = numeric::percentile(std::span<const float>(tc.ptr<float>(), tc.total()), 97);
  // Example: fabric median 20/255 = 0.078 gives factor 0.31; with a white band p = 1.0 the level
  // is sqrt(0.31) = 0.56.
  const double factor = std::clamp(4.0 * m, 0.2, 1.0);
  return std::clamp(std::sqrt(factor * p), 0.35, 1.0);
}

std::optional<double> predict_low_contrast(const cv::Mat& logo, const cv::Mat& frame,
                                           const cv::Mat& mask, const Quad& quad, double level,
                                           std::optional<double> pred_dl) {
  // PRED_DL is read only when no pred_dl is given.
  const double dl = pred_dl ? *pred_dl : settings().PRED_DL;
  if (!std::isfinite(level)) {
    throw std::invalid_argument("predict_low_contrast: light level " + pyfmt::repr(level) +
                                " is not a finite number");
  }
  const picture::LogoLetters lm = picture::letter_mask(logo);
  const double aspect = lm.aspect;
  const picture::Canvas c = picture::logo_canvas(aspect);
  const cv::Rect rect = c.logo_rect();
  const cv::Size size(c.w, c.h);

  const cv::Mat frame_L = picture::warp_logo(picture::to_lab(frame), quad, aspect)(rect);
  // The mask is made 0/255 before a nearest-neighbour warp, which copies values rather than
  // blending them, then thresholded again at 127.
  const cv::Mat fabric =
      above(picture::warp_logo(above(mask, 127), quad, aspect, cv::INTER_NEAREST)(rect), 127);

  cv::Mat a_r;
  cv::resize(lm.alpha, a_r, size, 0, 0, cv::INTER_AREA);
  cv::Mat ink = above(a_r, 128);
  if (!lm.letters.empty()) {
    cv::Mat l_r;
    cv::resize(lm.letters, l_r, size, 0, 0, cv::INTER_AREA);
    const cv::Mat letters = above(l_r, 128);
    // Letters replace the opaque ink only when they cover more than 2 % of it, e.g. more than 200
    // of 10000 ink pixels.
    if (cv::countNonZero(letters) > 0.02 * cv::countNonZero(ink)) ink = letters;
  }

  cv::Mat col_r;
  cv::resize(lm.bgr, col_r, size, 0, 0, cv::INTER_AREA);
  if (col_r.depth() != CV_8U || col_r.channels() != 3) {
    throw std::invalid_argument("predict_low_contrast: the logo's colours must be 8-bit");
  }
  const float lv = static_cast<float>(level);
  cv::Mat scaled(col_r.size(), CV_8UC3);
  for (int r = 0; r < col_r.rows; ++r) {
    const uint8_t* s = col_r.ptr<uint8_t>(r);
    uint8_t* d = scaled.ptr<uint8_t>(r);
    // The row holds the three channels interleaved, hence cols * 3 values; at level 2 a grey of
    // 100 becomes 200 and 200 becomes 255, at level 0.5 a 255 becomes 127.
    for (int i = 0; i < col_r.cols * 3; ++i) {
      // Scaled, clipped and cut (not rounded) back to 8 bits.
      d[i] = static_cast<uint8_t>(std::clamp(static_cast<float>(s[i]) * lv, 0.0f, 255.0f));
    }
  }
  const cv::Mat ink_L = picture::to_lab(scaled);

  // The threshold is a float so the strict < below compares in float; a difference exactly equal
  // to it does not count.
  const float thr = static_cast<float>(dl);
  int compared = 0, low = 0;
  for (int r = 0; r < c.h; ++r) {
    const uint8_t* ir = ink.ptr<uint8_t>(r);
    const uint8_t* fr = fabric.ptr<uint8_t>(r);
    const float* il = ink_L.ptr<float>(r);
    const float* fl = frame_L.ptr<float>(r);
    for (int col = 0; col < c.w; ++col) {
      if (!ir[col] || !fr[col]) continue;
      ++compared;
      if (std::abs(il[col] - fl[col]) < thr) ++low;
    }
  }
  // 20 compared pixels give a share; 19 give nullopt.
  if (compared < 20) return std::nullopt;
  return static_cast<double>(low) / compared;
}

CheckResult check(const cv::Mat& logo, const cv::Mat& frame, const cv::Mat& mask, const Quad& quad,
                  std::optional<double> min_dl_arg) {
  const Settings& s = settings();
  const double min_dl = min_dl_arg ? *min_dl_arg : s.MIN_DL;
  CheckResult res;
  pyjson::Value& info = res.info;
  info.set("recoloured", false);
  // Only emptiness, dimensions and channel count are tested here; a 4-channel logo of another
  // depth throws just after.
  if (logo.empty() || logo.dims != 2 || logo.channels() != 4) {
    res.outcome = Outcome::NoAlpha;
    info.set("why", "no alpha");
    return res;
  }
  if (logo.depth() != CV_8U) throw std::invalid_argument("check: the logo must be 8-bit BGRA");
  same_size(frame, mask);

  cv::Mat poly = cv::Mat::zeros(frame.size(), CV_8U);
  cv::fillConvexPoly(poly, rounded(quad), cv::Scalar(255));
  cv::Mat fabric;
  cv::bitwise_and(poly, above(mask, 0), fabric);
  // 50 fabric pixels under the quad are enough, 49 are not; a quad entirely outside the frame
  // leaves 0.
  if (cv::countNonZero(fabric) < 50) {
    res.outcome = Outcome::FabricNotVisible;
    info.set("why", "fabric under the logo not visible at the seed");
    return res;
  }
  const LabColumns fl = lab_of(pick(frame, fabric));
  // fabric_L is the 75th percentile of the fabric's L*; the a*, b* medians give fabric_chroma.
  const double fabric_L = numeric::percentile(fl.L, 75);
  const double fa = numeric::median(fl.a), fb = numeric::median(fl.b);

  const cv::Mat ink = above(alpha_of(logo), 128);
  const std::vector<cv::Vec3b> ink_px = pick(colour_of(logo), ink);
  std::vector<double> neutral_L;
  // Skipped for a logo with no pixel of alpha above 128, since lab_of refuses no colours.
  if (!ink_px.empty()) {
    const LabColumns il = lab_of(ink_px);
    for (size_t i = 0; i < il.L.size(); ++i) {
      if (std::hypot(il.a[i], il.b[i]) < s.NEUTRAL_CHROMA) neutral_L.push_back(il.L[i]);
    }
  }
  const double n_ink = static_cast<double>(ink_px.size());
  const double n_neutral = static_cast<double>(neutral_L.size());
  info.set("fabric_L", pyfmt::round(fabric_L, 1));
  info.set("fabric_chroma", pyfmt::round(std::hypot(fa, fb), 1));
  // No ink stores the integer 0 rather than a rounded share.
  info.set("neutral_share",
           ink_px.empty() ? pyjson::Value(0) : pyjson::Value(pyfmt::round(n_neutral / n_ink, 3)));
  // Example: with 100 ink pixels, 5 neutral pass (5 < 5 is false) and 4 make the logo coloured; no
  // ink at all (0 < 0.05) counts as coloured.
  if (n_neutral < 0.05 * std::max(1.0, n_ink)) {
    res.outcome = Outcome::LogoColoured;
    info.set("why", "logo is coloured (no neutral parts)");
    return res;
  }
  const double neutral = numeric::median(neutral_L);
  const double dark = mean_of(neutral_L, [](double L) { return L < 35; });
  const double light = mean_of(neutral_L, [](double L) { return L > 65; });
  // Both shares must exceed 10 %; exactly 10 % dark and light does not count.
  if (dark > 0.1 && light > 0.1) {
    res.outcome = Outcome::OwnDarkLight;
    info.set("why", "logo has its own dark and light parts (" + pyfmt::format_percent(dark, 0) +
                        " / " + pyfmt::format_percent(light, 0) + ")");
    // Set after why here, but before dL on the later paths, so the key order differs by outcome.
    info.set("logo_neutral_L", pyfmt::round(neutral, 1));
    return res;
  }
  info.set("logo_neutral_L", pyfmt::round(neutral, 1));
  const double dL = std::abs(neutral - fabric_L);
  info.set("dL", pyfmt::round(dL, 1));
  // Example: a black logo (L* 0) on white fabric (L* 100) gives dL 100.
  if (dL >= min_dl) {
    res.outcome = Outcome::ContrastOk;
    info.set("why", "contrast ok (|dL| " + pyfmt::format_fixed(dL, 0) +
                        " >= " + pyfmt::format_fixed(min_dl, 0) + ")");
    return res;
  }
  // A fabric_L of exactly 50 goes near-white.
  const double target = fabric_L > 50 ? NEAR_BLACK_L : NEAR_WHITE_L;
  res.picture = recolour_neutral(logo, target);
  res.outcome = Outcome::Recoloured;
  info.set("recoloured", true);
  info.set("to", target == NEAR_BLACK_L ? "near-black" : "near-white");
  info.set("why", "neutral parts L* " + pyfmt::format_fixed(neutral, 0) + " on fabric L* " +
                      pyfmt::format_fixed(fabric_L, 0) + ": |dL| " + pyfmt::format_fixed(dL, 0) +
                      " < " + pyfmt::format_fixed(min_dl, 0));
  return res;
}

namespace detail {

std::string error_repr(const std::exception& e) {
  // Any exception not matched below is named RuntimeError, e.g. a std::runtime_error with text x
  // gives RuntimeError('x').
  const char* kind = "RuntimeError";
  // std::out_of_range is tested before the invalid_argument and domain_error pair, so each gets
  // its own name.
  if (dynamic_cast<const cv::Exception*>(&e)) {
    kind = "error";  // cv2.error
  } else if (dynamic_cast<const std::out_of_range*>(&e)) {
    kind = "IndexError";
  } else if (dynamic_cast<const std::invalid_argument*>(&e) ||
             dynamic_cast<const std::domain_error*>(&e)) {
    kind = "ValueError";
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    kind = "MemoryError";
  }
  return std::string(kind) + "(" + pyfmt::repr_str(e.what()) + ")";
}

Choice choose_recolour_with(const Predictor& predict, const cv::Mat& logo, const cv::Mat& frame,
                            const cv::Mat& mask, const Quad& quad, std::optional<double> level_arg,
                            double level_gain, std::optional<double> min_dl) {
  const Settings& s = settings();
  CheckResult chk = check(logo, frame, mask, quad, min_dl);
  Choice out;
  out.check_outcome = chk.outcome;
  // The check's recoloured picture is the default answer, so it survives every early return below.
  out.picture = chk.picture;
  pyjson::Value& info = out.info;
  // Later keys are appended after the check's, and keys the check already set keep their place.
  info = std::move(chk.info);

  // Computed before the prediction; fabric_lightness errors are not caught and reach the caller.
  // Example: a white frame gives 1.0, times gain 0.5, so 0.5.
  const double level = (level_arg ? *level_arg : fabric_lightness(frame, mask, quad)) * level_gain;
  info.set("level", pyfmt::round(level, 3));

  std::optional<double> low;
  // Only the logo's own prediction is caught; the option predictions at 536 and recolour_neutral's
  // throws reach the caller.
  try {
    low = predict(logo, level);
  } catch (const std::exception& e) {
    // The error text is cut to 120 characters.
    info.set("predict_error", first_chars(error_repr(e), 120));
    out.outcome = ChoiceOutcome::PredictionFailed;
    return out;
  }
  info.set("low_pred", low ? pyjson::Value(pyfmt::round(*low, 3)) : pyjson::Value(nullptr));

  // Tested before the coloured and two-tone outcomes, so an unknown share gives NotPredicted even
  // for those logos.
  if (!low) {
    out.outcome = ChoiceOutcome::NotPredicted;
    return out;
  }
  if (chk.outcome == Outcome::LogoColoured || chk.outcome == Outcome::OwnDarkLight) {
    out.outcome = ChoiceOutcome::Skipped;
    return out;
  }
  const bool check_recoloured = chk.outcome == Outcome::Recoloured;
  // A share equal to PRED_LOW goes on to the options; a recolouring check goes on whatever the
  // share.
  if (!check_recoloured && *low < s.PRED_LOW) {
    out.outcome = ChoiceOutcome::BelowPredLow;
    return out;
  }

  struct Option {
    const char* name;
    cv::Mat picture;
    std::optional<double> share;
  };
  // Both options are built and predicted before one is chosen; a logo without alpha makes
  // recolour_neutral throw here.
  std::vector<Option> options = {{"near-black", recolour_neutral(logo, NEAR_BLACK_L), {}},
                                 {"near-white", recolour_neutral(logo, NEAR_WHITE_L), {}}};
  for (auto& o : options) o.share = predict(o.picture, level);
  pyjson::Value shares = pyjson::Value::object();
  for (const auto& o : options) {
    shares.set(o.name, o.share ? pyjson::Value(pyfmt::round(*o.share, 3)) : pyjson::Value(nullptr));
  }
  info.set("low_pred_options", shares);

  const Option* best = &options[0];
  for (const auto& o : options) {
    // A missing share counts as 9.0, above any real share, and the strict < keeps near-black on
    // ties.
    if (o.share.value_or(9.0) < best->share.value_or(9.0)) best = &o;
  }
  // Example: low 0.8 takes an option only when its share is at most 0.8 - PRED_GAIN; a share
  // exactly that far below is taken.
  if (!best->share || *best->share > *low - s.PRED_GAIN) {
    if (!check_recoloured) {
      info.set("why", "letters predicted low-contrast (" + pyfmt::format_fixed(*low, 2) +
                          ") but no neutral recolour reads better");
    }
    out.outcome = ChoiceOutcome::NoBetterOption;
    return out;
  }
  std::string prefix;
  if (check_recoloured) {
    const pyjson::Value* why = info.find("why");
    // When the check recoloured, its why is kept in front, joined by "; ".
    prefix = (why && why->is_string() ? why->as_string() : std::string()) + "; ";
  }
  info.set("recoloured", true);
  info.set("to", best->name);
  info.set("why", prefix + "letters predicted low-contrast " + pyfmt::format_fixed(*low, 2) +
                      " -> " + pyfmt::format_fixed(*best->share, 2) + " as " + best->name);
  out.picture = best->picture;
  out.outcome = ChoiceOutcome::OptionTaken;
  return out;
}

}  // namespace detail

Choice choose_recolour(const cv::Mat& logo, const cv::Mat& frame, const cv::Mat& mask,
                       const Quad& quad, std::optional<double> level, double level_gain,
                       std::optional<double> min_dl) {
  // The predictor captures frame, mask and quad by reference and uses pred_dl's default, so every
  // prediction is against the same scene with PRED_DL.
  return detail::choose_recolour_with(
      [&](const cv::Mat& picture, double lv) {
        return predict_low_contrast(picture, frame, mask, quad, lv);
      },
      logo, frame, mask, quad, level, level_gain, min_dl);
}

}  // namespace lv::badgetone
