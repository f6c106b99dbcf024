// Logo contrast: will the neutral parts of a logo (its blacks, greys and
// whites) stand out from the fabric they are printed on, and if not, does a
// near-black or near-white version of them read better?
//
// The live print renderer calls choose_recolour() once per logo, on the first
// frame it renders:
//
//   auto choice = lv::badgetone::choose_recolour(logo_bgra, frame_bgr, fabric_mask, quad);
//   const cv::Mat& to_print = choice.picture.empty() ? logo_bgra : choice.picture;
//   // keep choice.info; report choice.info["to"] (when present) as the contrast
//
// Pictures are 8-bit, BGR channel order, a logo's coverage in a fourth
// (alpha) channel. Lightness and colour are CIE L*a*b* from OpenCV's 8-bit
// conversion: L* = L8 * 100 / 255, a* = a8 - 128, b* = b8 - 128. A colour is
// neutral when its chroma hypot(a*, b*) is below NEUTRAL_CHROMA.
//
// Nothing here keeps state between calls; every function may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::badgetone {

using Quad = picture::QuadD;

// Settings from the configuration section "badgetone", read once on first use
// (a missing key throws lv::config::Error then, and on every later call).
struct Settings {
  double MIN_DL;          // readable lightness difference of neutral parts vs fabric, L*
  double NEUTRAL_CHROMA;  // chroma below which a colour is neutral
  double PRED_DL;         // low-contrast difference of the prediction, L*
  double PRED_LOW;        // predicted share from which the recolours are tried
  double PRED_GAIN;       // margin a recolour's share must beat
};
const Settings& settings();
// Reads the settings now (programs call it at start, before their arguments);
// throws lv::config::Error for a missing key or a bad configuration file.
void load_settings();

inline constexpr double NEAR_BLACK_L = 15.0;  // target L* against light fabric
inline constexpr double NEAR_WHITE_L = 93.0;  // target L* against dark fabric

// L*, a*, b* of 8-bit BGR colours, in order. Throws std::invalid_argument for
// no colours (OpenCV refuses an empty picture).
struct LabColumns {
  std::vector<double> L, a, b;
};
LabColumns lab_of(std::span<const cv::Vec3b> bgr);

// The logo (8-bit BGRA) with its neutral parts (opaque, and anti-aliased rim
// of alpha 1..128) moved to lightness `target`, keeping 0.3 of their own
// shading around their median. Throws for a logo without alpha or without any
// pixel of alpha above 128.
cv::Mat recolour_neutral(const cv::Mat& logo, double target);

// Light level of the scene for the print (0.35 .. 1.0): fabric median grey
// around the logo combined with the picture's bright grey. `mask` > 0 is fabric.
double fabric_lightness(const cv::Mat& frame, const cv::Mat& mask, const Quad& quad);

// Share of the logo's ink (letters, else all opaque pixels) whose L*, after
// scaling the logo's colours by `level`, differs from the fabric under it by
// less than `pred_dl` (PRED_DL when nullopt); nullopt when fewer than 20 ink
// pixels lie on fabric (`mask` > 127). The quad holds the corners of the
// logo's visible box.
std::optional<double> predict_low_contrast(const cv::Mat& logo, const cv::Mat& frame,
                                           const cv::Mat& mask, const Quad& quad,
                                           double level = 1.0,
                                           std::optional<double> pred_dl = std::nullopt);

// What the rule-based check found; each outcome has one reason text (`why`).
enum class Outcome {
  NoAlpha,           // "no alpha"
  FabricNotVisible,  // "fabric under the logo not visible at the seed"
  LogoColoured,      // "logo is coloured (no neutral parts)"
  OwnDarkLight,      // "logo has its own dark and light parts (D% / L%)"
  ContrastOk,        // "contrast ok (|dL| .. >= ..)"
  Recoloured,        // "neutral parts L* .. on fabric L* ..: |dL| .. < .."
};

struct CheckResult {
  Outcome outcome = Outcome::NoAlpha;
  cv::Mat picture;  // the recoloured logo on Outcome::Recoloured, else empty
  // recoloured, why, fabric_L, fabric_chroma, neutral_share, logo_neutral_L, dL, to
  // (in the order the outcome adds them).
  pyjson::Value info = pyjson::Value::object();
};

// Rule-based test of the logo's neutral parts against the fabric under the
// quad (`mask` > 0); min_dl nullopt takes MIN_DL. An empty `logo` or one
// without 4 channels is "no alpha".
CheckResult check(const cv::Mat& logo, const cv::Mat& frame, const cv::Mat& mask, const Quad& quad,
                  std::optional<double> min_dl = std::nullopt);

// How choose_recolour ended, after the check.
enum class ChoiceOutcome {
  PredictionFailed,  // the logo's own prediction raised: check's answer, info["predict_error"]
  NotPredicted,      // the logo's share is unknown (too little fabric in view)
  Skipped,           // the check found the logo coloured or with its own dark and light parts
  BelowPredLow,      // no recolour by the check and the share is below PRED_LOW
  NoBetterOption,    // options tried, none beats the share by PRED_GAIN
  OptionTaken,       // a near-black / near-white option is returned
};

struct Choice {
  cv::Mat picture;  // what to print instead of the logo; empty: print the logo unchanged
  pyjson::Value info = pyjson::Value::object();  // the check's info with level, low_pred, ...
  Outcome check_outcome = Outcome::NoAlpha;
  ChoiceOutcome outcome = ChoiceOutcome::NotPredicted;
};

// The renderer's entry point: the check, then the prediction of the logo's
// low-contrast share and, when it is high (or the check recoloured), the
// near-black and near-white options, taking the better one only when it beats
// the logo's own share by PRED_GAIN. `level` nullopt: fabric_lightness();
// multiplied by `level_gain`. Errors other than the logo's own prediction
// reach the caller.
Choice choose_recolour(const cv::Mat& logo, const cv::Mat& frame, const cv::Mat& mask,
                       const Quad& quad, std::optional<double> level = std::nullopt,
                       double level_gain = 1.0, std::optional<double> min_dl = std::nullopt);

namespace detail {
// choose_recolour with the prediction passed in (picture, level) -> share.
using Predictor = std::function<std::optional<double>(const cv::Mat& picture, double level)>;
Choice choose_recolour_with(const Predictor& predict, const cv::Mat& logo, const cv::Mat& frame,
                            const cv::Mat& mask, const Quad& quad, std::optional<double> level,
                            double level_gain, std::optional<double> min_dl);
// Python's repr() of the error as the prediction's failure is recorded.
std::string error_repr(const std::exception& e);
}  // namespace detail

}  // namespace lv::badgetone
