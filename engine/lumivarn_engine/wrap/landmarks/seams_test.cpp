#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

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
  EXPECT_NEAR(t[3], -3.0, 0.3);
  EXPECT_NEAR(t[4], -3.0, 0.3);

  const auto found = detect_seams(dir.path().string(), scene.quads(n), n);
  ASSERT_TRUE(found);
  EXPECT_NEAR(*found, 0.4, 0.01);
  const auto us = numeric::linspace(0.12, 0.88, 301);
  EXPECT_NE(std::find(us.begin(), us.end(), *found), us.end()) << "one of the searched u";

  EXPECT_TRUE(track_seams(dir.path().string(), quads, n, {}).empty());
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
  const picture::QuadD q = picture::rect_quad(10.5, 0.0, 100.0, 40.0);
  // Band points 0..7 (rows up to 20) are off the object in column 40, 0..6 in column 50.
  r.mask(cv::Rect(40, 0, 1, 21)).setTo(cv::Scalar(0));
  r.mask(cv::Rect(50, 0, 1, 19)).setTo(cv::Scalar(0));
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
  for (int f = 0; f < 302; ++f) {
    testing::write_frame(dir.path(), f, frame);
    testing::write_mask(dir.path(), f, cv::Mat(24, 32, CV_8U, cv::Scalar(255)));
  }
  release();
  EXPECT_EQ(seam_memo_size(), 0u);
  const SeamPair first = seam_response(run, 0);
  EXPECT_GT(first->blackhat.at<float>(12, 16), 50.0f) << "a dark line responds";
  EXPECT_EQ(first->blackhat.at<float>(12, 4), 0.0f) << "a flat area does not";
  EXPECT_EQ(seam_response(run, 0), first) << "stored pair";

  cv::Mat other = frame.clone();
  other.col(8).setTo(cv::Scalar(0));
  testing::write_frame(dir.path(), 0, other);
  const SeamPair rewritten = seam_response(run, 0);
  EXPECT_NE(rewritten, first);
  EXPECT_GT(rewritten->blackhat.at<float>(12, 8), 50.0f);

  release();
  for (int f = 0; f < 301; ++f) seam_response(run, f);
  EXPECT_EQ(seam_memo_size(), 301u);
  seam_response(run, 5);
  EXPECT_EQ(seam_memo_size(), 301u) << "a hit changes nothing";
  seam_response(run, 301);
  EXPECT_EQ(seam_memo_size(), 1u) << "the 302nd key empties the memo";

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

// The whole frame's response computed plainly: what any part of a memo entry
// must equal bit for bit.
SeamResponse whole_response(const std::string& run, int f) {
  SeamResponse r;
  cv::morphologyEx(smooth_gray(run, f), r.blackhat, cv::MORPH_BLACKHAT,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 1)));
  r.mask = object_mask(run, f, 15);
  return r;
}

void expect_same_part(const SeamResponse& part, const SeamResponse& whole,
                      const std::string& what) {
  ASSERT_EQ(part.frame_size(), whole.blackhat.size()) << what;
  const cv::Rect r = part.region();
  ASSERT_EQ(r & cv::Rect({}, whole.blackhat.size()), r) << what;
  ASSERT_EQ(part.mask.size(), r.size()) << what;
  int differing = 0;
  for (int y = 0; y < r.height; ++y) {
    const size_t w = static_cast<size_t>(r.width);
    differing += std::memcmp(part.blackhat.ptr(y), whole.blackhat.ptr(r.y + y, r.x),
                             w * sizeof(float)) != 0 ||
                 std::memcmp(part.mask.ptr(y), whole.mask.ptr(r.y + y, r.x), w) != 0;
  }
  EXPECT_EQ(differing, 0) << what << ": rows of " << r << " differ from the whole frame";
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(SeamResponse, EntriesHoldTheSearchedPartWithTheWholeFramesValues) {
  lv::testing::TempDir dir("landmarks_seam_parts");
  ObjectScene scene;
  scene.frame = {517, 301};  // no multiple of any vector width
  const int n = 3;
  scene.write(dir.path(), n);
  const std::string run = dir.path().string();
  // The decal lies at about x 160..330, y 120..250.
  struct {
    const char* what;
    cv::Point2d shift;
    std::vector<double> seams;
  } cases[] = {
      {"middle", {0, 0}, {0.4}},
      {"seams near the decal's edges, searched beyond them", {0, 0}, {0.03, 0.97}},
      {"band leaving the frame on the left", {-250, 0}, {0.3}},
      {"band reaching the right edge", {250, 0}, {0.4, 0.6}},
      {"band leaving the frame at the top", {0, -200}, {0.4}},
  };
  const bool fast = FAST();
  for (const auto& c : cases) {
    pyjson::Value quads = pyjson::Value::object();
    std::vector<picture::QuadD> qs;
    for (int f = 0; f < n; ++f) {
      qs.push_back(scene.quad(f));
      for (auto& p : qs.back()) p += c.shift;
      quads.set(std::to_string(f), testing::quad_json(qs.back()));
    }
    release();
    const auto tracks = track_seams(run, quads, n, c.seams);
    ASSERT_EQ(seam_memo_size(), static_cast<size_t>(n)) << c.what;
    for (int f = 0; f < n; ++f) {
      const std::string what = std::string(c.what) + ", frame " + std::to_string(f);
      const SeamPair entry = seam_response(run, f, cv::Rect());  // the stored entry
      EXPECT_LT(entry->region().area(), scene.frame.area() / 8) << what;
      const SeamResponse whole = whole_response(run, f);
      expect_same_part(*entry, whole, what);
      for (double s : c.seams) {
        const auto us = numeric::linspace(s - 0.15, s + 0.15, 301);
        EXPECT_TRUE(same_bits(band_profile(qs[static_cast<size_t>(f)], *entry, us),
                              band_profile(qs[static_cast<size_t>(f)], whole, us)))
            << what << ", seam " << s;
      }
    }
    // The module's whole-frame reads give the same tracks.
    set_fast(false);
    release();
    const auto plain = track_seams(run, quads, n, c.seams);
    set_fast(fast);
    ASSERT_EQ(plain.size(), tracks.size());
    for (size_t k = 0; k < plain.size(); ++k)
      EXPECT_TRUE(same_bits(tracks[k].track, plain[k].track)) << c.what << ", seam " << k;
  }
  release();
  const auto middle = track_seams(run, scene.quads(n), n, std::vector<double>{0.4});
  EXPECT_NEAR(middle[0].track[0], 0.0, 1.0) << "the seam is found";
}

TEST(SeamResponse, AnyPartEqualsTheWholeFrame) {
  lv::testing::TempDir dir("landmarks_seam_any_part");
  const std::string run = dir.path().string();
  cv::Mat noise(97, 333, CV_8U), mask(97, 333, CV_8U, cv::Scalar(255));
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::circle(mask, {120, 40}, 25, cv::Scalar(0), cv::FILLED);
  mask.colRange(300, 333).setTo(cv::Scalar(0));
  testing::write_frame(dir.path(), 0, noise);
  testing::write_mask(dir.path(), 0, mask);
  release();
  const SeamResponse whole = whole_response(run, 0);
  for (int x : {0, 1, 13, 63, 64, 65, 150, 290, 320, 332})
    for (int w : {1, 9, 40, 90})
      for (int y : {0, 5, 60, 96})
        for (int h : {1, 7}) {
          release();
          const cv::Rect part(x, y, w, h);
          const SeamPair r = seam_response(run, 0, part);
          EXPECT_EQ(r->region(), part & cv::Rect(0, 0, 333, 97));
          std::ostringstream what;
          what << part;
          expect_same_part(*r, whole, what.str());
        }
  // A request beyond the entry replaces it with the union of both.
  release();
  seam_response(run, 0, {10, 10, 5, 5});
  const SeamPair grown = seam_response(run, 0, {200, 80, 5, 5});
  EXPECT_EQ(grown->region(), cv::Rect(10, 10, 195, 75));
  EXPECT_EQ(seam_response(run, 0, {12, 12, 2, 2}), grown) << "covered: the stored entry";
  EXPECT_EQ(seam_memo_size(), 1u);
  expect_same_part(*grown, whole, "grown");
  EXPECT_EQ(seam_response(run, 0)->region(), cv::Rect(0, 0, 333, 97)) << "the whole frame";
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
  EXPECT_TRUE(detect_seams(run, only({0, 1}), 5)) << "six profiles";
  EXPECT_FALSE(detect_seams(run, only({0, 3}), 5)) << "five profiles";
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
