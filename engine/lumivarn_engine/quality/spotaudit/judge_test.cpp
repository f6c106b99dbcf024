/*
 * Tests the placement judge, the detail-energy statistic, the verdict line, the reason text and
 * the limit and message tables. Each test starts from a synthetic PlacementRecord built by base()
 * or by a helper that paints pixel patterns (edged, contrasted, textured). It then checks the
 * failure codes, the exact statistic values and the keys that must be left out. Most of the rule
 * checks sit in one table of cases, each applying its edit to a fresh base record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"

namespace lv::spotaudit {
namespace {

// Stands for unmeasured per-frame values such as a missing tilt or object extent.
const double NaN = std::nan("");
using Fails = std::vector<std::string>;

// Rebuilds every plane at the canvas size of the new aspect, keeping each plane uniform at the
// value of its pixel (0, 0), so it only suits the uniform planes base() makes.
void set_aspect(PlacementRecord& r, double aspect) {
  const Canvas c = logo_canvas(aspect);
  r.aspect = aspect;
  // Planes span the whole canvas (width()/height(), margins included), while alpha and letters
  // below cover only the logo area (w x h).
  for (auto* planes : {&r.src_L, &r.out_L, &r.mask}) {
    for (auto& p : *planes)
      p = cv::Mat(c.height(), c.width(), CV_8U, cv::Scalar(p.at<uint8_t>(0, 0)));
  }
  r.alpha_r = cv::Mat(c.h, c.w, CV_8U, cv::Scalar(255));
  r.letters_r = cv::Mat::zeros(c.h, c.w, CV_8U);
}

// Three measured cloth frames, 1000 x 500, logo 60 x 30 (width_short 0.12), object 300 wide,
// letters half the logo height; planes of a square logo canvas, no rendered output.
PlacementRecord base(int frames = 3) {
  // The worked statistics follow from these values: width_short 60 / min(1000, 500) = 0.12,
  // width_object 60 / 300 = 0.2, letter_px 0.5 * 30 = 15, and letter_short 15 / 500 = 0.03.
  PlacementRecord r;
  const Canvas c = logo_canvas(1.0);
  for (int i = 0; i < frames; ++i) {
    r.frames.push_back(10 * i);
    r.qw.push_back(60);
    r.qh.push_back(30);
    r.obj_along.push_back(300);
    r.obj_across.push_back(150);
    r.obj_w.push_back(300);
    r.obj_h.push_back(150);
    r.tilt.push_back(NaN);
    // A uniform surface has no gradients or lightness steps, so details and edge statistics come
    // out as 0.
    r.src_L.push_back(cv::Mat(c.height(), c.width(), CV_8U, cv::Scalar(50)));
    // All-zero output counts as no rendered output, so low_contrast is null in the default case.
    r.out_L.push_back(cv::Mat::zeros(c.height(), c.width(), CV_8U));
    // The object mask covers the whole canvas.
    r.mask.push_back(cv::Mat(c.height(), c.width(), CV_8U, cv::Scalar(1)));
  }
  r.W = 1000;
  r.H = 500;
  r.aspect = 1.0;
  r.letter_frac = 0.5;
  r.alpha_r = cv::Mat(c.h, c.w, CV_8U, cv::Scalar(255));
  r.letters_r = cv::Mat::zeros(c.h, c.w, CV_8U);
  r.mode = "cloth";
  return r;
}

void fill(std::vector<double>& v, double x) {
  std::fill(v.begin(), v.end(), x);
}

// Throws rather than dereferencing null, so a missing key fails the current case with its name.
const pyjson::Value& stat(const Judgement& j, const char* key) {
  const pyjson::Value* v = j.stats.find(key);
  if (!v) throw std::out_of_range(std::string("no statistic ") + key);
  return *v;
}

// A case's fails are compared in order. Its stats must match exactly, its absent keys must not
// appear, and its limits are passed to judge as overrides.
struct Case {
  const char* name;
  std::function<void(PlacementRecord&)> edit;
  Fails fails;
  std::vector<std::pair<const char*, pyjson::Value>> stats;  // expected entries (null = None)
  std::vector<const char*> absent = {};
  Limits limits = {};
};

TEST(Judge, RulesAtTheirEdges) {
  const std::vector<Case> cases = {
      {"defaults pass",
       [](PlacementRecord&) {},
       {},
       {{"mode", "cloth"},
        {"surface", "generic"},
        {"frames", 3},
        {"logo_w_px", 60.0},
        {"logo_h_px", 30.0},
        {"width_short", 0.12},
        {"width_object", 0.2},
        {"letter_px", 15.0},
        {"letter_short", 0.03},
        {"low_contrast", nullptr}},
       {"hint_size", "wrap_length", "edge_step_med", "details", "tilt_med_deg", "note"}},
      {"width_short exactly 0.06 is not small",
       [](auto& r) {
         // 30 / 500 = 0.06 sits exactly on the limit and passes, so the small test is a strict
         // less-than.
         fill(r.qw, 30);
         fill(r.obj_along, 200);
       },
       {},
       {{"width_short", 0.06}}},
      {"width_short below 0.06",
       [](auto& r) {
         // 29.9 / 500 = 0.0598 is under 0.06.
         fill(r.qw, 29.9);
         fill(r.obj_along, 200);
       },
       {"small_in_frame"},
       {{"width_short", 0.0598}}},
      {"small on the object",
       [](auto& r) { fill(r.obj_along, 600); },
       {"small_on_object"},
       {{"width_object", 0.1}}},
      {"no finite object extent",
       [](auto& r) { fill(r.obj_along, NaN); },
       {},
       {{"width_object", nullptr}}},
      {"override of one limit", [](auto&) {}, {"small_in_frame"}, {}, {}, {{"width_short", 0.13}}},
      {"letters too small",
       [](auto& r) { r.letter_frac = 0.06; },
       {"letters_small"},
       {{"letter_px", 1.8}, {"letter_short", 0.0036}}},
      {"no letters",
       [](auto& r) { r.letter_frac = -1.0; },
       {},
       {{"letter_px", nullptr}, {"letter_short", nullptr}}},
      // Hint box 100 x 100 of a square logo: usable width 100.
      {"hint ratio 0.6996 rounds to 0.7 and passes",
       [](auto& r) {
         r.hint_frame = 10;
         r.hint_box = {0, 0, 100, 100};
         // 69.96 / 100 = 0.6996, stored rounded as 0.7, which meets the 0.7 limit.
         fill(r.qw, 69.96);
       },
       {},
       {{"hint_size", 0.7}}},
      {"hint ratio 0.699 fails",
       [](auto& r) {
         r.hint_frame = 10;
         r.hint_box = {0, 0, 100, 100};
         fill(r.qw, 69.9);
       },
       {"hint_size"},
       {{"hint_size", 0.699}}},
      {"a hint replaces the size tests",
       [](auto& r) {
         // Both 20 / 500 = 0.04 and 20 / 1000 = 0.02 are below their limits, yet nothing fails
         // once a hint is given.
         r.hint_frame = 0;
         r.hint_box = {0, 0, 20, 20};
         fill(r.qw, 20);
         fill(r.obj_along, 1000);
       },
       {},
       {{"hint_size", 1.0}, {"width_short", 0.04}, {"width_object", 0.02}}},
      // 100 x 20 box, aspect 2: usable width 40; the nearest measured frame to 14 is 10
      // (a tie between 10 and 20 at 15 takes 10 as well).
      {"hint box height limits the width",
       [](auto& r) {
         // Usable width is min(100, 20 * 2) = 40. The nearest frame to 15 among 0, 10 and 20 is
         // 10, whose qw is 20, giving 20 / 40 = 0.5.
         set_aspect(r, 2.0);
         r.hint_frame = 15;
         r.hint_box = {0, 0, 100, 20};
         r.qw = {10, 20, 40};
       },
       {"hint_size"},
       {{"hint_size", 0.5}}},
      {"degenerate hint box passes",
       [](auto& r) {
         // A zero-width box still gives a finite ratio, 60000000, which passes.
         r.hint_frame = 0;
         r.hint_box = {50, 0, 50, 100};
       },
       {},
       {{"hint_size", 60000000.0}}},
      {"wrap without object extent fails",
       [](auto& r) {
         r.mode = "wrap";
         // With no finite extent, both wrap ratios are null and the check fails.
         fill(r.obj_along, NaN);
         fill(r.obj_across, NaN);
       },
       {"wrap_small"},
       {{"wrap_length", nullptr}, {"wrap_height", nullptr}}},
      {"wrap with one side small passes",
       [](auto& r) {
         r.mode = "wrap";
         // wrap_height is 30 / 90 = 0.333. A wrap fails only when both ratios are small.
         fill(r.obj_along, 600);  // length 0.1, height 0.2 -> only the length is small
         fill(r.obj_across, 90);
       },
       {},
       {{"wrap_length", 0.1}, {"wrap_height", 0.333}}},
      {"wrap never reports small_on_object",
       [](auto& r) {
         r.mode = "wrap";
         // Both 60 / 600 and 30 / 300 are 0.1, so wrap_small fails. width_object is still
         // reported, but small_on_object is not raised in wrap mode.
         fill(r.obj_along, 600);
         fill(r.obj_across, 300);
       },
       {"wrap_small"},
       {{"width_object", 0.1}, {"wrap_length", 0.1}, {"wrap_height", 0.1}}},
      {"tilt exactly 10 is not tilted",
       [](auto& r) {
         r.surface = "flat_edged";
         // The median of the absolute tilts is 10. Only a value above 10 counts as tilted, and
         // with no seed there is no tilt_seed_deg.
         r.tilt = {10, -10, 10};
       },
       {},
       {{"tilt_med_deg", 10.0}},
       {"tilt_seed_deg"}},
      {"two finite tilts report nothing",
       [](auto& r) {
         r.surface = "flat_edged";
         // Two finite values are too few for a tilt median to be reported.
         r.tilt = {30, 30, NaN};
       },
       {},
       {},
       {"tilt_med_deg"}},
      {"seed tilt of 8 decides over a median of 15",
       [](auto& r) {
         r.surface = "flat_edged";
         r.tilt = {15, 15, 15};
         // A finite seed tilt overrides the median: 8 is under 10, so the record is not tilted
         // even though the median is 15.
         r.tilt_seed = 8.0;
       },
       {},
       {{"tilt_med_deg", 15.0}, {"tilt_seed_deg", 8.0}}},
      {"NaN seed tilt leaves the median",
       [](auto& r) {
         r.surface = "flat_edged";
         r.tilt = {15, 15, 15};
         // A NaN seed is not reported and the median of 15 decides.
         r.tilt_seed = NaN;
       },
       {"tilted"},
       {{"tilt_med_deg", 15.0}},
       {"tilt_seed_deg"}},
      {"negative seed tilt",
       [](auto& r) {
         r.surface = "flat_edged";
         r.tilt = {1, 1, 1};
         // The seed is reported as its absolute value, 12, and fails despite a median of 1.
         r.tilt_seed = -12.0;
       },
       {"tilted"},
       {{"tilt_seed_deg", 12.0}}},
      {"tilt off on other surfaces",
       [](auto& r) {
         // The tilt check runs only for the flat_edged surface, and base() leaves the surface
         // generic.
         r.tilt = {30, 30, 30};
       },
       {},
       {},
       {"tilt_med_deg"}},
      {"rigid cylinder reports details only",
       [](auto& r) {
         // Rigid on a cylinder reports details but no edge-step statistics.
         r.mode = "rigid";
         r.surface = "cylinder";
       },
       {},
       {{"details", 0.0}},
       {"edge_step_med", "edge_step_frac"}},
      {"rigid flat surface",
       [](auto& r) { r.mode = "rigid"; },
       {},
       {{"edge_step_med", 0.0}, {"edge_step_frac", 0.0}, {"details", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own fresh record, so no edit leaks into the next case.
    PlacementRecord r = base();
    c.edit(r);
    const Judgement j = judge(r, c.limits);
    EXPECT_EQ(j.fails, c.fails);
    for (const auto& [k, v] : c.stats) {
      // Prints the actual value as JSON when it differs from the expected one.
      EXPECT_EQ(stat(j, k), v) << k << " = " << pyjson::dumps(stat(j, k));
    }
    for (const char* k : c.absent) EXPECT_FALSE(j.stats.contains(k)) << k;
  }
}

TEST(Judge, StatisticsKeyOrderAndNeverInView) {
  PlacementRecord r = base();
  r.mode = "wrap";
  r.surface = "flat_edged";
  // The tilts, seed and hint make every optional wrap, hint and tilt key appear. Edge and detail
  // keys are absent here because the mode is wrap.
  r.tilt = {1, 2, 3};
  r.tilt_seed = 2.0;
  r.hint_frame = 0;
  r.hint_box = {0, 0, 100, 100};
  std::vector<std::string> keys;
  const Judgement all = judge(r);
  // The object keeps insertion order, so this list is the order judge writes keys in.
  for (const auto& [k, v] : all.stats.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mode", "surface", "frames", "logo_w_px", "logo_h_px", "width_short",
                      "width_object", "letter_px", "letter_short", "wrap_length", "wrap_height",
                      "hint_size", "tilt_med_deg", "tilt_seed_deg", "low_contrast"}));

  for (const char* mode : {"rigid", "cloth", "wrap"}) {
    // With zero frames, every mode gives just four keys ending in the note, and no failures.
    PlacementRecord none = base(0);
    none.mode = mode;
    const Judgement j = judge(none);
    EXPECT_EQ(pyjson::dumps(j.stats), std::string("{\"mode\": \"") + mode +
                                          "\", \"surface\": \"generic\", \"frames\": 0, "
                                          "\"note\": \"logo never in view\"}");
    EXPECT_TRUE(j.fails.empty());
  }
  // The 0.13 override in the table test above left the shared table at 0.06.
  EXPECT_EQ(limit(LIMITS, "width_short"), 0.06);  // overrides never change the table
}

TEST(VerdictLine, PythonJsonWithNullAndNaN) {
  PlacementRecord r = base(1);
  // A NaN qw is written as NaN, while missing statistics (object extent, letters, contrast) are
  // written as null. The line ends with a newline.
  r.qw = {NaN};
  fill(r.obj_along, NaN);
  r.letter_frac = -1.0;
  EXPECT_EQ(
      verdict_line(judge(r)),
      "{\"stats\": {\"mode\": \"cloth\", \"surface\": \"generic\", \"frames\": 1, "
      "\"logo_w_px\": NaN, \"logo_h_px\": 30.0, \"width_short\": NaN, \"width_object\": null, "
      "\"letter_px\": null, \"letter_short\": null, \"low_contrast\": null}, \"fails\": []}\n");
}

TEST(Judge, MalformedRecordsFailClearly) {
  PlacementRecord r = base();
  // Per-frame series of unequal length are rejected.
  r.qw.pop_back();
  EXPECT_THROW(judge(r), std::invalid_argument);
  r = base();
  r.hint_frame = 0;
  // A hint box must have exactly 4 numbers.
  r.hint_box = {1, 2, 3};
  EXPECT_THROW(judge(r), std::invalid_argument);
}

// Rigid records whose frames have a lightness step of exactly 9 (an edge) or 8 (none).
PlacementRecord edged(int n_frames, int n_edged) {
  PlacementRecord r = base(n_frames);
  r.mode = "rigid";
  // Aspect 9.6 makes a very wide, short logo canvas.
  set_aspect(r, 9.6);  // a flat logo: only boundaries across its width are searched
  const Canvas c = logo_canvas(9.6);
  for (int i = 0; i < n_frames; ++i) {
    // Background 40, then everything from 96 px into the logo to the right edge is raised to 49 (a
    // step of 9) or 48 (a step of 8).
    r.src_L[i].setTo(40);
    r.src_L[i](cv::Rect(c.mx + 96, 0, c.width() - c.mx - 96, c.height()))
        .setTo(i < n_edged ? 49 : 48);
  }
  return r;
}

TEST(Judge, EdgeFramesShareIsTestedRounded) {
  const Judgement one = judge(edged(1, 1));
  EXPECT_EQ(stat(one, "edge_step_med"), pyjson::Value(9.0));
  EXPECT_EQ(one.fails, Fails{"crosses_edge"});  // a step of exactly 9.0 is an edge
  EXPECT_EQ(judge(edged(1, 0)).fails, Fails{});

  // 17 of 43 frames = 0.3953..., stored as 0.4, which reaches the 0.4 limit.
  const Judgement j = judge(edged(43, 17));
  EXPECT_EQ(stat(j, "edge_step_frac"), pyjson::Value(0.4));
  // The median is 8 because 26 of the 43 frames have the smaller step.
  EXPECT_EQ(stat(j, "edge_step_med"), pyjson::Value(8.0));
  EXPECT_EQ(j.fails, Fails{"crosses_edge"});
  // 16 of 43 = 0.372 -> 0.37 stays below.
  EXPECT_EQ(judge(edged(43, 16)).fails, Fails{});
}

// A square logo whose rendered lightness differs from the surface by `near` on the
// first 3/4 of its rows and by 20 elsewhere.
PlacementRecord contrasted(int near) {
  PlacementRecord r = base(1);
  const Canvas c = logo_canvas(1.0);
  // out_L is 70 over the 50 surface, a difference of 20 everywhere, before the top 3/4 of logo
  // rows are reset to differ by `near`.
  r.out_L[0] = r.src_L[0] + 20;
  r.out_L[0](cv::Rect(c.mx, c.my, c.w, c.h * 3 / 4)) =
      r.src_L[0](cv::Rect(c.mx, c.my, c.w, c.h * 3 / 4)) + near;
  return r;
}

TEST(Judge, LowContrastShare) {
  const Judgement low = judge(contrasted(5));
  EXPECT_EQ(stat(low, "low_contrast"), pyjson::Value(0.75));
  // Share 0.75 equals the 0.75 limit and fails, so the comparison includes equality.
  EXPECT_EQ(low.fails, Fails{"low_contrast"});  // exactly at the limit fails
  const Judgement stands_out = judge(contrasted(12));
  EXPECT_EQ(stat(stands_out, "low_contrast"), pyjson::Value(0.0));  // 12.0 stands out
  EXPECT_TRUE(stands_out.fails.empty());

  // Letters covering no more than 2 % of the ink are ignored; beyond that they are the ink.
  PlacementRecord r = contrasted(5);
  const Canvas c = logo_canvas(1.0);
  const int two_percent = c.w * c.h / 50;  // 737 pixels
  r.letters_r.setTo(0);
  // Four full-width rows give 768 letter pixels, above 737, so contrast is measured on the
  // letters. They lie in the rows that differ by 20, which gives 0.
  r.letters_r(cv::Rect(0, c.h - 4, c.w, 4)).setTo(255);           // 768 > 737: letters rule
  EXPECT_EQ(stat(judge(r), "low_contrast"), pyjson::Value(0.0));  // letters sit in the 20 rows
  r.letters_r.setTo(0);
  // The first 737 pixels in row order lie in the near rows but are ignored, so the share stays
  // 0.75.
  r.letters_r.reshape(1, 1).colRange(0, two_percent).setTo(255);  // 737 pixels: ignored
  EXPECT_EQ(stat(judge(r), "low_contrast"), pyjson::Value(0.75));

  // 20 ink pixels or fewer, or no rendered output: no statistic.
  r = contrasted(5);
  r.alpha_r.setTo(0);
  // 20 opaque pixels are too few for the statistic.
  r.alpha_r(cv::Rect(0, 0, 20, 1)).setTo(255);
  EXPECT_EQ(stat(judge(r), "low_contrast"), pyjson::Value(nullptr));
  // 21 opaque pixels, all in the top row (a near row), give a share of 1.0.
  r.alpha_r(cv::Rect(0, 0, 21, 1)).setTo(255);
  EXPECT_EQ(stat(judge(r), "low_contrast"), pyjson::Value(1.0));
}

PlacementRecord textured(const std::vector<cv::Rect>& objects) {
  PlacementRecord r = base(static_cast<int>(objects.size()));
  const Canvas c = logo_canvas(1.0);
  for (size_t i = 0; i < objects.size(); ++i) {
    // Vertical stripes 4 px wide: strong gradients everywhere on the surface.
    for (int col = 0; col < c.width(); ++col) {
      // Columns alternate 10 and 90 every 4 px.
      r.src_L[i].col(col).setTo((col / 4) % 2 ? 90 : 10);
    }
    r.mask[i].setTo(0);
    // Rectangles are given in logo coordinates and are shifted by the margins into canvas
    // coordinates.
    r.mask[i](objects[i] + cv::Point(c.mx, c.my)).setTo(1);
  }
  return r;
}

TEST(DetailEnergy, InteriorMedianShare) {
  PlacementRecord empty = base(0);
  EXPECT_FALSE(detail_energy(empty));
  // Uniform surfaces give 0 rather than nullopt.
  EXPECT_EQ(detail_energy(base(2)), 0.0);  // uniform surface

  // Interior of an 11 x 11 object is 7 x 7 = 49 pixels: not used; 7 x 21 gives 51.
  EXPECT_FALSE(detail_energy(textured({{20, 20, 11, 11}})));
  // The interior drops 2 px on each side: 7 x 21 becomes 3 x 17 = 51 pixels, above the 50-pixel
  // floor.
  const auto used = detail_energy(textured({{20, 20, 7, 21}}));
  ASSERT_TRUE(used);
  EXPECT_GT(*used, 0.3);
  // 9 x 14 gives an interior of exactly 50 pixels: used, but 50 finite pixels give none.
  EXPECT_FALSE(detail_energy(textured({{20, 20, 9, 14}})));
  // With a uniform frame of 51 interior pixels beside it, the 50-pixel frame counts.
  PlacementRecord two = textured({{20, 20, 9, 14}, {100, 100, 7, 21}});
  // The second frame becomes uniform with 51 interior pixels, contributing a share of 0.
  two.src_L[1].setTo(50);
  const auto both = detail_energy(two);
  ASSERT_TRUE(both);
  EXPECT_GT(*both, 0.2);
  EXPECT_LT(*both, 0.6);
  // Swapping both planes together keeps each frame's surface with its own mask.
  std::swap(two.src_L[0], two.src_L[1]);
  std::swap(two.mask[0], two.mask[1]);
  EXPECT_EQ(detail_energy(two), both);  // frame order does not matter

  // Extra frames in src_L beyond mask are ignored.
  PlacementRecord extra = textured({{20, 20, 7, 21}});
  // Only as many frames as mask holds are read.
  extra.src_L.push_back(extra.src_L[0]);
  EXPECT_EQ(detail_energy(extra), used);
}

TEST(DetailEnergy, OverridingTheLimitComparesTheRoundedShare) {
  PlacementRecord r = textured({{20, 20, 7, 21}});
  r.mode = "rigid";
  r.surface = "cylinder";
  const double d = *detail_energy(r);
  // Equal to the limit passes, so only a share above the limit sets over_details.
  EXPECT_EQ(judge(r, {{"details", d}}).fails, Fails{});  // equal is not over
  EXPECT_EQ(judge(r, {{"details", d - 0.001}}).fails, Fails{"over_details"});
}

TEST(Reason, JoinsMessages) {
  EXPECT_EQ(reason({"small_in_frame", "low_contrast"}, pyjson::Value::object()),
            "the logo is too small to read in the frame; "
            "the logo hardly stands out from the surface under it");
  // No codes give an empty string, and an unknown code is echoed as it is.
  EXPECT_EQ(reason({}, pyjson::Value::object()), "");
  EXPECT_EQ(reason({"mystery"}, pyjson::Value::object()), "mystery");
}

TEST(Tables, OrderAndSharedKeys) {
  ASSERT_EQ(LIMITS.size(), 11u);
  ASSERT_EQ(FAIL_MESSAGES.size(), 9u);
  EXPECT_EQ(LIMITS.front().first, "width_short");
  EXPECT_EQ(LIMITS.back().first, "details");
  EXPECT_EQ(FAIL_MESSAGES.front().first, "small_in_frame");
  EXPECT_EQ(FAIL_MESSAGES.back().first, "over_details");
  EXPECT_EQ(limit(LIMITS, "hint_size"), 0.7);
  EXPECT_EQ(limit(LIMITS, "low_contrast"), 0.75);
  // hint_size and low_contrast are keys of both LIMITS and FAIL_MESSAGES.
  ASSERT_TRUE(fail_message("hint_size"));
  ASSERT_TRUE(fail_message("low_contrast"));
}

}  // namespace
}  // namespace lv::spotaudit
