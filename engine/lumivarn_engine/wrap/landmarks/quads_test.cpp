/*
 * Tests quad_ok's acceptance and error rules, quad_point's mapping and its NaN result for
 * degenerate Quads, and frame_quads' window bounds, tie breaking, fallback and mask check.
 * rect_quads builds synthetic rectangle Quads, and write_run provides a masked run on disk.
 */
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

// The parser accepts the NaN and Infinity literals used in the cases below.
pyjson::Value quads_of(const std::string& text) {
  return pyjson::loads(text);
}

TEST(QuadOk, UsableQuadsOnly) {
  const auto quads = quads_of(
      R"({"0": [[0, 0], [100, 0], [100, 50], [0, 50]],
          "1": [[0, 0], [NaN, 0], [100, 50], [0, 50]],
          "2": null,
          "3": [[0, 0], [4000, 0], [4000, 50], [0, 50]],
          "4": [[0, 0], [3999.5, 0], [3999.5, 50], [0, 50]],
          "5": [[0, 0], [100, 0], [100, 10000], [0, 10000]],
          "6": [0, 0, 100, 0, 100, 50, 0, 50],
          "7": [[0, 0], [Infinity, 0], [100, 50], [0, 50]]})");
  struct {
    int64_t f;
    bool usable;
  } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}, {4, true}, {5, true}, {7, false}};
  for (const auto& c : cases) EXPECT_EQ(quad_ok(quads, c.f).has_value(), c.usable) << c.f;
  const auto q = quad_ok(quads, 0);
  ASSERT_TRUE(q);
  // Corners come back in the order given.
  EXPECT_EQ((*q)[2], cv::Point2d(100, 50));
  EXPECT_THROW(quad_ok(quads, 9), std::out_of_range);
  EXPECT_THROW(quad_ok(quads, 6), std::invalid_argument) << "a flat list is no quad";
}

TEST(QuadPoint, DecalCoordinates) {
  const picture::QuadD q{cv::Point2d(10, 20), {110, 30}, {120, 90}, {20, 80}};  // parallelogram
  const std::vector<cv::Point2d> corners(q.begin(), q.end());
  const auto uv = quad_point(q, corners);
  const cv::Point2f unit[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  ASSERT_EQ(uv.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(uv[i].x, unit[i].x, 1e-5);
    EXPECT_NEAR(uv[i].y, unit[i].y, 1e-5);
  }
  // (65, 55) is the mean of the parallelogram's corners, which maps to the centre of the unit
  // square.
  const cv::Point2f mid = quad_point(q, cv::Point2d(65, 55));
  EXPECT_NEAR(mid.x, 0.5, 1e-6);
  EXPECT_NEAR(mid.y, 0.5, 1e-6);
  EXPECT_TRUE(quad_point(q, std::vector<cv::Point2d>{}).empty());

  // Degenerate quads have no transform: NaN, not (0, 0).
  const picture::QuadD line{cv::Point2d(0, 0), {10, 0}, {20, 0}, {30, 0}};
  const picture::QuadD twice{cv::Point2d(0, 0), {0, 0}, {10, 10}, {0, 10}};
  for (const auto& bad : {line, twice}) {
    const cv::Point2f p = quad_point(bad, cv::Point2d(5, 5));
    EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y)) << p;
  }
}

// Quads keyed "0".."n-1": a rectangle of width w(f) at x0, or null.
pyjson::Value rect_quads(int n, const std::function<double(int)>& w, double x0 = 10) {
  pyjson::Value q = pyjson::Value::object();
  for (int f = 0; f < n; ++f) {
    const double wf = w(f);
    // A non-positive width makes that frame's entry null.
    if (wf <= 0) {
      q.set(std::to_string(f), nullptr);
      continue;
    }
    // Each rectangle spans y 10 to 40, so its area is 30 · w(f).
    q.set(std::to_string(f),
          pyjson::loads("[[" + std::to_string(x0) + ", 10], [" + std::to_string(x0 + wf) +
                        ", 10], [" + std::to_string(x0 + wf) + ", 40], [" + std::to_string(x0) +
                        ", 40]]"));
  }
  return q;
}

TEST(FrameQuads, WindowsAndLargestArea) {
  // Area grows with f: the last frame of the window wins.
  const auto growing = [](int f) { return 10.0 + f; };
  struct {
    const char* what;
    int n;
    double lo, hi;
    std::function<double(int)> w;
    int64_t expected;
  } cases[] = {
      {"n = 100: frames 5..94", 100, 0.05, 0.95, growing, 94},
      {"n = 57: frames 2..53", 57, 0.05, 0.95, growing, 53},
      {"n = 1 examines none", 1, 0.05, 0.95, growing, 0},
      {"first frame of the window", 100, 0.05, 0.95, [](int f) { return 100.0 - f; }, 5},
      {"equal areas: the earliest", 100, 0.3, 0.7, [](int) { return 50.0; }, 30},
      {"no usable quad: n // 2", 57, 0.05, 0.95, [](int) { return 0.0; }, 28},
      {"the largest of a middle window", 100, 0.3, 0.7, [](int f) { return f == 45 ? 90.0 : 20.0; },
       45},
  };
  // For n = 57 the bounds are int(2.85) = 2 and int(54.15) = 54, so frames 2..53 are scanned. For
  // n = 1 both bounds are 0, no frame is scanned, and 1 // 2 = 0 is returned.
  for (const auto& c : cases)
    EXPECT_EQ(frame_quads(rect_quads(c.n, c.w), c.n, std::nullopt, c.lo, c.hi), c.expected)
        << c.what;
  // A NaN window fraction cannot become a bound, so it throws.
  EXPECT_THROW(frame_quads(rect_quads(10, growing), 10, std::nullopt, std::nan(""), 0.9),
               std::invalid_argument);
}

TEST(FrameQuads, WithARunTheQuadMustLieOnTheObject) {
  lv::testing::TempDir dir("landmarks_quads");
  release();
  // 20 frames of 200 x 100, masks set on columns 0..149.
  cv::Mat mask(100, 200, CV_8U, cv::Scalar(0));
  // The object covers columns 0..149 of every 200 px wide mask.
  mask.colRange(0, 150).setTo(255);
  testing::write_run(
      dir.path(), 20, {200, 100}, [](int) { return testing::shift(0, 0); },
      [&](int) { return mask; });
  // Frame 5: 150 wide reaching 5 px past the object; frame 6: 100 wide on it;
  // frame 7: larger still but wholly outside the picture.
  pyjson::Value quads = rect_quads(20, [](int f) { return f == 5 ? 145.0 : f == 6 ? 100.0 : 0; });
  quads.set("7", pyjson::loads("[[500, 10], [900, 10], [900, 90], [500, 90]]"));
  const std::string run = dir.path().string();
  // The window for n = 20 is frames 1..18, and frame 6 is the only Quad there that passes the mask
  // check.
  EXPECT_EQ(frame_quads(quads, 20, run), 6);
  // Frame 7's 400 × 80 area is the largest, so it wins when no mask is consulted.
  EXPECT_EQ(frame_quads(quads, 20), 7) << "without a run only the area counts";
  release();
}

}  // namespace
}  // namespace lv::landmarks
