/*
 * Tests measure() on synthetic run folders built by testing::make_run. Each test then edits the
 * quads, facing, run-info or case files, or the logo, and checks four things: which frames get
 * measured, how hint and seed frames join the sample, how the logo and case are read, and which
 * broken inputs end the call with an error. SetUp gives each test a fresh directory, make()
 * rewrites its "run" subfolder as often as a test needs, and TearDown deletes the whole directory.
 * Expected numbers follow from the synthetic run's fixed geometry, as the assertions show: 320 x
 * 240 frames, a 96 x 32 quad and a 240 x 160 object at (40, 40).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/testing/synthetic_run.hpp"
#include "support/fileio.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/zero_png.hpp"

namespace lv::spotaudit {
namespace {

class Measure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here; a test must call make() before measure() can find a run.
    root = lv::testing::fresh_test_dir("spotaudit_measure", false);
    run = root / "run";
  }
  void TearDown() override { fs::remove_all(root); }

  // Forces render off, so the run has no rendered clip, which is why out_L planes come out all
  // zero. Tests call it again between cases to rewrite the run from the given setup.
  void make(testing::RunSetup setup = {}) {
    setup.render = false;
    testing::make_run(run, setup);
    setup_ = setup;
  }
  // quads() and set_quads() round-trip the whole quads file, so a test can change, null or erase
  // single frame keys and write the result back.
  pyjson::Value quads() { return pyjson::load_file((run / names::QUADS_FILE).string()); }
  void set_quads(const pyjson::Value& q) {
    testing::write_text(run / names::QUADS_FILE, pyjson::dumps(q));
  }
  void write(const char* name, const std::string& text) { testing::write_text(run / name, text); }

  fs::path root, run;
  testing::RunSetup setup_;
};

// Builds an axis-aligned quad as four corners starting at the top-left and going clockwise. For
// example, quad_json(272, 100, 96, 32) gives (272,100), (368,100), (368,132), (272,132);
// std::to_string writes six decimals, which still parse as JSON numbers.
pyjson::Value quad_json(double x0, double y0, double w, double h) {
  return pyjson::loads("[[" + std::to_string(x0) + "," + std::to_string(y0) + "],[" +
                       std::to_string(x0 + w) + "," + std::to_string(y0) + "],[" +
                       std::to_string(x0 + w) + "," + std::to_string(y0 + h) + "],[" +
                       std::to_string(x0) + "," + std::to_string(y0 + h) + "]]");
}

TEST_F(Measure, VisibleFramesAndTheirMeasures) {
  make({.frames = 10});
  pyjson::Value q = quads();
  q.set("1", nullptr);
  // Points with three coordinates and a NaN corner are both not usable as quads, so frames 2 and 3
  // drop out of the visible set.
  q.set("2", pyjson::loads("[[1,2,3],[1,2,3],[1,2,3],[1,2,3]]"));
  q.set("3", pyjson::loads("[[NaN,0],[1,0],[1,1],[0,1]]"));
  // Centre x is 272 + 48 = 320, equal to W, so frame 6 does not count as visible.
  q.set("6", quad_json(320 - 48, 100, 96, 32));  // centre exactly on the right border
  q.set("7", pyjson::loads("[[100,100],[200,100],[200,140],[1281,140]]"));  // beyond 4 x 320
  q.erase("8");
  set_quads(q);
  // The facing values for frames 4 and 5 sit on either side of the cut: 0.04 drops frame 4 while
  // 0.05 keeps frame 5, as the expected frames 0, 5, 9 show.
  write(names::FACING_FILE, "[1, 1, 1, 1, 0.04, 0.05, 1, 1, 1, 1]");

  // Defaults: the logo comes from the run's parent, the hint is read from the run, and the sample
  // count is SAMPLE_FRAMES.
  const PlacementRecord r = measure(run);
  EXPECT_EQ(r.frames, (std::vector<int64_t>{0, 5, 9}));
  EXPECT_EQ(r.n, 10);
  EXPECT_EQ(r.n_visible, 3);
  EXPECT_EQ(r.W, 320);
  EXPECT_EQ(r.H, 240);
  EXPECT_EQ(r.qw, (std::vector<double>{96, 96, 96}));
  EXPECT_EQ(r.qh, (std::vector<double>{32, 32, 32}));
  // Object 240 x 160 at (40, 40), half grid: NumPy's p98 - p2 of x and y is 230 and 154.
  EXPECT_EQ(r.obj_w[0], 230.0);
  EXPECT_EQ(r.obj_h[0], 154.0);
  EXPECT_NEAR(r.obj_along[0], r.obj_w[0], 1e-6);
  EXPECT_NEAR(r.obj_across[0], r.obj_h[0], 1e-6);
  EXPECT_EQ(r.tilt, (std::vector<double>{0.0, 0.0, 0.0}));
  ASSERT_TRUE(r.tilt_seed);  // seed 3 -> nearest visible frame 5
  EXPECT_EQ(*r.tilt_seed, 0.0);

  // Logo: 160 x 48 visible box (aspect 10/3), letters 36 of its 48 opaque rows.
  EXPECT_DOUBLE_EQ(r.aspect, 160.0 / 48);
  EXPECT_DOUBLE_EQ(r.letter_frac, 36.0 / 48);
  // The canvas is rebuilt from the measured aspect to check sizes: alpha_r is at the logo size c.w
  // x c.h, while the planes span the whole canvas, width() x height().
  const Canvas c = logo_canvas(r.aspect);
  EXPECT_EQ(r.alpha_r.size(), cv::Size(c.w, c.h));
  EXPECT_GT(cv::countNonZero(r.letters_r), 0);
  ASSERT_EQ(r.src_L.size(), 3u);
  EXPECT_EQ(r.src_L[0].size(), cv::Size(c.width(), c.height()));
  // Under the logo lies the box colour.
  const cv::Mat box(1, 1, CV_8UC3, cv::Scalar(200, 205, 210));
  // (mx + w/2, my + h/2) is the centre of the logo inside the canvas. The source L* there must
  // equal the box colour's L* rounded to the nearest integer.
  EXPECT_EQ(r.src_L[0].at<uint8_t>(c.my + c.h / 2, c.mx + c.w / 2),
            std::nearbyint(to_lab(box).at<float>(0, 0)));
  EXPECT_EQ(r.mask[0].at<uint8_t>(c.my + c.h / 2, c.mx + c.w / 2), 1);
  EXPECT_EQ(cv::countNonZero(r.out_L[0]), 0);  // no rendered clip
  EXPECT_EQ(r.mode, "rigid");
  EXPECT_EQ(r.surface, "flat_edged");
  // No case file and no run-info hint, so the record keeps its defaults: hint frame -1 and an
  // all-zero box.
  EXPECT_EQ(r.hint_frame, -1);
  EXPECT_EQ(r.hint_box, (std::vector<double>{0, 0, 0, 0}));
}

TEST_F(Measure, SampleHintAndSeedFrames) {
  make({.frames = 25, .dx = 1.0, .meta_json = R"({"mode": "rigid"})"});
  // With 25 moving frames and the default sample count, ten frames spread from 0 to 24 are
  // measured. Without seed_local in the run info there is no seed tilt.
  EXPECT_EQ(measure(run).frames, (std::vector<int64_t>{0, 2, 5, 8, 10, 13, 16, 18, 21, 24}));
  EXPECT_FALSE(measure(run).tilt_seed);

  // One sample plus the hint frame and the seed frame (4 and 7 -> 7 is visible).
  write(names::RUN_INFO_FILE, R"({"mode": "rigid", "seed_local": 7})");
  // A sample of one gives frame 0; the given hint frame 4 and the seed frame 7 are then added to
  // it.
  const PlacementRecord r = measure(run, {}, HintArg::given({4, {0, 0, 100, 50}}), 1);
  EXPECT_EQ(r.frames, (std::vector<int64_t>{0, 4, 7}));
  EXPECT_EQ(r.hint_frame, 4);
  EXPECT_EQ(r.hint_box, (std::vector<double>{0, 0, 100, 50}));
  EXPECT_TRUE(r.tilt_seed);

  // Frames 11 and 13 visible only: a hint at 12 and a seed at 12 take the earlier one.
  pyjson::Value q = quads();
  // Every frame except 11 and 13 is nulled, so any requested frame must map to one of those two.
  for (int f = 0; f < 25; ++f) {
    if (f != 11 && f != 13) q.set(std::to_string(f), nullptr);
  }
  set_quads(q);
  write(names::RUN_INFO_FILE, R"({"mode": "rigid", "seed_local": 12})");
  // A sample count of zero leaves only the hint and seed frames, and both resolve to 11.
  EXPECT_EQ(measure(run, {}, HintArg::given({12, {0, 0, 1, 1}}), 0).frames,
            (std::vector<int64_t>{11}));
  // A negative sample count is refused outright with invalid_argument.
  EXPECT_THROW(measure(run, {}, HintArg::none(), -1), std::invalid_argument);

  // The seed frame's mask is missing: the frame is left out and there is no seed tilt.
  fs::remove(run / names::masks_dir / names::frame(11, "png"));
  // With no hint, frames come only from the default sample and the seed frame; since frame 11 now
  // lacks its mask, only 13 is left.
  const PlacementRecord gone = measure(run, {}, HintArg::none());
  EXPECT_EQ(gone.frames, (std::vector<int64_t>{13}));
  EXPECT_FALSE(gone.tilt_seed);
}

// The case file supplies the hint box and its frame ("seed": 2). The plain opaque 60 x 30 logo
// gives aspect 2, no letters (letter_frac -1) and an empty letters mask the size of alpha_r.
TEST_F(Measure, CaseHintAndPlainLogo) {
  make({.frames = 3,
        .case_json = R"({"hint": {"used": true, "box_px": [10, 20, 110, 70], "seed": 2}})"});
  cv::imwrite((root / "plain.png").string(), cv::Mat(30, 60, CV_8UC3, cv::Scalar(9, 9, 9)));
  const PlacementRecord r = measure(run, root / "plain.png");
  EXPECT_EQ(r.surface, "generic");
  EXPECT_EQ(r.hint_frame, 2);
  EXPECT_EQ(r.hint_box, (std::vector<double>{10, 20, 110, 70}));
  EXPECT_EQ(r.letter_frac, -1.0);
  EXPECT_EQ(r.aspect, 2.0);
  EXPECT_EQ(cv::countNonZero(r.letters_r), 0);
  EXPECT_EQ(r.letters_r.size(), r.alpha_r.size());

  fs::remove(run / names::CASE_FILE);
  // With the case file gone, the automatic hint finds nothing and hint_frame falls back to -1.
  EXPECT_EQ(measure(run).hint_frame, -1);
}

// The case's "surface" is recorded as Python's text of any true value.
TEST_F(Measure, SurfaceIsTheTextOfAnyTrueValue) {
  // Each pair is a JSON value and the text it must produce; false values such as 0 and "" leave
  // the default "generic".
  const std::pair<const char*, const char*> cases[] = {
      {R"("flat_edged")", "flat_edged"},
      {"3", "3"},
      {"2.5", "2.5"},
      {"true", "True"},
      {R"([1, "a"])", "[1, 'a']"},
      {R"({"k": 1.0})", "{'k': 1.0}"},
      {"0", "generic"},
      {R"("")", "generic"},
  };
  for (const auto& [value, want] : cases) {
    make({.frames = 2, .case_json = std::string(R"({"surface": )") + value + "}"});
    EXPECT_EQ(measure(run).surface, want) << value;
  }
}

// Outside input that would make the audit allocate by its word is refused.
TEST_F(Measure, OversizedLogosAndFrameKeysPastTheClipAreRefused) {
  struct Case {
    const char* what;
    cv::Mat logo;
    const char* message;
  };
  // The side limit is 4096 pixels; a 1 x 40 logo passes that limit yet is refused because the
  // canvas it needs is too large.
  const Case cases[] = {
      {"1 x 5000", cv::Mat(5000, 1, CV_8UC3, cv::Scalar::all(40)), "more than 4096 on a side"},
      {"5000 x 1", cv::Mat(1, 5000, CV_8UC3, cv::Scalar::all(40)), "more than 4096 on a side"},
      {"1 x 40: its canvas", cv::Mat(40, 1, CV_8UC3, cv::Scalar::all(40)), "needs a canvas"},
  };
  for (const Case& c : cases) {
    make({.frames = 2});
    cv::imwrite((root / "logo.png").string(), c.logo);
    try {
      measure(run, root / "logo.png");
      ADD_FAILURE() << c.what << ": measured";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A picture of 30000 x 30000 (3.5 MB of PNG) is refused by its header.
  make({.frames = 2});
  // Only the header claims 30000 x 30000; the refusal must come from reading the size, not from
  // decoding the pixels.
  lv::testing::write_zero_png((root / "huge.png").string(), 30000, 30000);
  try {
    measure(run, root / "huge.png");
    ADD_FAILURE() << "a 30000 x 30000 logo was measured";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is 30000 x 30000 pixels, more than 4096 on a side"),
              std::string::npos)
        << e.what();
  }
  make({.frames = 3});
  pyjson::Value q = quads();
  // Copies frame 0's quad under a key far past the clip's three frames, which measure() must
  // reject instead of sizing anything by that number.
  q.set("2000000000", q.at("0"));
  set_quads(q);
  try {
    measure(run);
    ADD_FAILURE() << "a key past the clip was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("frame key 2000000000 is past the clip's 3 frames"),
              std::string::npos)
        << e.what();
  }
  // A FIFO in place of the logo or of frame 0 is an unreadable picture, not a wait.
  make({.frames = 2});
  ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
  ::alarm(20);
  EXPECT_THROW(measure(run, root / "fifo.png"), std::runtime_error);
  fs::remove(run / names::frames_dir / names::frame(0));
  ASSERT_EQ(::mkfifo((run / names::frames_dir / names::frame(0)).c_str(), 0600), 0);
  EXPECT_THROW(measure(run), std::runtime_error);
  fs::remove(run / names::frames_dir / names::frame(0));  // the next run writes a picture there
  ::alarm(0);
  // A key past the pictures counted is kept while its own picture exists.
  make({.frames = 3});
  fs::remove(run / names::frames_dir / names::frame(1));
  // n stays 3 even though frame 1's picture is gone, because frame key 2 still has its own
  // picture.
  EXPECT_EQ(measure(run).n, 3);
}

TEST_F(Measure, NeverInView) {
  make({.frames = 3});
  // Only null quads: the run is still read, so n is 3, but no frame is measured.
  set_quads(pyjson::loads(R"({"0": null, "2": null})"));
  const PlacementRecord r = measure(run);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.n, 3);
  EXPECT_EQ(r.n_visible, 0);
  EXPECT_FALSE(r.tilt_seed);
  // judge() accepts the empty record and reports its reason in the stats note.
  EXPECT_EQ(judge(r).stats.at("note").as_string(), "logo never in view");
}

TEST_F(Measure, UnreadableRunsFail) {
  make({.frames = 2});
  fs::remove(run.parent_path() / names::LOGO_FILE);
  EXPECT_THROW(measure(run), std::runtime_error);
  make({.frames = 2});
  // An empty quads object is a runtime_error, while a key that is not a frame number ("x") is an
  // invalid_argument.
  set_quads(pyjson::Value::object());
  EXPECT_THROW(measure(run), std::runtime_error);
  set_quads(pyjson::loads(R"({"x": null})"));
  EXPECT_THROW(measure(run), std::invalid_argument);
  make({.frames = 2});
  fs::remove(run / names::frames_dir / names::frame(0));
  // A missing frame 0 picture fails the call, unlike a missing picture for a later key.
  EXPECT_THROW(measure(run), std::runtime_error);
  fs::remove(run / names::QUADS_FILE);
  EXPECT_THROW(measure(run), std::runtime_error);
}

}  // namespace
}  // namespace lv::spotaudit
