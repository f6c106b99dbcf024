// The motion judge end to end on synthetic runs of a rigid textured face.
#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"

#include <gtest/gtest.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/run_files.hpp"
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::stillgate {
namespace {

using pyjson::Value;
using testing::judge_scene;

// Every case builds Quads for all 60 frames and passes no n, so the judge takes n from the Quads
// themselves.
constexpr int kFrames = 60;

// Verdict lists such as "fails" and "advisory" are JSON arrays of key texts; this builds one to
// compare against.
Value texts(std::initializer_list<const char*> keys) {
  Value a = Value::array();
  for (const char* k : keys) a.push_back(k);
  return a;
}

// Keys come out in the object's own order, which the first case compares against the verdict's
// fixed key order.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// One set of frames and masks; each case judges it through its own run folder
// (links to the frames and masks beside its own side files).
class JudgeRuns : public ::testing::Test {
 protected:
  // The scene's frames and masks are written once for the whole suite; run() links each case's
  // folder to them.
  static void SetUpTestSuite() {
    dir_ = new lv::testing::TempDir("stillgate_judge");
    testing::write_scene_run(dir_->path() / "base", kFrames);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Side files that a case writes or the judge caches stay in that case's own folder, while the
  // images are shared through links.
  static fs::path run(const std::string& name) {
    const fs::path r = dir_->path() / name;
    // A second call with the same name returns the existing folder, so earlier caches and side
    // files stay in it; making the links again would fail.
    if (!fs::exists(r)) {
      fs::create_directories(r);
      for (const char* d : {names::frames_dir, names::masks_dir})
        fs::create_directory_symlink(dir_->path() / "base" / d, r / d);
    }
    return r;
  }
  static lv::testing::TempDir* dir_;
};
lv::testing::TempDir* JudgeRuns::dir_ = nullptr;

TEST_F(JudgeRuns, RigidDecalPassesAndAJoltFailsTheJerk) {
  const fs::path r = run("rigid");
  const Value quads = judge_scene().quads(kFrames);
  // The empty seam list stops the seam lookup, so "seams" is 0 and no "note" appears, because the
  // textured face yields anchors.
  const Value v = judge_run(r, quads, std::nullopt, std::vector<double>{});
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                            "jerk",        "height_range",  "height_wobble",  "anchors",
                            "along_range", "along_drift",   "seams",          "hold_unsupported",
                            "seam_range",  "jerk_limit",    "jerk_abs",       "camera_accel_p75",
                            "vehicle",     "anchors_found", "jerk_ratio",     "jerk_frames",
                            "fails",       "advisory",      "advisory_fails", "pass"}));
  EXPECT_EQ(v.at("pass"), Value(true)) << pyjson::dumps(v);
  EXPECT_LT(v.at("jerk").as_double(), 0.2);
  EXPECT_LT(v.at("jerk_ratio").as_double(), 0.2);
  EXPECT_EQ(v.at("jerk_limit"), Value(2.0));
  EXPECT_EQ(v.at("vehicle"), Value(true));
  EXPECT_GT(v.at("anchors").as_int(), 0) << "the textured face gives height anchors";
  EXPECT_EQ(v.at("seams"), Value(0));
  // In a run that is not a wrap run, the unsupported-stretch hold is only advisory; compare the
  // wrap case below.
  EXPECT_EQ(v.at("advisory"), texts({"hold_unsupported"}));
  // The object motion and the features were cached in the run folder.
  EXPECT_TRUE(fs::exists(r / names::features_file));
  // The motion cache's file name is keyed on these Quads and the frame count.
  EXPECT_TRUE(fs::exists(r / names::cache_name(motion_cache_key(quads, kFrames))));

  // The decal jumps 3 px right at frame 40 and back: the object does not.
  Value jolted = quads;
  // Only frame 40 moves, so the decal jumps out and back while the object's motion, measured from
  // the unchanged frames, stays smooth.
  picture::QuadD q = judge_scene().quad(40);
  for (auto& p : q) p.x += 3.0;
  jolted.set("40", landmarks::testing::quad_json(q));
  const Value j = judge_run(r, jolted, std::nullopt, std::vector<double>{});
  EXPECT_EQ(j.at("fails"), texts({"jerk"})) << pyjson::dumps(j);
  EXPECT_EQ(j.at("pass"), Value(false));
  // A 3 px bump gives a second difference of about 6 px at frame 40, about three times a limit of
  // 2.0.
  EXPECT_GT(j.at("jerk_ratio").as_double(), 2.5);
  EXPECT_EQ(j.at("jerk_frames").at(0), Value(40));
}

TEST_F(JudgeRuns, ARunThatShowsNoVehicleIgnoresAnchorsSeamsAndOffsets) {
  const fs::path r = run("sofa");
  // The case file names a non-vehicle object, and the verdict then reports "vehicle" false.
  testing::write_text(r / names::case_file, R"({"case": {"object": "Sofa"}})");
  // An offsets archive that cannot be read: a vehicle run is refused over it.
  testing::write_text(r / names::offsets_file, "not an archive");
  // This folder has no case file, so the same unreadable archive is read and the call throws
  // before any verdict.
  const fs::path car = run("car_bad_offsets");
  testing::write_text(car / names::offsets_file, "not an archive");
  EXPECT_ANY_THROW(judge_run(car, judge_scene().quads(kFrames), std::nullopt, std::vector<double>{},
                             std::vector<landmarks::LandmarkEntry>{}));
  const Value quads = judge_scene().quads(kFrames);
  // An anchor, a seam and a seam track are all given, yet the non-vehicle verdict counts none of
  // them.
  landmarks::LandmarkEntry anchor{"v", 0, {}};
  for (int f = 0; f < kFrames; ++f) anchor.pos.emplace_back(f, cv::Point2d(200, 150 + f));
  const Value v = judge_run(r, quads, std::nullopt, std::vector<double>{0.4},
                            std::vector<landmarks::LandmarkEntry>{anchor},
                            std::vector<std::vector<double>>{std::vector<double>(kFrames, 1.0)});
  EXPECT_EQ(v.at("vehicle"), Value(false));
  EXPECT_EQ(v.at("anchors"), Value(0));
  EXPECT_EQ(v.at("anchors_found"), Value(0));
  EXPECT_EQ(v.at("seams"), Value(0));
  EXPECT_EQ(v.at("height_range"), Value(0.0));
  EXPECT_TRUE(v.at("along_range").is_null());
  EXPECT_TRUE(v.at("hold_unsupported").is_null());
  EXPECT_EQ(v.at("note"), Value(NO_ANCHORS_NOTE));
  // "note" sits second to last, just before "pass".
  EXPECT_EQ(keys_of(v).end()[-2], "note");
  EXPECT_EQ(v.at("pass"), Value(true));
  EXPECT_FALSE(fs::exists(r / names::features_file)) << "no anchors are searched";
}

TEST_F(JudgeRuns, WrapCutBecomesATrackedSeam) {
  const fs::path r = run("wrap");
  // The wrap archive alone makes this a wrap run; no wrap flag, seams or anchors are passed, so
  // all of them are found.
  testing::write_cut_archive(r / names::wrap_file, 20, 100, {50});
  const Value quads = judge_scene().quads(kFrames);
  const Value v = judge_run(r, quads);
  EXPECT_EQ(v.at("seams"), Value(1)) << pyjson::dumps(v);
  EXPECT_TRUE(v.at("along_range").is_number());
  EXPECT_EQ(v.at("seam_range"), v.at("along_range"));
  // The seam is painted on the rigid face: it does not drift.
  EXPECT_LT(v.at("along_drift").as_double(), 1.0);
  // In a wrap run the hold is a hard check, so nothing is left advice-only.
  EXPECT_EQ(v.at("advisory"), Value::array()) << "a wrap run has no advice-only checks";
  // A given empty seam list is used as it is.
  EXPECT_EQ(judge_run(r, quads, std::nullopt, std::vector<double>{}).at("seams"), Value(0));
}

TEST_F(JudgeRuns, HoldOverItsLimitAdvisesInAPlainRunAndFailsAWrapRun) {
  const fs::path r = run("hold");
  const auto scene = judge_scene();
  std::vector<EndPair> off;
  for (int f = 0; f < kFrames; ++f) {
    const auto q = scene.quad(f);
    // The span's second end swings 40 px every other frame: far beyond any landmark's support.
    off.push_back({(q[0] + q[1]) / 2, (q[3] + q[2]) / 2 + cv::Point2d(0, 40.0 * (f % 2))});
  }
  // The offsets are written into the run folder because judge_run reads them there when none are
  // passed.
  testing::write_offsets(r, off);
  const Value quads = scene.quads(kFrames);
  // Over its limit, the hold lands only in "advisory_fails", and the run still passes.
  const Value plain = judge_run(r, quads, std::nullopt, std::vector<double>{});
  ASSERT_TRUE(plain.at("hold_unsupported").is_number()) << pyjson::dumps(plain);
  EXPECT_GT(plain.at("hold_unsupported").as_double(), 3.0);
  EXPECT_EQ(plain.at("advisory_fails"), texts({"hold_unsupported"}));
  EXPECT_EQ(plain.at("fails"), Value::array());
  EXPECT_EQ(plain.at("pass"), Value(true));

  // The same offsets, with wrap passed as true in the last positional place, turn the hold into a
  // failure.
  const Value wrapped =
      judge_run(r, quads, std::nullopt, std::vector<double>{}, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(wrapped.at("fails"), texts({"hold_unsupported"}));
  EXPECT_EQ(wrapped.at("advisory_fails"), Value::array());
  EXPECT_EQ(wrapped.at("pass"), Value(false));
}

}  // namespace
}  // namespace lv::stillgate
