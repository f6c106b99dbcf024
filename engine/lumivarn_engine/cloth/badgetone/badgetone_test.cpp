#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/badgetone/badgetone.hpp"
#include "engine/picture/lab.hpp"

namespace lv::badgetone {
namespace {

cv::Mat solid_logo(int rows, int cols, cv::Scalar bgr, int alpha = 255) {
  return cv::Mat(rows, cols, CV_8UC4, cv::Scalar(bgr[0], bgr[1], bgr[2], alpha));
}
cv::Mat grey(int rows, int cols, int g) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(g));
}
cv::Mat full_mask(int rows, int cols) {
  return cv::Mat(rows, cols, CV_8U, cv::Scalar(255));
}
Quad box(double x0, double y0, double x1, double y1) {
  return {cv::Point2d(x0, y0), cv::Point2d(x1, y0), cv::Point2d(x1, y1), cv::Point2d(x0, y1)};
}
double L_of(int g) {
  return lab_of(std::vector<cv::Vec3b>{cv::Vec3b(g, g, g)}).L[0];
}
// The BGR colour OpenCV makes of a neutral 8-bit Lab value.
cv::Vec3b bgr_of_lab(int L8) {
  cv::Mat lab(1, 1, CV_8UC3, cv::Scalar(L8, 128, 128)), bgr;
  cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
  return bgr.at<cv::Vec3b>(0, 0);
}
std::vector<std::string> keys(const pyjson::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.as_object()) out.push_back(k);
  return out;
}

TEST(LabOf, RowMajorColours) {
  cv::Mat px(2, 3, CV_8UC3);
  for (int i = 0; i < 6; ++i) px.at<cv::Vec3b>(i / 3, i % 3) = cv::Vec3b(i * 40, 255 - i * 40, 0);
  px.at<cv::Vec3b>(0, 0) = {255, 255, 255};
  px.at<cv::Vec3b>(0, 1) = {0, 0, 0};
  const std::span<const cv::Vec3b> flat(px.ptr<cv::Vec3b>(), 6);
  const LabColumns lab = lab_of(flat);
  ASSERT_EQ(lab.L.size(), 6u);
  EXPECT_EQ(lab.L[0], 100.0);
  EXPECT_EQ(lab.a[0], 0.0);
  EXPECT_EQ(lab.b[0], 0.0);
  EXPECT_EQ(lab.L[1], 0.0);
  cv::Mat ref;
  cv::cvtColor(px, ref, cv::COLOR_BGR2Lab);
  for (int i = 0; i < 6; ++i) {
    const cv::Vec3b v = ref.at<cv::Vec3b>(i / 3, i % 3);
    EXPECT_EQ(lab.L[i], v[0] * 100.0 / 255.0);
    EXPECT_EQ(lab.a[i], v[1] - 128.0);
    EXPECT_EQ(lab.b[i], v[2] - 128.0);
  }
  EXPECT_THROW(lab_of({}), std::invalid_argument);
}

TEST(RecolourNeutral, ShadesNeutralPartsAroundTheTarget) {
  struct Case {
    const char* name;
    int ref_grey, pixel_grey;
    double target;
  };
  // Three opaque pixels set the reference lightness; the fourth is shaded around the target.
  const std::vector<Case> cases = {
      {"all at the target (dark)", 90, 90, NEAR_BLACK_L},
      {"all at the target (light)", 90, 90, NEAR_WHITE_L},
      {"clipped at 100", 51, 153, NEAR_WHITE_L},
      {"darker than the reference", 102, 51, NEAR_BLACK_L},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat logo = solid_logo(1, 4, cv::Scalar::all(c.ref_grey));
    logo.at<cv::Vec4b>(0, 3) = cv::Vec4b(c.pixel_grey, c.pixel_grey, c.pixel_grey, 255);
    const cv::Mat before = logo.clone();
    const cv::Mat out = recolour_neutral(logo, c.target);
    EXPECT_EQ(cv::norm(logo, before, cv::NORM_INF), 0.0);  // the caller's logo is unchanged
    const double ref = L_of(c.ref_grey);
    auto want = [&](double L) {
      const double v = std::clamp(c.target + 0.3 * (L - ref), 0.0, 100.0) * 255.0 / 100.0;
      return bgr_of_lab(static_cast<int>(std::nearbyint(v)));
    };
    const cv::Vec4b got = out.at<cv::Vec4b>(0, 3);
    EXPECT_EQ(cv::Vec3b(got[0], got[1], got[2]), want(L_of(c.pixel_grey)));
    EXPECT_EQ(got[3], 255);
    const cv::Vec4b first = out.at<cv::Vec4b>(0, 0);
    EXPECT_EQ(cv::Vec3b(first[0], first[1], first[2]), want(ref));
  }
  // Documented values: targets 15 and 93 land on L8 38 and 237; 93 + 12 clips to L8 255.
  EXPECT_EQ(bgr_of_lab(38), bgr_of_lab(static_cast<int>(std::nearbyint(15.0 * 255 / 100))));
  EXPECT_EQ(static_cast<int>(std::nearbyint(93.0 * 255 / 100)), 237);
}

TEST(RecolourNeutral, AlphaClassesAndColour) {
  // One opaque grey (alpha 255) and one grey of alpha 128 or 129.
  auto logo_with = [](int alpha) {
    cv::Mat logo = solid_logo(1, 4, cv::Scalar::all(60));
    logo.at<cv::Vec4b>(0, 1) = cv::Vec4b(200, 200, 200, alpha);
    logo.at<cv::Vec4b>(0, 2) = cv::Vec4b(0, 0, 255, 255);    // red: coloured, round trip only
    logo.at<cv::Vec4b>(0, 3) = cv::Vec4b(200, 200, 200, 0);  // transparent: round trip only
    return logo;
  };
  auto L_out = [](const cv::Mat& out, int col) {
    const cv::Vec4b p = out.at<cv::Vec4b>(0, col);
    return lab_of(std::vector<cv::Vec3b>{cv::Vec3b(p[0], p[1], p[2])}).L[0];
  };
  // Alpha 128 is an edge pixel: recoloured, but the reference is the opaque grey alone,
  // so the opaque pixel lands on the target. With alpha 129 both count: the median moves.
  const cv::Mat edge = recolour_neutral(logo_with(128), NEAR_WHITE_L);
  const cv::Mat both = recolour_neutral(logo_with(129), NEAR_WHITE_L);
  EXPECT_NEAR(L_out(edge, 0), NEAR_WHITE_L, 0.6);
  EXPECT_LT(L_out(both, 0), NEAR_WHITE_L - 5);
  EXPECT_GT(L_out(edge, 1), NEAR_WHITE_L);
  EXPECT_EQ(edge.at<cv::Vec4b>(0, 1)[3], 128);
  for (const cv::Mat& out : {edge, both}) {
    cv::Mat trip;
    cv::Mat px(1, 2, CV_8UC3);
    px.at<cv::Vec3b>(0, 0) = {0, 0, 255};
    px.at<cv::Vec3b>(0, 1) = {200, 200, 200};
    cv::cvtColor(px, trip, cv::COLOR_BGR2Lab);
    cv::cvtColor(trip, trip, cv::COLOR_Lab2BGR);
    const cv::Vec4b red = out.at<cv::Vec4b>(0, 2), clear = out.at<cv::Vec4b>(0, 3);
    EXPECT_EQ(cv::Vec3b(red[0], red[1], red[2]), trip.at<cv::Vec3b>(0, 0));
    EXPECT_EQ(cv::Vec3b(clear[0], clear[1], clear[2]), trip.at<cv::Vec3b>(0, 1));
    EXPECT_EQ(clear[3], 0);
  }

  // A colour whose chroma is exactly NEUTRAL_CHROMA is not neutral.
  cv::Mat all(64, 64 * 64, CV_8UC3);
  for (int b = 0; b < 64; ++b) {
    for (int g = 0; g < 64; ++g) {
      for (int r = 0; r < 64; ++r)
        all.at<cv::Vec3b>(b, g * 64 + r) = cv::Vec3b(b * 4, g * 4, r * 4);
    }
  }
  cv::Mat lab;
  cv::cvtColor(all, lab, cv::COLOR_BGR2Lab);
  const double chroma = settings().NEUTRAL_CHROMA;
  std::optional<cv::Vec3b> edge_colour;
  for (int i = 0; i < lab.rows * lab.cols && !edge_colour; ++i) {
    const cv::Vec3b v = lab.at<cv::Vec3b>(i / lab.cols, i % lab.cols);
    if (std::hypot(v[1] - 128.0, v[2] - 128.0) == chroma)
      edge_colour = all.at<cv::Vec3b>(i / lab.cols, i % lab.cols);
  }
  ASSERT_TRUE(edge_colour) << "no colour of chroma " << chroma;
  cv::Mat logo = solid_logo(1, 2, cv::Scalar::all(60));
  logo.at<cv::Vec4b>(0, 1) =
      cv::Vec4b((*edge_colour)[0], (*edge_colour)[1], (*edge_colour)[2], 255);
  cv::Mat lab_in, lab_trip;
  cv::cvtColor(
      cv::Mat(1, 1, CV_8UC3, cv::Scalar((*edge_colour)[0], (*edge_colour)[1], (*edge_colour)[2])),
      lab_in, cv::COLOR_BGR2Lab);
  cv::cvtColor(lab_in, lab_trip, cv::COLOR_Lab2BGR);
  const cv::Vec4b kept = recolour_neutral(logo, NEAR_BLACK_L).at<cv::Vec4b>(0, 1);
  EXPECT_EQ(cv::Vec3b(kept[0], kept[1], kept[2]), lab_trip.at<cv::Vec3b>(0, 0));

  EXPECT_THROW(recolour_neutral(grey(4, 4, 10), NEAR_BLACK_L), std::invalid_argument);
  EXPECT_THROW(recolour_neutral(solid_logo(4, 4, cv::Scalar::all(10), 128), NEAR_BLACK_L),
               std::invalid_argument);
}

// The grey plane is divided by 255 in float32 (a multiplication by a rounded
// 1/255 is one unit off on half the levels): on a uniform 160-wide frame the
// level is exactly that of the divided grey.
TEST(FabricLightness, GreyIsDividedNotMultiplied) {
  const Quad q = box(70, 70, 90, 90);
  for (int level = 13; level <= 63; ++level) {
    const double g = static_cast<double>(static_cast<float>(level) / 255.0f);
    EXPECT_EQ(fabric_lightness(grey(160, 160, level), full_mask(160, 160), q),
              std::clamp(std::sqrt(std::clamp(4 * g, 0.2, 1.0) * g), 0.35, 1.0))
        << level;
  }
}

TEST(FabricLightness, LevelFromFabricAndBrightGrey) {
  auto expect = [](double m, double p) {
    return std::clamp(std::sqrt(std::clamp(4 * m, 0.2, 1.0) * p), 0.35, 1.0);
  };
  const Quad q = box(40, 40, 60, 60);
  EXPECT_EQ(fabric_lightness(grey(100, 100, 0), full_mask(100, 100), q), 0.35);
  EXPECT_EQ(fabric_lightness(grey(100, 100, 255), full_mask(100, 100), q), 1.0);

  // Dark fabric under a white top band (10 % of the rows: the 97th percentile is white).
  cv::Mat frame = grey(1080, 1920, 20);
  frame.rowRange(0, 108).setTo(cv::Scalar::all(255));
  cv::Mat mask = cv::Mat::zeros(1080, 1920, CV_8U);
  mask.rowRange(500, 1080).setTo(255);
  const float m = 20.0f / 255.0f;
  EXPECT_NEAR(fabric_lightness(frame, mask, box(900, 600, 1000, 700)), expect(m, 1.0), 1e-6);

  // 50 fabric pixels outside the quad are too few: the whole frame's median (grey 128) rules.
  cv::Mat f2 = grey(100, 100, 128);
  f2(cv::Rect(0, 0, 10, 6)).setTo(cv::Scalar::all(20));
  cv::Mat m50 = cv::Mat::zeros(100, 100, CV_8U);
  m50(cv::Rect(0, 0, 10, 5)).setTo(255);
  const double whole = expect(128.0f / 255.0f, 128.0f / 255.0f);
  EXPECT_NEAR(fabric_lightness(f2, m50, q), whole, 1e-6);
  m50.at<uint8_t>(5, 0) = 255;  // 51 pixels
  EXPECT_NEAR(fabric_lightness(f2, m50, q), expect(20.0f / 255.0f, 128.0f / 255.0f), 1e-6);
  // A mask inside the quad only leaves no fabric around it.
  cv::Mat inside = cv::Mat::zeros(100, 100, CV_8U);
  inside(cv::Rect(42, 42, 15, 15)).setTo(255);
  EXPECT_NEAR(fabric_lightness(f2, inside, q), whole, 1e-6);

  EXPECT_NO_THROW(fabric_lightness(grey(1, 1000, 90), full_mask(1, 1000), box(0, 0, 5, 1)));
  EXPECT_THROW(fabric_lightness(grey(10, 10, 9), full_mask(10, 11), q), std::invalid_argument);
}

// 100 x 100 frames, the quad in the middle, fabric everywhere.
struct Scene {
  cv::Mat frame, mask = full_mask(100, 100);
  Quad quad = box(30, 30, 70, 70);
};
Scene scene(int fabric_grey) {
  return {grey(100, 100, fabric_grey)};
}

TEST(Check, Outcomes) {
  const Scene white = scene(255), dark = scene(40);
  const cv::Mat black_logo = solid_logo(40, 40, cv::Scalar::all(0));

  for (const cv::Mat& logo : {cv::Mat(), cv::Mat(grey(10, 10, 0)), cv::Mat(10, 10, CV_8U)}) {
    const CheckResult r = check(logo, white.frame, white.mask, white.quad);
    EXPECT_EQ(r.outcome, Outcome::NoAlpha);
    EXPECT_EQ(pyjson::dumps(r.info), R"j({"recoloured": false, "why": "no alpha"})j");
  }

  // Fabric under the quad: outside the frame, masked off, 49 and 50 pixels.
  EXPECT_EQ(check(black_logo, white.frame, white.mask, box(200, 200, 240, 240)).outcome,
            Outcome::FabricNotVisible);
  cv::Mat m = cv::Mat::zeros(100, 100, CV_8U);
  m(cv::Rect(30, 30, 7, 7)).setTo(255);
  const CheckResult hidden = check(black_logo, white.frame, m, white.quad);
  EXPECT_EQ(hidden.outcome, Outcome::FabricNotVisible);
  EXPECT_EQ(hidden.info.at("why").as_string(), "fabric under the logo not visible at the seed");
  m.at<uint8_t>(37, 30) = 255;
  EXPECT_NE(check(black_logo, white.frame, m, white.quad).outcome, Outcome::FabricNotVisible);

  const CheckResult ok = check(black_logo, white.frame, white.mask, white.quad);
  EXPECT_EQ(ok.outcome, Outcome::ContrastOk);
  EXPECT_TRUE(ok.picture.empty());
  EXPECT_EQ(
      pyjson::dumps(ok.info),
      R"j({"recoloured": false, "fabric_L": 100.0, "fabric_chroma": 0.0, "neutral_share": 1.0, )j"
      R"j("logo_neutral_L": 0.0, "dL": 100.0, "why": "contrast ok (|dL| 100 >= 20)"})j");
  EXPECT_EQ(
      check(black_logo, white.frame, white.mask, white.quad, 150.0).info.at("why").as_string(),
      "neutral parts L* 0 on fabric L* 100: |dL| 100 < 150");

  const CheckResult rec = check(black_logo, dark.frame, dark.mask, dark.quad);
  EXPECT_EQ(rec.outcome, Outcome::Recoloured);
  ASSERT_FALSE(rec.picture.empty());
  EXPECT_EQ(keys(rec.info),
            (std::vector<std::string>{"recoloured", "fabric_L", "fabric_chroma", "neutral_share",
                                      "logo_neutral_L", "dL", "to", "why"}));
  EXPECT_EQ(rec.info.at("to").as_string(), "near-white");
  EXPECT_TRUE(rec.info.at("recoloured").as_bool());
  const double fabric_L = rec.info.at("fabric_L").as_double();
  EXPECT_EQ(rec.info.at("why").as_string(), "neutral parts L* 0 on fabric L* " +
                                                std::to_string(std::lround(fabric_L)) + ": |dL| " +
                                                std::to_string(std::lround(fabric_L)) + " < 20");
  // Light logo on light fabric goes near-black.
  const CheckResult light =
      check(solid_logo(40, 40, cv::Scalar::all(230)), white.frame, white.mask, white.quad);
  EXPECT_EQ(light.info.at("to").as_string(), "near-black");

  // No ink pixel at all: neutral share is the integer 0 and the logo counts as coloured.
  const CheckResult none =
      check(solid_logo(40, 40, cv::Scalar::all(0), 128), white.frame, white.mask, white.quad);
  EXPECT_EQ(none.outcome, Outcome::LogoColoured);
  EXPECT_EQ(none.info.at("neutral_share"), pyjson::Value(0));
  EXPECT_EQ(none.info.at("why").as_string(), "logo is coloured (no neutral parts)");
}

TEST(Check, ColouredAndTwoToneLogos) {
  const Scene white = scene(255);
  // 100 ink pixels: 5 neutral (exactly 5 %) is not coloured, 4 is.
  for (int neutral : {4, 5}) {
    cv::Mat logo = solid_logo(10, 10, cv::Scalar(0, 0, 255));
    for (int i = 0; i < neutral; ++i) logo.at<cv::Vec4b>(0, i) = cv::Vec4b(0, 0, 0, 255);
    EXPECT_EQ(check(logo, white.frame, white.mask, white.quad).outcome,
              neutral == 4 ? Outcome::LogoColoured : Outcome::ContrastOk);
  }
  // Neutral parts half black, half white: its own dark and light parts.
  cv::Mat two = solid_logo(10, 10, cv::Scalar::all(0));
  two.rowRange(5, 10).setTo(cv::Scalar(255, 255, 255, 255));
  const CheckResult r = check(two, white.frame, white.mask, white.quad);
  EXPECT_EQ(r.outcome, Outcome::OwnDarkLight);
  EXPECT_EQ(keys(r.info), (std::vector<std::string>{"recoloured", "fabric_L", "fabric_chroma",
                                                    "neutral_share", "why", "logo_neutral_L"}));
  EXPECT_EQ(r.info.at("why").as_string(), "logo has its own dark and light parts (50% / 50%)");
  // Dark and light shares of exactly 10 % do not count.
  cv::Mat tenth = solid_logo(10, 10, cv::Scalar::all(128));
  tenth.row(0).setTo(cv::Scalar(0, 0, 0, 255));
  tenth.row(9).setTo(cv::Scalar(255, 255, 255, 255));
  EXPECT_NE(check(tenth, white.frame, white.mask, white.quad).outcome, Outcome::OwnDarkLight);
}

TEST(PredictLowContrast, ShareOfInkThatVanishes) {
  // Canvas of a square logo: 192 x 192 at (48, 48) in 288 x 288; this quad makes the warp
  // the identity, so frame pixels are canvas pixels.
  const Quad q = box(48, 48, 240, 240);
  const cv::Mat black = grey(288, 288, 0);
  const cv::Mat mask = full_mask(288, 288);
  const cv::Mat white_logo = solid_logo(192, 192, cv::Scalar::all(255));
  const cv::Mat black_logo = solid_logo(192, 192, cv::Scalar::all(0));
  EXPECT_EQ(predict_low_contrast(black_logo, black, mask, q), 1.0);
  EXPECT_EQ(predict_low_contrast(white_logo, black, mask, q), 0.0);
  EXPECT_EQ(predict_low_contrast(white_logo, black, mask, q, 0.0, 0.5), 1.0);  // level 0
  EXPECT_EQ(predict_low_contrast(grey(192, 192, 255), black, mask, q), 0.0);   // no alpha: opaque
  EXPECT_FALSE(predict_low_contrast(white_logo, black, mask, box(400, 400, 500, 500)));

  // Exactly 20 compared pixels give a share; 19 give none.
  cv::Mat few = cv::Mat::zeros(288, 288, CV_8U);
  few(cv::Rect(60, 60, 20, 1)).setTo(255);
  EXPECT_EQ(predict_low_contrast(black_logo, black, few, q), 1.0);
  few.at<uint8_t>(60, 79) = 0;
  EXPECT_FALSE(predict_low_contrast(black_logo, black, few, q));

  // Level 2 doubles the logo's grey 100 to 200; a difference equal to pred_dl does not count.
  const cv::Mat fabric200 = grey(288, 288, 200);
  const cv::Mat logo100 = solid_logo(192, 192, cv::Scalar::all(100));
  EXPECT_EQ(predict_low_contrast(logo100, fabric200, mask, q, 2.0, 0.5), 1.0);
  EXPECT_EQ(predict_low_contrast(logo100, fabric200, mask, q, 1.0, 0.5), 0.0);
  const float diff = std::abs(picture::to_lab(grey(1, 1, 100)).at<float>(0, 0) -
                              picture::to_lab(grey(1, 1, 200)).at<float>(0, 0));
  EXPECT_EQ(predict_low_contrast(logo100, fabric200, mask, q, 1.0, diff), 0.0);
  EXPECT_EQ(predict_low_contrast(logo100, fabric200, mask, q, 1.0, std::nextafter(diff, 100.0f)),
            1.0);
  EXPECT_THROW(predict_low_contrast(logo100, fabric200, mask, q, std::nan("")),
               std::invalid_argument);
  EXPECT_THROW(predict_low_contrast(cv::Mat(), fabric200, mask, q), std::invalid_argument);
}

// choose_recolour with the predicted shares given per picture: the logo, then near-black,
// then near-white (None = nullopt).
struct Shares {
  std::optional<double> logo, black, white;
};
Choice choose(const Shares& s, const cv::Mat& logo, const Scene& sc,
              std::optional<double> level = 0.8, std::vector<double>* levels = nullptr) {
  int call = 0;
  return detail::choose_recolour_with(
      [&](const cv::Mat&, double lv) {
        if (levels) levels->push_back(lv);
        const int i = call++;
        return i == 0 ? s.logo : i == 1 ? s.black : s.white;
      },
      logo, sc.frame, sc.mask, sc.quad, level, 1.0, std::nullopt);
}

TEST(ChooseRecolour, PredictionDecidesAfterTheCheck) {
  const Settings& st = settings();
  const Scene white = scene(255), dark = scene(40);
  const cv::Mat black_logo = solid_logo(40, 40, cv::Scalar::all(0));

  // The documented example: contrast ok, 0.8 predicted, near-white reads best.
  const Choice ex = choose({0.8, 0.3, 0.12}, black_logo, white);
  EXPECT_EQ(ex.outcome, ChoiceOutcome::OptionTaken);
  EXPECT_FALSE(ex.picture.empty());
  EXPECT_EQ(
      pyjson::dumps(ex.info),
      R"j({"recoloured": true, "fabric_L": 100.0, "fabric_chroma": 0.0, "neutral_share": 1.0, )j"
      R"j("logo_neutral_L": 0.0, "dL": 100.0, "why": "letters predicted low-contrast 0.80 -> 0.12 as near-white", )j"
      R"j("level": 0.8, "low_pred": 0.8, "low_pred_options": {"near-black": 0.3, "near-white": 0.12}, )j"
      R"("to": "near-white"})");
  const Choice none_better = choose({0.8, 0.78, 0.78}, black_logo, white);
  EXPECT_EQ(none_better.outcome, ChoiceOutcome::NoBetterOption);
  EXPECT_TRUE(none_better.picture.empty());
  EXPECT_EQ(none_better.info.at("why").as_string(),
            "letters predicted low-contrast (0.80) but no neutral recolour reads better");

  // PRED_LOW itself tries the options; just below returns the check's answer.
  EXPECT_EQ(choose({st.PRED_LOW, 0.0, 0.0}, black_logo, white).outcome, ChoiceOutcome::OptionTaken);
  const Choice below = choose({std::nextafter(st.PRED_LOW, 0.0), 0.0, 0.0}, black_logo, white);
  EXPECT_EQ(below.outcome, ChoiceOutcome::BelowPredLow);
  EXPECT_FALSE(below.info.contains("low_pred_options"));

  // An option exactly PRED_GAIN below is taken; equal options take near-black.
  const double low = 0.6;
  const Choice edge = choose({low, low - st.PRED_GAIN, 0.9}, black_logo, white);
  EXPECT_EQ(edge.outcome, ChoiceOutcome::OptionTaken);
  EXPECT_EQ(edge.info.at("to").as_string(), "near-black");
  EXPECT_EQ(choose({0.9, 0.2, 0.2}, black_logo, white).info.at("to").as_string(), "near-black");
  const Choice both_none = choose({0.8, std::nullopt, std::nullopt}, black_logo, white);
  EXPECT_EQ(both_none.outcome, ChoiceOutcome::NoBetterOption);
  EXPECT_EQ(pyjson::dumps(both_none.info.at("low_pred_options")),
            R"({"near-black": null, "near-white": null})");

  // The check recoloured: options are tried even below PRED_LOW.
  const Choice kept = choose({0.1, 0.5, 0.5}, black_logo, dark);
  EXPECT_EQ(kept.check_outcome, Outcome::Recoloured);
  EXPECT_EQ(kept.outcome, ChoiceOutcome::NoBetterOption);
  EXPECT_FALSE(kept.picture.empty());
  const std::string check_why = kept.info.at("why").as_string();
  EXPECT_EQ(check_why.rfind("neutral parts L* 0 on fabric L* ", 0), 0u);
  EXPECT_TRUE(kept.info.contains("low_pred_options"));
  const Choice over = choose({0.8, 0.7, 0.1}, black_logo, dark);
  EXPECT_EQ(over.info.at("why").as_string(),
            check_why + "; letters predicted low-contrast 0.80 -> 0.10 as near-white");
  EXPECT_EQ(keys(over.info).back(), "low_pred_options");  // the check's "to" keeps its place

  // Coloured and two-tone logos are never recoloured by prediction.
  const Choice coloured = choose({0.9, 0.0, 0.0}, solid_logo(40, 40, cv::Scalar(0, 0, 255)), white);
  EXPECT_EQ(coloured.outcome, ChoiceOutcome::Skipped);
  EXPECT_EQ(coloured.info.at("low_pred"), pyjson::Value(0.9));
  EXPECT_FALSE(coloured.info.contains("low_pred_options"));

  // Nothing to predict: low_pred is null.
  const Choice unseen = choose({std::nullopt, 0.0, 0.0}, black_logo, white);
  EXPECT_EQ(unseen.outcome, ChoiceOutcome::NotPredicted);
  EXPECT_EQ(unseen.info.at("low_pred"), pyjson::Value(nullptr));
}

TEST(ChooseRecolour, LevelAndPredictionErrors) {
  const Scene white = scene(255);
  const cv::Mat black_logo = solid_logo(40, 40, cv::Scalar::all(0));
  std::vector<double> levels;
  choose({0.9, 0.1, 0.1}, black_logo, white, 0.8, &levels);
  EXPECT_EQ(levels, (std::vector<double>{0.8, 0.8, 0.8}));
  // No level: the fabric light level of a white frame is 1.0, times the gain.
  const Choice gained = detail::choose_recolour_with(
      [](const cv::Mat&, double) { return std::optional<double>(0.0); }, black_logo, white.frame,
      white.mask, white.quad, std::nullopt, 0.5, std::nullopt);
  EXPECT_EQ(gained.info.at("level"), pyjson::Value(0.5));

  const std::string long_text(130, 'x');
  const Choice failed = detail::choose_recolour_with(
      [&](const cv::Mat&, double) -> std::optional<double> { throw std::runtime_error(long_text); },
      black_logo, white.frame, white.mask, white.quad, 1.0, 1.0, std::nullopt);
  EXPECT_EQ(failed.outcome, ChoiceOutcome::PredictionFailed);
  EXPECT_EQ(failed.info.at("predict_error").as_string(),
            ("RuntimeError('" + long_text).substr(0, 120));

  // The real prediction: no logo gives the check's "no alpha" and the prediction's error.
  const Choice empty = choose_recolour(cv::Mat(), white.frame, white.mask, white.quad);
  EXPECT_TRUE(empty.picture.empty());
  EXPECT_EQ(empty.info.at("why").as_string(), "no alpha");
  EXPECT_EQ(empty.info.at("predict_error").as_string().rfind("ValueError('letter_mask", 0), 0u);
  // A three-channel logo predicted high cannot be recoloured: the error reaches the caller.
  EXPECT_THROW(choose_recolour(grey(40, 40, 255), white.frame, white.mask, white.quad),
               std::invalid_argument);
}

TEST(ChooseRecolour, DarkLogoOnDarkShirt) {
  // A black logo on a dark grey shirt in a scene with a bright window: near-white reads better.
  cv::Mat frame = grey(360, 640, 35);
  frame.rowRange(0, 40).setTo(cv::Scalar::all(250));
  cv::Mat mask = cv::Mat::zeros(360, 640, CV_8U);
  mask(cv::Rect(160, 100, 320, 260)).setTo(255);
  const Choice c = choose_recolour(solid_logo(60, 120, cv::Scalar::all(10)), frame, mask,
                                   box(240, 180, 400, 260));
  EXPECT_EQ(c.check_outcome, Outcome::Recoloured);
  ASSERT_FALSE(c.picture.empty());
  EXPECT_EQ(c.info.at("to").as_string(), "near-white");
  EXPECT_GT(c.info.at("low_pred").as_double(), 0.9);
  const double white_share = c.info.at("low_pred_options").at("near-white").as_double();
  EXPECT_LT(white_share, 0.1);
}

}  // namespace
}  // namespace lv::badgetone
