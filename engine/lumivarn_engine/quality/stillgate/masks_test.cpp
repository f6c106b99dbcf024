#include "engine/lumivarn_engine/quality/stillgate/masks.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::stillgate {
namespace {

using pyjson::Value;

void write_mask(const fs::path& run, int f, const cv::Mat& m) {
  fs::create_directories(run / names::masks_dir);
  ASSERT_TRUE(cv::imwrite((run / names::masks_dir / names::frame(f, "png")).string(), m));
}

Value rect(double x0, double y0, double x1, double y1) {
  return pyjson::loads("[[" + std::to_string(x0) + ", " + std::to_string(y0) + "], [" +
                       std::to_string(x1) + ", " + std::to_string(y0) + "], [" +
                       std::to_string(x1) + ", " + std::to_string(y1) + "], [" +
                       std::to_string(x0) + ", " + std::to_string(y1) + "]]");
}

TEST(DecalMaskArea, EndStripsOnTheObject) {
  lv::testing::TempDir dir("stillgate_mask_area");
  const fs::path run = dir.path();
  // Frame 0: object left of x = 30 (128), background right of it (127 is background).
  cv::Mat m0(100, 100, CV_8U, cv::Scalar(127));
  m0.colRange(0, 30).setTo(128);
  write_mask(run, 0, m0);
  // Frame 1: the decal far right of the picture.
  write_mask(run, 1, cv::Mat(100, 100, CV_8U, cv::Scalar(255)));
  // Frame 2: the left strip half outside the picture, its inside half on the object.
  cv::Mat m2(100, 100, CV_8U, cv::Scalar(0));
  m2.colRange(0, 13).setTo(255);
  write_mask(run, 2, m2);
  write_mask(run, 3, m0);  // frame 3's Quad is not usable; frame 4 has no mask
  Value quads = Value::object();
  quads.set("0", rect(10, 10, 50, 50));
  quads.set("1", rect(1000, 10, 1040, 50));
  quads.set("2", rect(-10, 10, 70, 50));
  quads.set("3", pyjson::loads("[[NaN, 10], [50, 10], [50, 50], [10, 50]]"));
  quads.set("4", rect(10, 10, 50, 50));
  const auto a = decal_mask_area(run, quads, 5);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], (EndShares{1.0, 0.0}));
  EXPECT_EQ(a[1], (EndShares{0.0, 0.0}))
      << "a strip with no pixel in the picture is off the object";
  EXPECT_EQ(a[2], (EndShares{1.0, 0.0}));
  for (int f : {3, 4}) EXPECT_TRUE(std::isnan(a[f][0]) && std::isnan(a[f][1])) << f;
  EXPECT_TRUE(decal_mask_area(run, quads, 0).empty());
  EXPECT_THROW(decal_mask_area(run, quads, 6), std::out_of_range) << "frame 5 has no Quad entry";
  testing::write_text(run / names::masks_dir / names::frame(4, "png"), "not a picture");
  EXPECT_THROW(decal_mask_area(run, quads, 5), std::runtime_error);
}

TEST(DecalMaskArea, MappedCornersAreCutTowardsZero) {
  lv::testing::TempDir dir("stillgate_mask_trunc");
  const fs::path run = dir.path();
  // Object in columns 0..10 only.
  cv::Mat m(100, 100, CV_8U, cv::Scalar(0));
  m.colRange(0, 11).setTo(255);
  struct Case {
    const char* what;
    Value quad;
    EndShares want;
  } cases[] = {
      // The left strip ends at x = 10.9: cut to 10 it stays on columns 0..10
      // (rounded to 11 it would take in a background column).
      {"10.9 becomes 10", rect(0, 10, 43.6, 50), {1.0, 0.0}},
      // The right strip ends at x = -0.7: cut to 0 it reaches column 0 (on
      // the object); floored or rounded to -1 it would lie wholly outside.
      {"-0.7 becomes 0", rect(-80, 10, -0.7, 50), {0.0, 1.0}},
  };
  Value quads = Value::object();
  for (size_t f = 0; f < std::size(cases); ++f) {
    write_mask(run, int(f), m);
    quads.set(std::to_string(f), cases[f].quad);
  }
  const auto a = decal_mask_area(run, quads, int64_t(std::size(cases)));
  for (size_t f = 0; f < std::size(cases); ++f) EXPECT_EQ(a[f], cases[f].want) << cases[f].what;
}

std::vector<picture::QuadD> steady(int n, double width = 10) {
  return std::vector<picture::QuadD>(n, picture::rect_quad<double>(20, 20, width, 10));
}

std::vector<int> marked(const std::vector<bool>& m) {
  std::vector<int> out;
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i]) out.push_back(static_cast<int>(i));
  return out;
}

void move(picture::QuadD& q, double dx) {
  for (auto& p : q) p.x += dx;
}

TEST(SuspectFrames, QuadJumps) {
  lv::testing::TempDir dir("stillgate_jumps");  // no masks folder: jumps alone
  const int n = 8;
  const std::vector<bool> all(n, true);
  struct Case {
    const char* what;
    int from;  // frames from here on are moved by dx
    double dx, width;
    std::vector<bool> valid;
    std::vector<int> marked;
  };
  std::vector<bool> out_of_use = all;
  out_of_use[4] = false;
  const Case cases[] = {
      {"jump after frame 0", 1, 6, 10, all, {0, 1, 2}},
      {"jump before the last frame", 7, 6, 10, all, {5, 6, 7}},
      {"middle jump", 4, 6, 10, all, {2, 3, 4, 5}},
      {"exactly the limit", 4, 5, 10, all, {}},
      {"under 1 px wide counts as 1", 4, 0.6, 0.2, all, {2, 3, 4, 5}},
      {"a frame out of use is never tested", 4, 60, 10, out_of_use, {}},
  };
  for (const Case& c : cases) {
    auto qa = steady(n, c.width);
    for (int f = c.from; f < n; ++f) move(qa[f], c.dx);
    EXPECT_EQ(marked(suspect_frames(dir.path(), qa, c.valid, n)), c.marked) << c.what;
  }
  EXPECT_EQ(marked(suspect_frames(dir.path(), steady(n), std::vector<bool>(n, false), n)),
            std::vector<int>{});
}

TEST(SuspectFrames, MaskDropOutsNeedElevenReadableMasks) {
  lv::testing::TempDir dir("stillgate_dropouts");
  const int n = 14;
  const cv::Mat full(40, 40, CV_8U, cv::Scalar(255));  // 100 pixels at a quarter of each side
  cv::Mat half = cv::Mat::zeros(40, 40, CV_8U), low = half.clone();
  half.rowRange(0, 20).setTo(255);  // 50: exactly half the median, no drop-out
  low.rowRange(0, 16).setTo(255);   // 40: a drop-out
  for (int f = 0; f < 11; ++f) write_mask(dir.path(), f, f == 3 ? half : f == 8 ? low : full);
  const auto qa = steady(n);
  const std::vector<bool> valid(n, true);
  EXPECT_EQ(marked(suspect_frames(dir.path(), qa, valid, n)), (std::vector<int>{6, 7, 8, 9, 10}));
  // Frame 0 out of use: its mask is not read, 10 readable masks remain and the area test is
  // skipped.
  std::vector<bool> ten = valid;
  ten[0] = false;
  EXPECT_EQ(marked(suspect_frames(dir.path(), qa, ten, n)), std::vector<int>{});
}

}  // namespace
}  // namespace lv::stillgate
