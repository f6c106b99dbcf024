// The shirt tracker on synthetic person sequences with known motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "engine/proto/live/shirt_tracker.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace lv::live {
namespace {

// Reaches the tracker's internal state for the checks below.
TrackerState& st(ShirtTracker& t) {
  return t.state_for_tests();
}

using fixtures::PersonScene;
using fixtures::SceneOptions;

constexpr double kAspect = 0.6;

// Default settings, apart from the fabric step variant.
Settings knobs(const std::string& step) {
  Settings s;
  s.step = step;
  return s;
}

// Node errors in pixels. The placing frame itself is not compared, so frames counts only the
// frames after it.
struct Errors {
  double mean = 0, max = 0;
  int frames = 0;
};

// Runs `n` frames; from the first placed frame p on, compares each mesh with
// the placed mesh carried by the scene's motion from frame p.
Errors follow_error(const PersonScene& scene, ShirtTracker& t, int n,
                    std::vector<std::string>* kinds = nullptr,
                    const std::function<void(int, const PrintMesh&)>& seen = {}) {
  // p stays empty until the first mesh. A missing mesh before it is allowed; any missing mesh
  // after it fails the test.
  std::optional<int> p;
  cv::Matx33d Hp_inv;
  PrintMesh placed{};
  Errors e;
  double sum = 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const auto f = scene.frame(i);
    const auto m = t.step(f.gray, f.cloth, nullptr, f.axes(), f.ear(), f.neckline);
    if (!m) {
      EXPECT_FALSE(p) << "lost the print at frame " << i << ": " << st(t).reason.value_or("-");
      continue;
    }
    if (seen) seen(i, *m);
    if (!p) {
      p = i;
      placed = *m;
      Hp_inv = f.H.inv();
      continue;
    }
    // rel carries a point from frame p to frame i: the inverse of frame p's homography, then frame
    // i's, then a perspective division.
    const cv::Matx33d rel = f.H * Hp_inv;
    for (int k = 0; k < MESH_NODES; ++k) {
      const cv::Vec3d v = rel * cv::Vec3d(placed[k].x, placed[k].y, 1);
      const double err = std::hypot((*m)[k].x - v[0] / v[2], (*m)[k].y - v[1] / v[2]);
      sum += err;
      ++count;
      e.max = std::max(e.max, err);
    }
    ++e.frames;
    // One kind is recorded per compared frame, so a caller can count fabric steps against pose
    // steps.
    if (kinds) kinds->push_back(t.log.back().kind);
  }
  // NaN makes every EXPECT_LE on the mean fail when nothing was compared.
  e.mean = count ? sum / count : NAN;
  return e;
}

SceneOptions moving() {
  SceneOptions o;
  o.seed = 7;
  // A sway of 18 pixels, a 10 % approach and a slight tilt, out and back.
  o.motion =
      fixtures::combine({fixtures::scaling(1.1, 50), fixtures::perspective(0.8e-4, 0.5e-4, 50),
                         fixtures::translation({16, -8}, 50)});
  return o;
}

// Out of 100 frames, at least 95 must be compared after placement, and all but two of those must
// be moved by the fabric.
TEST(ShirtTrackerSequence, FollowsKnownMotionInBothFabricVariants) {
  const PersonScene scene(moving());
  for (const std::string step : {"affine", "persist"}) {
    SCOPED_TRACE(step);
    ShirtTracker t(kAspect, knobs(step));
    std::vector<std::string> kinds;
    const Errors e = follow_error(scene, t, 100, &kinds);
    EXPECT_GE(e.frames, 95);
    EXPECT_LE(e.mean, 1.0);
    EXPECT_LE(e.max, 2.0);
    const auto fabric = std::count(kinds.begin(), kinds.end(), "fabric");
    EXPECT_GE(fabric, e.frames - 2) << "the fabric, not the shoulders, should move the mesh";
    // resets and recentred are optionals that are set only when those events happen, so
    // EXPECT_FALSE means none happened.
    EXPECT_FALSE(st(t).stats.resets);
    EXPECT_FALSE(st(t).stats.recentred);
    std::printf("%s: mean %.3f max %.3f over %d frames\n", step.c_str(), e.mean, e.max, e.frames);
  }
}

TEST(ShirtTrackerSequence, TexturelessShirtFollowsTheShoulders) {
  SceneOptions o = moving();
  o.textured = false;
  const PersonScene scene(o);
  for (const std::string step : {"affine", "persist"}) {
    SCOPED_TRACE(step);
    ShirtTracker t(kAspect, knobs(step));
    std::vector<std::string> kinds;
    const Errors e = follow_error(scene, t, 60, &kinds);
    ASSERT_GE(e.frames, 55);
    // Without texture no corners are found, so every compared frame must be a pose step and the
    // fabric count stays at 0.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pose"), e.frames);
    EXPECT_EQ(st(t).stats.fabric_steps, 0);
    EXPECT_EQ(st(t).stats.pose_steps, e.frames);
    // The shoulders lag a little behind (their smoothing), the print with them.
    EXPECT_LE(e.mean, 3.0);
    std::printf("%s textureless: mean %.3f max %.3f\n", step.c_str(), e.mean, e.max);
  }
}

TEST(ShirtTrackerSequence, KeepsTheTrackUnderAFortyPercentOccluder) {
  SceneOptions o = moving();
  o.occluder = true;
  // Between two recentring checks (the 30th and 60th tracked step): a check
  // during the occlusion would move the print off the arm, as it should.
  o.occluder_from = 36;
  o.occluder_to = 60;
  const PersonScene scene(o);
  for (const std::string step : {"affine", "persist"}) {
    SCOPED_TRACE(step);
    ShirtTracker t(kAspect, knobs(step));
    double covered = 1;
    const Errors e = follow_error(scene, t, 90, nullptr, [&](int i, const PrintMesh& m) {
      if (const auto occ = scene.occluder(i)) {
        // covered is the smallest share of the top edge, from node 0 to node MESH_CELLS, that lies
        // left of the occluder's right edge. An edge from 100 to 200 with a right edge at 140
        // gives 0.4.
        const double x0 = m[0].x, x1 = m[MESH_CELLS].x;
        covered = std::min(covered, std::clamp((occ->x + occ->width - x0) / (x1 - x0), 0.0, 1.0));
      }
    });
    EXPECT_GE(covered, 0.38) << "the arm hides 40 % of the print";
    EXPECT_GE(e.frames, 85);
    EXPECT_LE(e.mean, 1.0);
    EXPECT_LE(e.max, 2.5);
    EXPECT_FALSE(st(t).stats.resets);
    EXPECT_FALSE(st(t).stats.recentred);
    std::printf("%s occluded %.2f: mean %.3f max %.3f\n", step.c_str(), covered, e.mean, e.max);
  }
}

// Two trackers fed the same frames must agree byte for byte on every mesh, and exactly on each log
// entry.
TEST(ShirtTrackerSequence, SameInputSameOutput) {
  const PersonScene scene(moving());
  std::vector<fixtures::SceneFrame> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(scene.frame(i));
  for (const std::string step : {"affine", "persist"}) {
    ShirtTracker a(kAspect, knobs(step)), b(kAspect, knobs(step));
    for (const auto& f : frames) {
      const auto ma = a.step(f.gray, f.cloth, nullptr, f.axes(), f.ear(), f.neckline);
      const auto mb = b.step(f.gray, f.cloth, nullptr, f.axes(), f.ear(), f.neckline);
      ASSERT_EQ(ma.has_value(), mb.has_value());
      if (ma) {
        EXPECT_EQ(0, std::memcmp(ma->data(), mb->data(), sizeof(PrintMesh)));
      }
    }
    ASSERT_EQ(a.log.size(), b.log.size());
    for (size_t i = 0; i < a.log.size(); ++i) {
      EXPECT_EQ(a.log[i].kind, b.log[i].kind);
      EXPECT_EQ(a.log[i].step_scale, b.log[i].step_scale);
    }
    EXPECT_EQ(st(a).stats.pts, st(b).stats.pts);
    EXPECT_EQ(st(a).track_pts.size(), st(b).track_pts.size());
  }
}

// Turns away and back, then an arm over the chest, over 300 frames.
TEST(ShirtTrackerSequence, ThreeHundredFramesWithATurnAndAnOccluder) {
  // The person turns 65 degrees between frames 60 and 120. An arm then covers the chest from frame
  // 180 to 230, with pose jitter throughout.
  SceneOptions o;
  o.seed = 3;
  o.motion = fixtures::combine({fixtures::scaling(1.08, 75), fixtures::translation({14, -6}, 60)});
  o.turn = true;
  o.turn_from = 60;
  o.turn_to = 120;
  o.turn_deg = 65;
  o.occluder = true;
  o.occluder_from = 180;
  o.occluder_to = 230;
  o.pose_jitter = 0.3;
  const PersonScene scene(o);
  ShirtTracker t(kAspect);
  // The log is trimmed only past twice this limit, so none of the 300 frames is dropped.
  t.history_limit = 3000;
  std::optional<int> placed_at;
  PrintMesh placed{};
  cv::Matx33d placed_inv;
  double min_vis = 1;
  for (int i = 0; i < 300; ++i) {
    const auto f = scene.frame(i);
    // back is forced to false each frame, so the turn is seen only through the ear and neckline
    // readings.
    st(t).back = false;
    const auto m = t.step(f.gray, f.cloth, nullptr, f.axes(), f.ear(), f.neckline);
    if (m && !placed_at) {
      placed_at = i;
      placed = *m;
      placed_inv = f.H.inv();
    }
    if (placed_at) {
      ASSERT_TRUE(m) << "lost at frame " << i << ": " << st(t).reason.value_or("-");
    }
    // At some point while the person is turned away, the print must fade to 0.05 or less.
    if (i >= 80 && i < 100) min_vis = std::min(min_vis, st(t).vis);
    // For the last 25 frames, the mean node error against the first placement, carried by the
    // motion, must stay within 4 pixels, and the print must be fully visible.
    if (i >= 275) {
      // Back where the first placement put it, carried by the body's motion.
      const cv::Matx33d rel = f.H * placed_inv;
      double err = 0;
      for (int k = 0; k < MESH_NODES; ++k) {
        const cv::Vec3d v = rel * cv::Vec3d(placed[k].x, placed[k].y, 1);
        err += std::hypot((*m)[k].x - v[0] / v[2], (*m)[k].y - v[1] / v[2]) / MESH_NODES;
      }
      EXPECT_LE(err, 4.0) << "frame " << i;
      EXPECT_GE(st(t).vis, 0.99) << "frame " << i;
    }
  }
  ASSERT_TRUE(placed_at);
  // Placement must happen within the first six frames.
  EXPECT_LE(*placed_at, 5);
  EXPECT_LE(min_vis, 0.05) << "the print fades while the person is turned away";
  EXPECT_FALSE(st(t).stats.resets);
  // Once after the turn, and around the arm: away and back.
  EXPECT_GE(st(t).stats.recentred.value_or(0), 2);
  const auto snap = t.snapshot();
  EXPECT_TRUE(snap->mesh);
  EXPECT_EQ(snap->stats.fabric_steps, st(t).stats.fabric_steps);
  std::printf("300 frames: fabric %lld pose %lld recentred %lld resets %lld\n",
              (long long)st(t).stats.fabric_steps, (long long)st(t).stats.pose_steps,
              (long long)st(t).stats.recentred.value_or(0),
              (long long)st(t).stats.resets.value_or(0));
}

}  // namespace
}  // namespace lv::live
