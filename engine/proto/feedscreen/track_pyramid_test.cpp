// The pyramid with derivatives on demand against OpenCV's whole pyramid:
// the derivatives it fills and the tracker's results from it, bit for bit.
#include "engine/proto/feedscreen/track_pyramid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/proto/feedscreen/testscene.hpp"

namespace lv::feedscreen {
namespace {

cv::Mat grey_wall(cv::Size size, int seed) {
  cv::Mat g;
  cv::cvtColor(testscene::wall_canvas(size, seed), g, cv::COLOR_BGR2GRAY);
  return g;
}

TEST(TrackPyramid, TracksAsTheWholePyramidDoes) {
  const cv::Size win(21, 21);
  // An odd size with every level, and one so small that the pyramid stops early.
  for (const cv::Size size : {cv::Size(333, 251), cv::Size(70, 50)}) {
    SCOPED_TRACE(size);
    const cv::Mat a = grey_wall(size + cv::Size(4, 3), 3);
    const cv::Mat prev = a(cv::Rect({0, 0}, size)).clone();
    const cv::Mat next = a(cv::Rect({4, 3}, size)).clone();

    std::vector<cv::Point2f> pts;
    cv::goodFeaturesToTrack(prev, pts, 60, 0.01, 5);
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    // The corners and sides of the picture, and just beyond them.
    for (const cv::Point2f p : {cv::Point2f(0, 0),
                                {w - 1, h - 1},
                                {w - 0.3f, 0.5f},
                                {-4, h / 2},
                                {w + 3, h / 2},
                                {w / 2, -11},
                                {w / 2, h + 9},
                                {1e6f, 5}})
      pts.push_back(p);

    // Stale derivatives of another picture in every buffer first, so that a
    // window left unfilled changes the result.
    TrackPyramid from, to;
    std::vector<cv::Point2f> grid;
    for (int y = 0; y < size.height; y += 4)
      for (int x = 0; x < size.width; x += 4) grid.emplace_back(float(x), float(y));
    for (TrackPyramid* p : {&from, &to}) {
      p->build(grey_wall(size, 9), win, 3);
      p->fill(grid);
    }
    from.build(prev, win, 3);
    to.build(next, win, 3);
    std::vector<cv::Point2f> asked = pts;
    asked.emplace_back(std::nanf(""), 3.0f);  // skipped, not a crash
    from.fill(asked);

    std::vector<cv::Mat> whole;
    const int top = cv::buildOpticalFlowPyramid(prev, whole, win, 3);
    ASSERT_EQ(from.levels().size(), whole.size());
    EXPECT_EQ(from.source().data, prev.data);
    // Each point's window on each level holds OpenCV's derivatives.
    for (int l = 0; l <= top; ++l) {
      const cv::Mat mine = from.levels()[2 * l + 1], ref = whole[2 * l + 1];
      ASSERT_EQ(mine.size(), ref.size());
      for (const cv::Point2f& p : pts) {
        const float s = 1.0f / float(1 << l);
        const cv::Rect r =
            cv::Rect(int(std::floor(p.x * s)) - 11, int(std::floor(p.y * s)) - 11, 23, 23) &
            cv::Rect({0, 0}, ref.size());
        if (r.empty()) continue;
        EXPECT_EQ(cv::norm(mine(r), ref(r), cv::NORM_INF), 0.0) << "level " << l << " " << p;
      }
    }

    std::vector<cv::Point2f> got, want;
    std::vector<uchar> st_got, st_want;
    cv::calcOpticalFlowPyrLK(from.levels(), to.levels(), pts, got, st_got, cv::noArray(), win, 3);
    cv::calcOpticalFlowPyrLK(prev, next, pts, want, st_want, cv::noArray(), win, 3);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(st_got, st_want);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(cv::Point2f)), 0);
    // Not vacuous: most corners are found, moved by the known offset.
    int found = 0;
    for (size_t i = 0; i < 60 && i < pts.size(); ++i)
      found += st_want[i] && std::hypot(want[i].x - pts[i].x + 4, want[i].y - pts[i].y + 3) < 0.5;
    EXPECT_GT(found, static_cast<int>(pts.size() - 8) / 2);
  }
}

TEST(TrackPyramid, RefusesPicturesItCannotTrack) {
  TrackPyramid p;
  EXPECT_THROW(p.build(cv::Mat(), {21, 21}, 3), std::invalid_argument);
  EXPECT_THROW(p.build(cv::Mat(40, 40, CV_8UC3), {21, 21}, 3), std::invalid_argument);
  EXPECT_TRUE(p.levels().empty());
}

}  // namespace
}  // namespace lv::feedscreen
