// The object measures against a NumPy / OpenCV-Python reference on the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/edge_lines.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"
#include "support/numeric.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;
using testing::ObjectScene;

// The largest allowed gap between a measure and the Python reference's value.
constexpr double kTol = 1e-4;

// A null reference value demands NaN; any other value must lie within kTol.
void expect_close(double got, const pyjson::Value& want, const std::string& what) {
  if (want.is_null()) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  } else {
    EXPECT_NEAR(got, want.as_double(), kTol) << what;
  }
}

// Sizes are matched first so that want.at(f) is in range. A frame with no motion must be null in
// the reference; a measured frame compares x and y of its four corners.
void expect_motion(const ObjectMotion& got, const pyjson::Value& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t f = 0; f < got.size(); ++f) {
    ASSERT_EQ(got[f].has_value(), !want.at(f).is_null()) << "frame " << f;
    if (!got[f]) continue;
    for (size_t c = 0; c < 4; ++c) {
      expect_close((*got[f])[c].x, want.at(f).at(c).at(size_t{0}), "dx " + std::to_string(f));
      expect_close((*got[f])[c].y, want.at(f).at(c).at(size_t{1}), "dy " + std::to_string(f));
    }
  }
}

TEST(LinesOracle, ObjectMotionOnRealFootage) {
  const std::string avi = "/usr/share/doc/opencv-doc/examples/data/tree.avi";
  // The clip comes from the opencv-doc package's examples.
  ASSERT_TRUE(fs::exists(avi)) << "opencv-doc is missing";
  lv::testing::TempDir dir("landmarks_tree");
  fs::create_directories(dir / names::frames_dir);
  // ffmpeg writes the clip's first 60 frames as high-quality JPEGs, numbered from 0, into the
  // frames folder.
  const auto r =
      process::run({"ffmpeg", "-v", "error", "-i", avi, "-frames:v", "60", "-start_number", "0",
                    "-q:v", "2", (dir / names::frames_dir / "%05d.jpg").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // n matches the 60 frames that ffmpeg extracts.
  const int n = 60;
  pyjson::Value quads = pyjson::Value::object();
  // Every frame gets the same rectangle Quad, keyed by the frame number as text.
  for (int f = 0; f < n; ++f)
    quads.set(std::to_string(f), testing::quad_json(picture::rect_quad(110.0, 80.0, 100.0, 80.0)));
  const std::string run = dir.path().string();
  // Requests go as one list of (kind, run, ...) arrays, and the answers come back in the same
  // order.
  const auto want = testing::lines_oracle(
      pyjson::Value::array({pyjson::Value::array({"motion", run, quads, n})}));
  ASSERT_EQ(want.size(), 1u);
  const auto got = object_motion(run, quads, n);
  expect_motion(got, want.at(size_t{0}));
  // At least 50 of the 60 frames must have a value.
  EXPECT_GE(std::count_if(got.begin(), got.end(), [](const auto& e) { return e; }), 50)
      << "a textured clip is measured in most frames";
}

TEST(LinesOracle, MotionSeamsAndBandsOnTheScene) {
  lv::testing::TempDir dir("landmarks_scene_oracle");
  ObjectScene scene;
  // Frame f's slide is 0.7 f.
  scene.slide = [](int f) { return 0.7 * f; };
  const int n = 8;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  const pyjson::Value quads = scene.quads(n);
  // 301 u samples from 0.2 to 0.6, sent to both sides as the same numbers.
  const auto us = numeric::linspace(0.2, 0.6, 301);
  pyjson::Array us_json(us.begin(), us.end());
  pyjson::Value requests = pyjson::Value::array({pyjson::Value::array({"motion", run, quads, n}),
                                                 pyjson::Value::array({"detect", run, quads, n})});
  // Frame 5's Quad partly off the picture and off the object.
  picture::QuadD off = scene.quad(5);
  for (auto& p : off) p.x -= 200;
  const picture::QuadD bands[] = {scene.quad(2), off};
  for (const auto& q : bands)
    requests.push_back(pyjson::Value::array({"band", run, 5, testing::quad_json(q), us_json}));
  // Answers come in request order: motion, detect, then the two bands at 2 and 3.
  const auto want = testing::lines_oracle(requests);
  ASSERT_EQ(want.size(), 4u);
  expect_motion(object_motion(run, quads, n), want.at(size_t{0}));
  const auto found = detect_seams(run, quads, n);
  // Seam detection may give none, and must do so exactly when the reference is null.
  ASSERT_EQ(found.has_value(), !want.at(size_t{1}).is_null());
  if (found) {
    EXPECT_NEAR(*found, want.at(size_t{1}).as_double(), kTol);
  }
  for (size_t b = 0; b < 2; ++b) {
    // Both bands read frame 5's seam response; the first places frame 2's Quad on it.
    const auto prof = band_profile(bands[b], *seam_response(run, 5), us);
    ASSERT_EQ(prof.size(), want.at(2 + b).size());
    for (size_t i = 0; i < prof.size(); ++i)
      expect_close(prof[i], want.at(2 + b).at(i),
                   "band " + std::to_string(b) + " u " + std::to_string(i));
  }
}

TEST(LinesOracle, StripsAndEdgeLinesOnTheScene) {
  lv::testing::TempDir dir("landmarks_edges_oracle");
  const ObjectScene scene;
  const int n = 4;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  const pyjson::Value quads = scene.quads(n);
  // A profile across the decal, one along v reaching above the picture, one
  // on a Quad partly off the picture's left side.
  picture::QuadD off = scene.quad(2);
  for (auto& p : off) p.x -= 170;
  struct Case {
    picture::QuadD q;
    const char* axis;
    double fixed, from, to;
  };
  const Case cases[] = {{scene.quad(2), "u", 0.5, -0.08, 1.08},
                        {scene.quad(2), "v", 0.4, -1.0, 1.6},
                        {off, "u", 0.25, -0.08, 1.08}};
  pyjson::Value requests = pyjson::Value::array();
  std::vector<std::vector<double>> ts;
  for (const Case& c : cases) {
    // 900 samples per case, kept so that the strip and the reference use the same t values.
    ts.push_back(numeric::linspace(c.from, c.to, 900));
    requests.push_back(
        pyjson::Value::array({"strip", run, 2, testing::quad_json(c.q), c.axis, c.fixed,
                              pyjson::Array(ts.back().begin(), ts.back().end())}));
  }
  // Edge lines for reference frames 1 and 3, answered at indices 3 and 4.
  for (int ref : {1, 3}) requests.push_back(pyjson::Value::array({"edges", run, quads, ref}));
  const auto want = testing::lines_oracle(requests);
  ASSERT_EQ(want.size(), 5u);

  // Frame 2's gradients are computed once and shared by the three strips.
  const Gradients grad = frame_gradients(run, 2);
  for (size_t i = 0; i < 3; ++i) {
    const Strip st = rectified_strip(grad, cases[i].q, cases[i].axis, cases[i].fixed, ts[i]);
    const auto& w = want.at(i);
    // Each sample's value s and its point p are compared one by one.
    ASSERT_EQ(st.s.size(), w.at(size_t{0}).size());
    size_t zero = 0;
    for (size_t k = 0; k < st.s.size(); ++k) {
      const std::string what = "case " + std::to_string(i) + " sample " + std::to_string(k);
      EXPECT_NEAR(st.s[k], w.at(size_t{0}).at(k).as_double(), kTol) << what;
      EXPECT_NEAR(st.p[k].x, w.at(size_t{1}).at(k).at(size_t{0}).as_double(), kTol) << what;
      EXPECT_NEAR(st.p[k].y, w.at(size_t{1}).at(k).at(size_t{1}).as_double(), kTol) << what;
      // Counts samples that are exactly 0, which the check below expects in the cases reaching off
      // the picture.
      zero += st.s[k] == 0.0f;
    }
    if (i > 0) {
      EXPECT_GT(zero, 0u) << "case " << i << " reaches off the picture";
    }
  }
  for (size_t r = 0; r < 2; ++r) {
    // r 0 uses reference frame 1 and r 1 uses frame 3, matching the request order.
    const auto got = find_edge_line(run, quads, r == 0 ? 1 : 3);
    const auto& w = want.at(3 + r);
    ASSERT_EQ(got.size(), w.size()) << "reference " << r;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].axis, w.at(i).at(size_t{0}).as_string());
      // fixed is compared exactly, with no tolerance, unlike t.
      EXPECT_EQ(got[i].fixed, w.at(i).at(size_t{1}).as_double());
      EXPECT_NEAR(got[i].t, w.at(i).at(size_t{2}).as_double(), kTol);
    }
    EXPECT_FALSE(got.empty()) << "the scene's edge and seam cross the u profiles";
  }
}

}  // namespace
}  // namespace lv::landmarks
