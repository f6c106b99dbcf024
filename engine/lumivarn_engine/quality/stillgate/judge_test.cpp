#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::stillgate {
namespace {

using pyjson::Value;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(FacingFile, WhichFramesStayUsable) {
  struct Case {
    const char* text;
    std::optional<std::vector<bool>> usable;  // none: the file is ignored
  };
  using B = std::vector<bool>;
  const Case cases[] = {
      {"[1, 0, -2, null, 0.5]", B{true, false, false, true, true}},
      {"[0]", B{false, true, true, true, true}},  // frames past the end stay
      {R"({"1": 0, "3": "0.0", "4": true})", B{true, false, true, false, true}},
      {R"(["1e3", "nan", false, 2, 1])", B{true, false, false, true, true}},
      {R"("10x01")", std::nullopt},  // the characters of a text: "x" spells no number
      {R"("10101")", B{true, false, true, false, true}},
      {"[1, [1], 1]", std::nullopt},
      {R"([1, {"a": 1}])", std::nullopt},
      {"3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(facing_usable(pyjson::loads(c.text), 5), c.usable) << c.text;
}

TEST(JerkFrames, HighestFiniteRatiosFirst) {
  struct Case {
    std::vector<double> ratio;
    std::vector<int64_t> frames;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{0.5, NaN, 2.0, 1.0, 3.0}, {4, 2, 3}}, {{NaN, 0.2}, {1}}, {{NaN, NaN}, {}}, {{}, {}},
      {{1.0, inf, 0.5, 0.7}, {0, 3}},  // the infinite ratio takes a place and is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(jerk_frames(c.ratio), c.frames);
}

// A run folder without frames: no size check, no object motion unless given.
class Frameless : public ::testing::Test {
 protected:
  lv::testing::TempDir dir{"stillgate_frameless"};
  // n still squares of 40 px at (100, 100); frame `bump` moved right by dx.
  static Value quads(int n, int bump = -1, double dx = 0.0) {
    Value q = Value::object();
    for (int f = 0; f < n; ++f) {
      const double x = 100 + (f == bump ? dx : 0.0);
      std::ostringstream s;
      s << "[[" << x << ", 100], [" << x + 40 << ", 100], [" << x + 40 << ", 140], [" << x
        << ", 140]]";
      q.set(std::to_string(f), pyjson::loads(s.str()));
    }
    return q;
  }
  static Settings cfg(const char* limits, double cam_k = 1.5, Value jml = 6.0) {
    return settings_from(15, pyjson::loads(limits), 1.5, cam_k, jml);
  }
  Value judge(const Value& q, const Settings& s, std::vector<landmarks::LandmarkEntry> anchors = {},
              std::optional<landmarks::ObjectMotion> motion = std::nullopt) {
    return judge_run(dir.path(), q, std::nullopt, std::vector<double>{}, std::move(anchors),
                     std::nullopt, std::move(motion), std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, s);
  }
};

TEST_F(Frameless, RatioRoundsBeforeTheCheck) {
  const Settings s = cfg(R"({"jerk": 2.0})");
  // A bump of d gives a jerk of 2 d at the bumped frame: ratio d against the limit 2.
  const Value low = judge(quads(10, 5, 1.004), s);
  EXPECT_EQ(low.at("jerk_ratio"), Value(1.0));
  EXPECT_EQ(low.at("fails"), Value::array());
  EXPECT_EQ(low.at("pass"), Value(true));
  const Value high = judge(quads(10, 5, 1.006), s);
  EXPECT_EQ(high.at("jerk_ratio"), Value(1.01));
  EXPECT_EQ(high.at("fails"), pyjson::loads(R"(["jerk"])"));
  EXPECT_EQ(high.at("jerk_frames"), pyjson::loads("[5, 4, 6]"));
  EXPECT_EQ(high.at("jerk"), Value(2.01));
  EXPECT_EQ(high.at("note"), Value(NO_ANCHORS_NOTE));
}

TEST_F(Frameless, NoJerkSampleIsUnmeasuredNotAPass) {
  // "vehicle" (true > 0.5) fails first: "unmeasured" comes after the limits' keys.
  const Settings s = cfg(R"({"jerk": 2.0, "vehicle": 0.5})");
  const Value nan_quad = pyjson::loads("[[NaN, 0], [1, 0], [1, 1], [0, 1]]");
  // Corners on one line inside the picture: finite, but no area to follow.
  const Value flat_quad = pyjson::loads("[[100, 100], [140, 100], [120, 100], [110, 100]]");
  Value all_nan = quads(6), all_null = quads(6), all_flat = quads(6), pairs = quads(8);
  for (int f = 0; f < 6; ++f) {
    all_nan.set(std::to_string(f), nan_quad);
    all_null.set(std::to_string(f), Value());
    all_flat.set(std::to_string(f), flat_quad);
  }
  // Usable frames only in pairs: never three in a row.
  for (int f : {2, 5}) pairs.set(std::to_string(f), Value());
  const std::pair<const char*, Value> cases[] = {{"no quads", Value::object()},
                                                 {"all non-finite", all_nan},
                                                 {"all null", all_null},
                                                 {"two in a row at most", pairs}};
  for (const auto& [what, q] : cases) {
    const Value v = judge(q, s);
    EXPECT_EQ(v.at("jerk_ratio"), Value(0.0)) << what;
    EXPECT_EQ(v.at("jerk_frames"), Value::array()) << what;
    EXPECT_EQ(v.at("jerk"), Value(0.0)) << what;
    EXPECT_EQ(v.at("fails"), pyjson::loads(R"(["vehicle", "unmeasured"])")) << what;
    EXPECT_EQ(v.at("pass"), Value(false)) << what;
  }
  // Quads without area give jerk samples, but they follow nothing.
  const Value flat = judge(all_flat, s);
  EXPECT_EQ(flat.at("fails"), pyjson::loads(R"(["vehicle", "unmeasured"])"));
  EXPECT_EQ(flat.at("pass"), Value(false));
  // Three usable frames in a row give one sample: judged, and it passes.
  Value three = quads(6);
  for (int f : {0, 4, 5}) three.set(std::to_string(f), Value());
  EXPECT_EQ(judge(three, cfg(R"({"jerk": 2.0})")).at("pass"), Value(true));
}

TEST_F(Frameless, OtherLimitsInTheirOrder) {
  // "vehicle" (true > 0.5) and "jerk_abs" fail after "jerk"; "along_range" is null and skipped.
  const Settings s =
      cfg(R"({"vehicle": 0.5, "along_range": 0.0, "jerk": 2.0, "jerk_abs": 0.1, "anchors": 0})");
  const Value v = judge(quads(10, 5, 3.0), s);
  EXPECT_EQ(v.at("fails"), pyjson::loads(R"(["jerk", "vehicle", "jerk_abs"])"));
  EXPECT_EQ(v.at("advisory"), pyjson::loads(R"(["hold_unsupported"])"));
}

// An anchor over frames 0 .. last whose x zigzags by `amp` (jerk samples of 4 amp each).
landmarks::LandmarkEntry zigzag(int last, double amp) {
  landmarks::LandmarkEntry a{"v", 0, {}};
  for (int f = 0; f <= last; ++f) a.pos.emplace_back(f, cv::Point2d(120 + amp * (f % 2), 120));
  return a;
}

// Object motion whose velocity alternates 0 / 1 px per frame: acceleration samples of 1.
landmarks::ObjectMotion shaking(int n) {
  landmarks::ObjectMotion m(n);
  for (int f = 0; f + 1 < n; ++f) {
    landmarks::CornerMotion c;
    for (auto& p : c) p = {static_cast<double>(f % 2), 0.0};
    m[f] = c;
  }
  return m;
}

TEST_F(Frameless, JerkLimitAdaptsToAnchorsAndCamera) {
  const int n = 40;
  struct Case {
    const char* what;
    const char* limits;
    std::vector<landmarks::LandmarkEntry> anchors;
    bool camera;
    double cam_k;
    Value jml;
    const char* limit_text;  // as printed
  };
  const Case cases[] = {
      {"base", R"({"jerk": 2.0})", {}, false, 1.5, 6.0, "2.0"},
      {"integer base stays an integer", R"({"jerk": 2})", {}, false, 1.5, 6.0, "2"},
      {"30 samples leave the base", R"({"jerk": 2.0})", {zigzag(31, 2)}, false, 1.5, 6.0, "2.0"},
      {"31 samples adapt, capped at 3",
       R"({"jerk": 2.0})",
       {zigzag(32, 2)},
       false,
       1.5,
       6.0,
       "3.0"},
      {"a base above 3 is capped", R"({"jerk": 4.0})", {zigzag(32, 0.25)}, false, 1.5, 6.0, "3.0"},
      {"camera raises past the cap", R"({"jerk": 4.0})", {zigzag(32, 0.25)}, true, 5.0, 6.0, "5.0"},
      {"camera capped by an integer", R"({"jerk": 2.0})", {}, true, 5.0, 4, "4"},
      {"camera below the limit", R"({"jerk": 2.0})", {}, true, 1.0, 6.0, "2.0"},
  };
  for (const Case& c : cases) {
    const Value v = judge(quads(n), cfg(c.limits, c.cam_k, c.jml), c.anchors,
                          c.camera ? std::optional(shaking(n)) : std::nullopt);
    EXPECT_EQ(pyjson::dumps(v.at("jerk_limit")), c.limit_text) << c.what;
    EXPECT_EQ(v.at("anchors_found"), Value(static_cast<int64_t>(c.anchors.size()))) << c.what;
    EXPECT_EQ(v.at("camera_accel_p75"), c.camera ? Value(1.0) : Value()) << c.what;
  }
}

Value json_array(const std::vector<double>& v) {
  Value a = Value::array();
  for (double x : v) a.push_back(x);
  return a;
}

TEST_F(Frameless, FirstStageEqualsNumPy) {
  const int n = 48;
  // Quads that wander and shake, two without numbers, one off screen; motion with gaps.
  Value q = Value::object();
  landmarks::ObjectMotion motion(n - 3);
  for (int f = 0; f < n; ++f) {
    const double x = 100 + 3 * std::sin(0.7 * f) + 0.5 * f, y = 80 + 2 * std::cos(1.3 * f);
    std::ostringstream s;
    s.precision(17);
    if (f == 9 || f == 30)
      s << "[[NaN, 1], [2, 1], [2, 2], [1, 2]]";
    else if (f == 20)
      s << "[[900, 10], [940, 10], [940, 40], [900, 40]]";
    else
      s << "[[" << x << ", " << y << "], [" << x + 40 + 0.1 * f << ", " << y << "], [" << x + 41
        << ", " << y + 30 << "], [" << x - 1 << ", " << y + 30 + 0.05 * f << "]]";
    q.set(std::to_string(f), pyjson::loads(s.str()));
    if (f < n - 3 && f % 7 != 3) {
      landmarks::CornerMotion c;
      for (int k = 0; k < 4; ++k)
        c[k] = {0.5 + 0.4 * std::cos(0.9 * f + k), 0.3 * std::sin(1.1 * f - k)};
      motion[f] = c;
    }
  }
  const Measurements m = measure_run(dir.path(), q, std::nullopt, motion, std::pair(400.0, 300.0));
  EXPECT_FALSE(m.valid[9] || m.valid[20] || m.valid[30]);

  Value qa = Value::array(), valid = Value::array(), mot = Value::array();
  for (int f = 0; f < n; ++f) {
    Value quad = Value::array();
    for (const auto& p : m.qa[f]) quad.push_back(Value::array({p.x, p.y}));
    qa.push_back(quad);
    valid.push_back(static_cast<bool>(m.valid[f]));
  }
  for (const auto& e : motion) {
    if (!e) {
      mot.push_back(Value());
      continue;
    }
    Value c = Value::array();
    for (const auto& p : *e) c.push_back(Value::array({p.x, p.y}));
    mot.push_back(c);
  }
  const Value req =
      Value::object({{"qa", qa}, {"valid", valid}, {"t", json_array(m.t)}, {"motion", mot}});
  const Value want = pyjson::loads(
      lv::testing::run_python("import sys; exec(open(sys.argv[1]).read())", pyjson::dumps(req),
                              {std::string(LV_TEST_DIR) + "/testing/stage_one.py"}));
  EXPECT_EQ(Value(m.dt2), want.at("dt2"));
  EXPECT_EQ(pyjson::dumps(json_array(m.abs_jerk)), pyjson::dumps(want.at("abs_jerk")));
  EXPECT_EQ(pyjson::dumps(json_array(m.rel_jerk)), pyjson::dumps(want.at("rel_jerk")));
  EXPECT_EQ(pyjson::dumps(json_array(m.object_accel)), pyjson::dumps(want.at("object_accel")));
  EXPECT_EQ(pyjson::dumps(json_array(m.judged_jerk)), pyjson::dumps(want.at("judged_jerk")));
  EXPECT_EQ(pyjson::dumps(json_array(m.accel_window)), pyjson::dumps(want.at("accel_window")));
  ASSERT_TRUE(m.camera_accel_p75);
  EXPECT_EQ(Value(*m.camera_accel_p75), want.at("camera_accel_p75"));
}

TEST_F(Frameless, MeasurementEdges) {
  // One frame: dt2 1, nothing measured, the window 0.
  const Measurements one = measure_run(dir.path(), quads(1));
  EXPECT_EQ(one.dt2, 1.0);
  EXPECT_TRUE(std::isnan(one.judged_jerk[0]));
  EXPECT_EQ(one.accel_window, std::vector<double>{0.0});
  EXPECT_EQ(one.jerk_max, 0.0);
  EXPECT_FALSE(one.camera_accel_p75);
  // A centre exactly on the border drops the frame; so does a facing entry of 0.
  Value q = quads(4);
  q.set("1", pyjson::loads("[[-20, 100], [20, 100], [20, 140], [-20, 140]]"));
  testing::write_text(dir / names::facing_dir / names::facing_file, "[1, 1, 0]");
  const Measurements m =
      measure_run(dir.path(), q, std::nullopt, std::nullopt, std::pair(400.0, 300.0));
  EXPECT_EQ(m.valid, (std::vector<bool>{true, false, false, true}));
  // Malformed facing JSON is ignored.
  testing::write_text(dir / names::facing_dir / names::facing_file, "[1, 0");
  EXPECT_EQ(measure_run(dir.path(), quads(4)).valid, std::vector<bool>(4, true));
  // Exactly 20 acceleration samples give no p75 (22 frames), 21 give one.
  EXPECT_FALSE(measure_run(dir.path(), quads(22), std::nullopt, shaking(22)).camera_accel_p75);
  EXPECT_TRUE(measure_run(dir.path(), quads(23), std::nullopt, shaking(23)).camera_accel_p75);
  // Errors: a frame below n missing, an entry that is not four pairs, quads that are no mapping.
  EXPECT_THROW(measure_run(dir.path(), quads(3), 5), std::out_of_range);
  Value bad = quads(3);
  bad.set("1", pyjson::loads("[[1, 2], [3, 4]]"));
  EXPECT_THROW(measure_run(dir.path(), bad), std::invalid_argument);
  EXPECT_THROW(measure_run(dir.path(), Value::array()), std::invalid_argument);
}

}  // namespace
}  // namespace lv::stillgate
