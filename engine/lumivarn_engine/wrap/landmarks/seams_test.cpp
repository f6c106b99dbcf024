/*
 * Checks the seam functions against synthetic scenes written to temporary runs and hand-built
 * responses. The cases cover offsets as a decal slides over a seam, and the NaN and strength
 * limits of seam_peak. They also test band_profile's edge columns and mask counting, memo keys,
 * eviction and size errors, detect_seams' required number of profiles, and cut_positions'
 * grouping.
 */
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/numeric.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::landmarks {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using testing::ObjectScene;

TEST(TrackSeams, FollowsASeamThatTheDecalSlidesOver) {
  lv::testing::TempDir dir("landmarks_seams");
  ObjectScene scene;
  // Whole-pixel steps keep the seam on the same pixel phase in every frame.
  scene.h = [](int f) { return testing::shift(30 + 2 * f, 20 + f); };
  scene.slide = [](int f) { return f >= 3 ? 3.0 : 0.0; };  // the decal slides 3 px right
  const int n = 5;
  scene.write(dir.path(), n);
  pyjson::Value quads = scene.quads(n);
  // A null Quad in frame 1 must leave t[1] NaN while the other frames are measured.
  quads.set("1", nullptr);
  const double seams[] = {0.4};
  const auto tracks = track_seams(dir.path().string(), quads, n, seams);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].axis, "u");
  EXPECT_EQ(tracks[0].s, 0.4);
  const auto& t = tracks[0].track;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_NEAR(t[0], 0.0, 0.3);
  EXPECT_TRUE(std::isnan(t[1])) << "no Quad";
  EXPECT_NEAR(t[2], 0.0, 0.3);
  // From frame 3 the decal is 3 px further right, so the fixed seam sits 3 px to the left in decal
  // terms.
  EXPECT_NEAR(t[3], -3.0, 0.3);
  EXPECT_NEAR(t[4], -3.0, 0.3);

  const auto found = detect_seams(dir.path().string(), scene.quads(n), n);
  ASSERT_TRUE(found);
  EXPECT_NEAR(*found, 0.4, 0.01);
  const auto us = numeric::linspace(0.12, 0.88, 301);
  // detect_seams returns a grid value itself, not an interpolated position.
  EXPECT_NE(std::find(us.begin(), us.end(), *found), us.end()) << "one of the searched u";

  EXPECT_TRUE(track_seams(dir.path().string(), quads, n, {}).empty());
  // n = 0 still gives one track per seam, with an empty series.
  const auto empty = track_seams(dir.path().string(), quads, 0, seams);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].track.empty());
}

TEST(TrackSeams, PeakNeedsEnoughColumnsAndStrength) {
  auto profile = [](int nans, double peak) {
    std::vector<double> p(301, 1.0);
    for (int i = 0; i < nans; ++i) p[static_cast<size_t>(i)] = kNaN;
    p[200] = peak;
    p[250] = peak;  // a tie goes to the smaller u
    return p;
  };
  struct {
    int nans;
    double peak;
    int k;
  } cases[] = {{0, 5.0, 200}, {90, 5.0, 200}, {91, 5.0, -1}, {0, 3.0, 200}, {0, 2.999, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(seam_peak(profile(c.nans, c.peak)), c.k) << c.nans << " NaN, peak " << c.peak;
  EXPECT_EQ(seam_peak(std::vector<double>(301, kNaN)), -1);
}

TEST(BandProfile, InsidePointsPerColumn) {
  // 100 x 40 frame, Quad = columns 10..110, rows 0..40: v = 0.2 + 0.6 k / 14
  // lands on rows 8 + 24 k / 14, u on columns 10 + 100 u.
  SeamResponse r{cv::Mat(40, 100, CV_32F, cv::Scalar(2.0f)),
                 cv::Mat(40, 100, CV_8U, cv::Scalar(1))};
  r.blackhat.col(30).setTo(cv::Scalar(6.0f));
  // The Quad starts at x = 10.5, so u maps to column trunc(10.5 + 100 u). u = 0.2 gives column 30,
  // which holds the 6.0 line.
  const picture::QuadD q = picture::rect_quad(10.5, 0.0, 100.0, 40.0);
  // Band points 0..7 (rows up to 20) are off the object in column 40, 0..6 in column 50.
  r.mask(cv::Rect(40, 0, 1, 21)).setTo(cv::Scalar(0));
  r.mask(cv::Rect(50, 0, 1, 19)).setTo(cv::Scalar(0));
  // -0.11 gives x = -0.5, truncated to column 0; -0.12 gives -1.5, which is refused. 0.88 lands on
  // column 98 = w - 2; 0.89 lands on column 99, which is refused.
  const double us[] = {0.2, 0.3, 0.4, -0.11, -0.12, 0.88, 0.89};
  const auto p = band_profile(q, r, us);
  ASSERT_EQ(p.size(), 7u);
  EXPECT_DOUBLE_EQ(p[0], 6.0);
  EXPECT_TRUE(std::isnan(p[1])) << "7 inside points";
  EXPECT_DOUBLE_EQ(p[2], 2.0) << "8 inside points";
  EXPECT_DOUBLE_EQ(p[3], 2.0) << "x in (-1, 0) truncates to column 0";
  EXPECT_TRUE(std::isnan(p[4])) << "x below -1";
  EXPECT_DOUBLE_EQ(p[5], 2.0) << "column w - 2";
  EXPECT_TRUE(std::isnan(p[6])) << "the last column is never sampled";
}

TEST(SeamResponse, MemoKeysFollowTheFiles) {
  lv::testing::TempDir dir("landmarks_seam_memo");
  const std::string run = dir.path().string();
  cv::Mat frame(24, 32, CV_8U, cv::Scalar(128));
  frame.col(16).setTo(cv::Scalar(20));
  // 302 frames exist so that a 302nd distinct key can be requested.
  for (int f = 0; f < 302; ++f) {
    testing::write_frame(dir.path(), f, frame);
    testing::write_mask(dir.path(), f, cv::Mat(24, 32, CV_8U, cv::Scalar(255)));
  }
  // release() empties the memo, so the size counts start from zero.
  release();
  EXPECT_EQ(seam_memo_size(), 0u);
  const SeamPair first = seam_response(run, 0);
  EXPECT_GT(first->blackhat.at<float>(12, 16), 50.0f) << "a dark line responds";
  EXPECT_EQ(first->blackhat.at<float>(12, 4), 0.0f) << "a flat area does not";
  // A hit returns the very same shared pair, not a recomputed one.
  EXPECT_EQ(seam_response(run, 0), first) << "stored pair";

  cv::Mat other = frame.clone();
  other.col(8).setTo(cv::Scalar(0));
  // The rewrite is expected to change the frame's version, and with it the key, so a fresh
  // response is computed.
  testing::write_frame(dir.path(), 0, other);
  const SeamPair rewritten = seam_response(run, 0);
  EXPECT_NE(rewritten, first);
  EXPECT_GT(rewritten->blackhat.at<float>(12, 8), 50.0f);

  release();
  for (int f = 0; f < 301; ++f) seam_response(run, f);
  EXPECT_EQ(seam_memo_size(), 301u);
  seam_response(run, 5);
  EXPECT_EQ(seam_memo_size(), 301u) << "a hit changes nothing";
  // With 301 entries held, a new key clears the memo before it is stored.
  seam_response(run, 301);
  EXPECT_EQ(seam_memo_size(), 1u) << "the 302nd key empties the memo";

  // A 32 x 20 mask against a 32 x 24 frame must be refused, with both sizes named in the message.
  testing::write_mask(dir.path(), 7, cv::Mat(20, 32, CV_8U, cv::Scalar(255)));
  try {
    seam_response(run, 7);
    ADD_FAILURE() << "a mask of another size is refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("32 x 20"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("32 x 24"), std::string::npos) << e.what();
  }
  EXPECT_THROW(seam_response(run, 400), std::runtime_error) << "no such frame";
}

TEST(DetectSeams, SampledFramesAndTheirCount) {
  lv::testing::TempDir dir("landmarks_detect");
  const ObjectScene scene;
  scene.write(dir.path(), 5);
  const std::string run = dir.path().string();
  // Five frames and twelve samples: 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4.
  auto only = [&](std::initializer_list<int> usable) {
    pyjson::Value q = scene.quads(5);
    for (int f = 0; f < 5; ++f)
      if (std::find(usable.begin(), usable.end(), f) == usable.end())
        q.set(std::to_string(f), nullptr);
    return q;
  };
  // Frames {0, 1} cover samples 0, 0, 0, 1, 1, 1, giving six profiles, which meets 12 / 2. Frames
  // {0, 3} cover only five.
  EXPECT_TRUE(detect_seams(run, only({0, 1}), 5)) << "six profiles";
  EXPECT_FALSE(detect_seams(run, only({0, 3}), 5)) << "five profiles";
  // A min_peak of 1000 rejects the real peak, and a min_ratio of 1000 rejects it by contrast.
  EXPECT_FALSE(detect_seams(run, scene.quads(5), 5, 12, 0.12, 0.88, 1000.0)) << "weak peak";
  EXPECT_FALSE(detect_seams(run, scene.quads(5), 5, 12, 0.12, 0.88, 2.0, 1000.0)) << "no contrast";
}

TEST(CutPositions, ColumnsGroupedIntoCuts) {
  auto mask = [](std::initializer_list<std::pair<int, int>> cols) {  // (column, set rows)
    cv::Mat m = cv::Mat::zeros(10, 40, CV_8U);
    for (auto [c, rows] : cols)
      for (int r = 0; r < rows; ++r) m.at<uint8_t>((r * 3) % 10, c) = 1;  // scattered rows
    return m;
  };
  struct {
    cv::Mat cut;
    std::vector<double> pos;
  } cases[] = {
      {mask({}), {}},
      {mask({{5, 4}}), {}},
      {mask({{5, 5}}), {5.0 / 40}},
      {mask({{10, 10}, {13, 10}}), {11.5 / 40}},
      {mask({{10, 10}, {14, 10}}), {10.0 / 40, 14.0 / 40}},
      {mask({{10, 10}, {13, 10}, {16, 10}, {19, 10}}), {14.5 / 40}},
      {mask({{0, 10}, {39, 6}}), {0.0, 39.0 / 40}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_positions(c.cut), c.pos);
  cv::Mat f64;
  cases[3].cut.convertTo(f64, CV_64F);
  EXPECT_EQ(cut_positions(f64), cases[3].pos) << "any depth";
  for (const cv::Size size : {cv::Size(40, 0), cv::Size(0, 10), cv::Size(0, 0)})
    EXPECT_TRUE(cut_positions(cv::Mat(size, CV_8U)).empty()) << size;
}

}  // namespace
}  // namespace lv::landmarks
