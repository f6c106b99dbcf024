/*
 * Checks the edge-line pipeline on synthetic pictures. rectified_strip is checked on an exact grey
 * ramp and find_edge_line on a single frame with one vertical edge. track_edge_line and
 * track_edge_lines are checked on an ObjectScene run, then edge_line_cache and edge_line_offsets
 * on the lines that run yields. Frames and masks are written into temporary folders before each
 * call. The expected values come from the picture or scene geometry, so each asserted number can
 * be traced by hand.
 */
#include "engine/lumivarn_engine/wrap/landmarks/edge_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/fileio.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

namespace fs = std::filesystem;
using testing::ObjectScene;

// A 400 x 200 picture whose brightness grows by one grey level per pixel in x.
Gradients ramp() {
  Gradients r;
  r.g = cv::Mat(200, 400, CV_32F);
  for (int x = 0; x < 400; ++x) r.g.col(x).setTo(cv::Scalar(x));
  // With g = x, the 3 x 3 Sobel in x gives (1 + 2 + 1) x 2 = 8 inside the picture and the y
  // derivative is 0; the strip assertions below rely on both.
  cv::Sobel(r.g, r.gx, CV_32F, 1, 0);
  cv::Sobel(r.g, r.gy, CV_32F, 0, 1);
  return r;
}

TEST(RectifiedStrip, GradientAlongTheProfile) {
  const Gradients g = ramp();
  // Read as x, y, width, height: the line v = 0.5 lies at y = 50 + 0.5 x 100 = 100, and u = 0,
  // 0.5, 1 map to x = 100, 200, 300.
  const auto rect = picture::rect_quad(100.0, 50.0, 200.0, 100.0);
  const double across[] = {0, 0.5, 1};
  const Strip u = rectified_strip(g, rect, "u", 0.5, across);
  ASSERT_EQ(u.p.size(), 3u);
  EXPECT_EQ(u.p[0], cv::Point2f(100, 100));
  EXPECT_EQ(u.p[1], cv::Point2f(200, 100));
  EXPECT_EQ(u.p[2], cv::Point2f(300, 100));
  // A u line samples the x gradient, so every sample is |gx| = 8.
  for (float s : u.s) EXPECT_NEAR(s, 8.0f, 1e-4f) << "the Sobel operator's scale";

  const double down[] = {-1, 0, 1};
  // Any axis other than "u" runs along v: at u = 0.25 the line sits at x = 150, and v = -1 lands
  // at y = -50, above the picture yet still reported because positions are unclipped.
  for (const char* axis : {"v", "w"}) {
    const Strip v = rectified_strip(g, rect, axis, 0.25, down);
    EXPECT_EQ(v.p[0], cv::Point2f(150, -50)) << axis;
    EXPECT_EQ(v.p[1], cv::Point2f(150, 50)) << axis;
    for (float s : v.s) EXPECT_NEAR(s, 0.0f, 1e-4f) << "an edge along the profile gives little";
  }
  // x = 1 is inside, x = W - 2 is not.
  const Strip edge = rectified_strip(g, picture::rect_quad(1.0, 50.0, 397.0, 100.0), "u", 0.5,
                                     std::vector<double>{0.0, 1.0});
  EXPECT_NEAR(edge.s[0], 8.0f, 1e-4f);
  EXPECT_EQ(edge.s[1], 0.0f);
  EXPECT_EQ(edge.p[1], cv::Point2f(398, 100));

  // All four corners at one point make the samples collapse, and each strength comes out 0 rather
  // than an exception.
  const picture::QuadD point{cv::Point2d(50, 50), {50, 50}, {50, 50}, {50, 50}};
  for (float s : rectified_strip(g, point, "u", 0.5, across).s) EXPECT_EQ(s, 0.0f) << "degenerate";
  picture::QuadD bad = rect;
  // A NaN corner, like a single sample below, is rejected with std::invalid_argument.
  bad[2].x = std::nan("");
  EXPECT_THROW(rectified_strip(g, bad, "u", 0.5, across), std::invalid_argument);
  EXPECT_THROW(rectified_strip(g, rect, "u", 0.5, std::vector<double>{0.5}), std::invalid_argument);
}

// One frame: flat grey with a sharp vertical edge at x = 250 (or none), all object.
std::string one_frame(const fs::path& dir, bool edge) {
  // Columns 0..249 at 90 and 250..399 at 170, with a mask covering the whole picture.
  cv::Mat pic(240, 400, CV_8U, cv::Scalar(90));
  if (edge) pic.colRange(250, 400).setTo(cv::Scalar(170));
  testing::write_frame(dir, 0, pic);
  testing::write_mask(dir, 0, cv::Mat(240, 400, CV_8U, cv::Scalar(255)));
  return dir.string();
}

TEST(FindEdgeLine, OneSharpEdgeAcrossTheDecal) {
  lv::testing::TempDir dir("landmarks_edge_find");
  pyjson::Value quads = pyjson::Value::object();
  // The decal spans x = 150..350, so its middle u = 0.5 falls on the edge at x = 250; with no
  // horizontal edge in the picture only the three u profiles yield a candidate.
  quads.set("0", testing::quad_json(picture::rect_quad(150.0, 80.0, 200.0, 80.0)));
  const std::string run = one_frame(dir.path(), true);
  const auto lines = find_edge_line(run, quads, 0);
  ASSERT_EQ(lines.size(), 3u);
  const double fixed[] = {0.25, 0.5, 0.75};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].axis, "u");
    EXPECT_EQ(lines[i].fixed, fixed[i]);
    EXPECT_NEAR(lines[i].t, 0.5, 0.01) << "x = 250 is the decal's middle";
  }
  // max_peaks = 0 gives no candidates, while 1 already gives one per u profile, the same three.
  EXPECT_TRUE(find_edge_line(run, quads, 0, 0).empty());
  EXPECT_EQ(find_edge_line(run, quads, 0, 1).size(), 3u);
  // A null Quad for frame 0 leaves nothing to sample, and find_edge_line throws.
  quads.set("0", nullptr);
  EXPECT_THROW(find_edge_line(run, quads, 0), std::invalid_argument);

  release();
  lv::testing::TempDir flat("landmarks_edge_flat");
  quads.set("0", testing::quad_json(picture::rect_quad(150.0, 80.0, 200.0, 80.0)));
  // A flat frame has no gradient peak on any profile.
  EXPECT_TRUE(find_edge_line(one_frame(flat.path(), false), quads, 0).empty());
  release();
}

TEST(TrackEdgeLine, FollowsBothWaysAndStops) {
  lv::testing::TempDir dir("landmarks_edge_track");
  const ObjectScene scene;
  const int n = 6;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  pyjson::Value quads = scene.quads(n);
  const EdgeLine line{"u", 0.5, scene.edge_u};
  // From reference 2, forward visits 3, 4, 5, then backward 1, 0: six entries in that order.
  const auto pos = track_edge_line(run, quads, n, 2, line);
  ASSERT_EQ(pos.size(), 6u);
  const int64_t order[] = {2, 3, 4, 5, 1, 0};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pos[i].first, order[i]);
    EXPECT_NEAR(pos[i].second, scene.edge_u, 0.01) << "the edge stays where the decal is";
  }
  // From the last frame nothing lies forward, so the list starts at 5 and runs back to 0.
  EXPECT_EQ(track_edge_line(run, quads, n, 5, line).front().first, 5);
  EXPECT_EQ(track_edge_line(run, quads, n, 5, line).size(), 6u) << "backward only";
  // With frame 3's Quad removed, forward stops before frame 3, leaving 2, then 1 and 0.
  quads.set("3", nullptr);
  const auto cut = track_edge_line(run, quads, n, 2, line);
  ASSERT_EQ(cut.size(), 3u) << "forward ends at frame 3, backward still runs";
  EXPECT_EQ(cut[1].first, 1);
  // A window above the face is off the object in every frame.
  const auto lost = track_edge_line(run, scene.quads(n), n, 2, EdgeLine{"v", 0.5, -0.9});
  // Only the reference entry survives, carrying the given t unchanged.
  EXPECT_EQ(lost, (EdgePositions{{2, -0.9}}));
  // Tracked together, each line goes exactly as alone.
  const EdgeLine lines[] = {line, {"v", 0.5, -0.9}, {"u", 0.25, scene.edge_u}};
  // Sharing each frame's gradients and mask must not change any line's result.
  const auto together = track_edge_lines(run, quads, n, 2, lines);
  ASSERT_EQ(together.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(together[i], track_edge_line(run, quads, n, 2, lines[i]));
}

TEST(TrackEdgeLine, WindowFollowsAnEdgeMovingAcrossTheDecal) {
  lv::testing::TempDir dir("landmarks_edge_follow");
  ObjectScene scene;
  // Each frame the decal sits 1.5 px further right, so an edge fixed on the face moves to smaller
  // u.
  scene.slide = [](int f) { return 1.5 * f; };  // the decal slides right on the face
  const int n = 16;
  scene.write(dir.path(), n);
  // The edge stays on the face: its u falls by 1.5 / 160 a frame, beyond the
  // window's reach after a few frames without the window's move.
  const double x_edge = scene.decal.x + scene.edge_u * scene.decal.width - 0.5;
  const auto pos =
      track_edge_line(dir.path().string(), scene.quads(n), n, 0,
                      EdgeLine{"u", 0.5, (x_edge - scene.decal.x) / scene.decal.width});
  // All 16 frames are tracked; the expected t at frame f subtracts the slide, e.g. 1.5 x 10 = 15
  // px at frame 10.
  ASSERT_EQ(pos.size(), static_cast<size_t>(n));
  for (const auto& [f, t] : pos)
    EXPECT_NEAR(t, (x_edge - scene.decal.x - scene.slide(static_cast<int>(f))) / scene.decal.width,
                0.004)
        << f;
}

TEST(EdgeLineCache, KeepsLinesFollowedTwentyFrames) {
  lv::testing::TempDir dir("landmarks_edge_cache");
  const ObjectScene scene;
  const int n = 24;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  // Nulls every Quad from frame `frames` on, so no line can be tracked through more than `frames`
  // frames.
  auto usable = [&](int frames) {
    pyjson::Value q = scene.quads(n);
    for (int f = frames; f < n; ++f) q.set(std::to_string(f), nullptr);
    return q;
  };
  const std::string cache19 = (dir / "a" / "lines19.json").string();
  // 19 frames are one short of MIN_LINE_FRAMES, so nothing is kept, yet the empty list is still
  // written, with folder a created.
  EXPECT_TRUE(edge_line_cache(run, usable(19), n, cache19).empty());
  EXPECT_EQ(fileio::read_file(cache19), "[]");

  const std::string cache = (dir / "b" / "lines.json").string();
  // With exactly 20 usable frames, each kept line covers all of them, starting with its reference
  // frame.
  const auto lines = edge_line_cache(run, usable(20), n, cache);
  ASSERT_FALSE(lines.empty());
  bool edge = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.pos.size(), 20u);
    EXPECT_EQ(l.pos.front().first, l.ref);
    edge = edge || (l.line.axis == "u" && std::abs(l.line.t - scene.edge_u) < 0.01);
  }
  EXPECT_TRUE(edge) << "the sharp edge is among the lines";
  const std::string text = fileio::read_file(cache);
  EXPECT_EQ(text, edge_lines_json(lines));
  // Loading and dumping the text in Python must reproduce it byte for byte.
  EXPECT_EQ(lv::testing::run_python("import json, sys; t = sys.stdin.read(); "
                                    "sys.stdout.write(json.dumps(json.loads(t)))",
                                    text),
            text)
      << "Python's own form";

  // With the frames gone and an empty Quads object, any recomputation would fail, so equality
  // shows the cache was read.
  fs::remove_all(dir / names::frames_dir);
  EXPECT_EQ(edge_line_cache(run, pyjson::Value::object(), 3, cache), lines)
      << "read back as stored";
  // A truncated array, a line without "pos", and a "pos" key that is not decimal text.
  for (const char* bad : {"[1, 2", "[{\"axis\": \"u\", \"fixed\": 0.5, \"t\": 0.1, \"ref\": 0}]",
                          "[{\"axis\": \"u\", \"fixed\": 0.5, \"t\": 0.1, \"ref\": 0, "
                          "\"pos\": {\"0\": 0.1, \"x1\": 0.2}}]"}) {
    // Each bad text gets its own file, named by its length.
    const std::string other = (dir / ("bad" + std::to_string(std::strlen(bad)) + ".json")).string();
    fileio::write_atomic(other, bad);
    EXPECT_ANY_THROW(edge_line_cache(run, usable(20), n, other)) << bad;
    EXPECT_EQ(fileio::read_file(other), bad) << "a broken cache is neither recomputed nor replaced";
  }

  const auto offsets = edge_line_offsets(usable(20), n, lines);
  ASSERT_EQ(offsets.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(offsets[i].offsets[static_cast<size_t>(lines[i].ref)], 0.0);
    // Quads from frame 20 on are null, so frame 22 is never tracked and stays NaN.
    EXPECT_TRUE(std::isnan(offsets[i].offsets[22])) << "not tracked";
  }
}

TEST(EdgeLineOffsets, PixelsOfTheDecalsWidthOrHeight) {
  pyjson::Value quads = pyjson::Value::object();
  quads.set("0", testing::quad_json(picture::rect_quad(100.0, 50.0, 200.0, 100.0)));
  quads.set("1", testing::quad_json(picture::rect_quad(100.0, 50.0, 200.0, 100.0)));
  quads.set("2", nullptr);
  // Decal 200 x 100: u moves 0.31 - 0.3 = 0.01, times width 200 = 2 px; the same move on a v line,
  // times height 100, is 1 px.
  const TrackedLine u{{"u", 0.5, 0.3}, 0, {{0, 0.3}, {1, 0.31}, {2, 0.4}}};
  TrackedLine v = u;
  v.line.axis = "v";
  const std::vector<TrackedLine> lines{u, v};
  const auto rows = edge_line_offsets(quads, 4, lines);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].axis, "u");
  EXPECT_EQ(rows[0].offsets[0], 0.0);
  EXPECT_NEAR(rows[0].offsets[1], 2.0, 1e-9);
  EXPECT_NEAR(rows[1].offsets[1], 1.0, 1e-9);
  EXPECT_TRUE(std::isnan(rows[0].offsets[2])) << "unusable Quad";
  EXPECT_TRUE(std::isnan(rows[0].offsets[3])) << "not tracked";
  EXPECT_TRUE(edge_line_offsets(quads, 4, {}).empty());
  // n = 1 puts the tracked frame 1 outside 0..0.
  EXPECT_THROW(edge_line_offsets(quads, 1, lines), std::out_of_range) << "frame 1 of 1";
  // With n = 2, frame 2 is past the end but is skipped for its null Quad before any range check.
  const auto past = edge_line_offsets(quads, 2, lines);
  EXPECT_EQ(past[0].offsets.size(), 2u) << "frame 2's Quad is unusable: never written";
  TrackedLine lost = u;
  // Reference 3 has no entry in pos, so the reference position cannot be found.
  lost.ref = 3;
  EXPECT_THROW(edge_line_offsets(quads, 4, std::vector<TrackedLine>{lost}), std::out_of_range);
}

}  // namespace
}  // namespace lv::landmarks
