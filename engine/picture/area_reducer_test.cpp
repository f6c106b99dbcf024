/*
 * Checks AreaReducer against cv::resize with INTER_AREA on pictures built to stress fractional
 * footprint edges, then checks which output sizes, picture types and default states it refuses or
 * reports.
 */
#include "engine/picture/area_reducer.hpp"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

namespace lv::picture {
namespace {

// Noise under hard edges and 3-pixel strokes: where two-step reductions go wrong.
cv::Mat hard_picture(cv::Size size, int channels) {
  cv::Mat p(size, CV_32FC(channels));
  // A fixed seed keeps every run on the same noise, so a tolerance failure reproduces.
  cv::RNG rng(5);
  rng.fill(p, cv::RNG::UNIFORM, 0.0, 0.3);
  // A solid bright block gives hard edges that cut through output footprints at fractional
  // positions.
  cv::rectangle(p, cv::Rect(size.width / 3, size.height / 4, size.width / 5, size.height / 2),
                cv::Scalar::all(1.0), -1);
  // 3-pixel strokes every 6 columns over the top fifth of the rows (at least one row), so most
  // output columns take partial shares of several strokes.
  for (int x = 1; x < size.width; x += 6)
    cv::rectangle(p, cv::Rect(x, 0, 3, std::max(1, size.height / 5)), cv::Scalar::all(0.9), -1);
  return p;
}

TEST(AreaReducer, MatchesInterAreaOfTheWholePicture) {
  struct Case {
    cv::Size from, to;
    int channels;
  };
  const Case cases[] = {
      {{1500, 1000}, {184, 122}, 4},  // a small print of a large logo
      {{2048, 1365}, {88, 58}, 1},   {{600, 400}, {160, 106}, 3},
      {{1025, 300}, {1024, 299}, 1},  // barely smaller: edge shares near 0 and 1
      {{1500, 300}, {1500, 100}, 2},  // rows only
      {{1500, 200}, {6, 200}, 2},     // columns only
      {{2000, 3}, {7, 3}, 4},         // a strip
      {{97, 61}, {1, 1}, 1},          // the mean
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.width) + "x" + std::to_string(c.from.height) + " -> " +
                 std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
    const cv::Mat pic = hard_picture(c.from, c.channels);
    cv::Mat want, got;
    // The reference is OpenCV's own area resize of the whole picture.
    cv::resize(pic, want, c.to, 0, 0, cv::INTER_AREA);
    AreaReducer(pic).reduce(c.to, got);
    ASSERT_EQ(got.size(), c.to);
    ASSERT_EQ(got.type(), pic.type());
    // 2e-3 is the promised 1/500 bound: INTER_AREA drops edge shares below 1/1000, so exact
    // agreement is not expected.
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 2e-3);
  }
}

TEST(AreaReducer, RefusesWhatItCannotDo) {
  const AreaReducer r(cv::Mat(40, 60, CV_32FC4, cv::Scalar::all(0.5)));
  EXPECT_EQ(r.size(), cv::Size(60, 40));
  cv::Mat out;
  // Each size is wider or taller than the 60x40 picture, or has a zero side.
  for (const cv::Size to : {cv::Size(61, 10), cv::Size(10, 41), cv::Size(0, 5)})
    EXPECT_THROW(r.reduce(to, out), std::invalid_argument) << to;
  // Only CV_32F pictures are accepted; an 8-bit one throws at construction.
  EXPECT_THROW(AreaReducer(cv::Mat(4, 4, CV_8UC4)), std::invalid_argument);
  EXPECT_TRUE(AreaReducer().empty());
}

}  // namespace
}  // namespace lv::picture
