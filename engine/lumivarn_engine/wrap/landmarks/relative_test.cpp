/*
 * Checks relative_jerk on synthetic clips in which a 100 x 50 rectangle moves with the object at 1
 * px per frame. The tests cover zero jerk for steady relative motion, the dt² scaling and
 * irregular gaps. They also cover NaN spreading from missing Quads, motion or time steps, and the
 * two std::out_of_range cases.
 */
#include "engine/lumivarn_engine/wrap/landmarks/relative.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"

namespace lv::landmarks {
namespace {

// A 100 x 50 decal moving (1, 0) per frame with the object, plus `extra`
// pixels on its top-right corner from frame `from` on.
struct Clip {
  int n = 6;
  double extra = 0.0;
  // With the default from = 1000, no frame of a 6-frame clip receives `extra`.
  int from = 1000;
  pyjson::Value quads() const {
    pyjson::Value q = pyjson::Value::object();
    for (int f = 0; f < n; ++f) {
      auto r = picture::rect_quad<double>(10.0 + f, 20.0, 100.0, 50.0);
      if (f >= from) r[1].x += extra;
      q.set(std::to_string(f), testing::quad_json(r));
    }
    return q;
  }
  ObjectMotion motion() const {
    CornerMotion m;
    m.fill(cv::Point2d(1.0, 0.0));
    ObjectMotion out(static_cast<size_t>(n), m);
    // relative_jerk only reads pairs up to n - 2, so an empty last entry must not change any
    // result.
    out.back().reset();
    return out;
  }
};

std::vector<double> frames(int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(i);
  return t;
}

void expect_series(const std::vector<double>& got, const std::vector<double>& want,
                   const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i << ": " << got[i];
    else
      EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " at " << i;
  }
}

TEST(RelativeJerk, ChangesOfTheSlideAgainstTheObject) {
  const double nan = std::nan("");
  const Clip still;
  expect_series(relative_jerk(still.quads(), 6, still.motion(), frames(6)), {nan, 0, 0, 0, 0, nan},
                "moving with the object");
  Clip steady = still;
  steady.extra = 0.0;
  auto q = steady.quads();
  // Moving 1.3 px per frame against an object moving 1 px leaves a constant relative velocity of
  // 0.3. Its changes are zero up to rounding, hence EXPECT_NEAR.
  for (int f = 0; f < 6; ++f) {  // sliding 0.3 px per frame throughout
    auto r = picture::rect_quad<double>(10.0 + 1.3 * f, 20.0, 100.0, 50.0);
    q.set(std::to_string(f), testing::quad_json(r));
  }
  const auto constant = relative_jerk(q, 6, steady.motion(), frames(6));
  for (int i = 1; i < 5; ++i) EXPECT_NEAR(constant[i], 0.0, 1e-12) << i;

  // The top-right corner gains 0.5 px from frame 3, a single relative slide in pair (2, 3).
  const Clip jump{6, 0.5, 3};
  expect_series(relative_jerk(jump.quads(), 6, jump.motion(), frames(6)),
                {nan, 0, 0.5, 0.5, 0, nan}, "one slide between frames 2 and 3");
  // With steps of 2, c[2] = 0.5 / 2 = 0.25 and dt = 2, so 2 x (2 x 0.25) = 1.0.
  expect_series(
      relative_jerk(jump.quads(), 6, jump.motion(), std::vector<double>{0, 2, 4, 6, 8, 10}),
      {nan, 0, 1.0, 1.0, 0, nan}, "dt x s with dt = 2");
  // One long gap only changes its own pair's velocity; the median step stays 1.
  expect_series(
      relative_jerk(jump.quads(), 6, jump.motion(), std::vector<double>{0, 1, 2, 4, 5, 6}),
      {nan, 0, 0.25, 0.25, 0, nan}, "irregular gap");
}

TEST(RelativeJerk, MissingPiecesLeaveNaN) {
  const double nan = std::nan("");
  const Clip run;
  auto quads = run.quads();
  // A null Quad in frame 2 voids pairs 1 and 2, so frames 1 to 3 are NaN. Frame 4 still compares
  // pairs 3 and 4.
  quads.set("2", nullptr);
  expect_series(relative_jerk(quads, 6, run.motion(), frames(6)), {nan, nan, nan, nan, 0, nan},
                "no Quad in frame 2");
  auto motion = run.motion();
  // Without pair 3's motion, c[3] stays NaN, and both frames that use it (3 and 4) become NaN.
  motion[3].reset();
  expect_series(relative_jerk(run.quads(), 6, motion, frames(6)), {nan, 0, 0, nan, nan, nan},
                "no motion for pair 3");
  // t[1] = t[2] makes pair 1's step 0, so c[1] is not finite and frames 1 and 2 are NaN. The
  // median step is still 1.
  expect_series(relative_jerk(run.quads(), 6, run.motion(), std::vector<double>{0, 1, 1, 2, 3, 4}),
                {nan, nan, nan, 0, 0, nan}, "equal times");
  // One or two frames leave no interior frame, so every entry stays NaN.
  expect_series(relative_jerk(run.quads(), 1, run.motion(), frames(1)), {nan}, "n = 1");
  expect_series(relative_jerk(run.quads(), 2, run.motion(), frames(2)), {nan, nan}, "n = 2");
  // Frame 2 is already null here. An absent key, unlike a null one, is expected to raise
  // std::out_of_range.
  quads.erase("4");
  EXPECT_THROW(relative_jerk(quads, 6, run.motion(), frames(6)), std::out_of_range);
  // Five times for six frames fails the size check before any work is done.
  EXPECT_THROW(relative_jerk(run.quads(), 6, run.motion(), frames(5)), std::out_of_range);
}

}  // namespace
}  // namespace lv::landmarks
