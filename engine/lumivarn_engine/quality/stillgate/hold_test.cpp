#include "engine/lumivarn_engine/quality/stillgate/hold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lv::stillgate {
namespace {

using pyjson::Value;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// n frames whose Quad is the square (0, 0) - (100, 100): down is +y.
Value squares(int n) {
  Value q = Value::object();
  for (int f = 0; f < n; ++f)
    q.set(std::to_string(f), pyjson::loads("[[0, 0], [100, 0], [100, 100], [0, 100]]"));
  return q;
}

// The span from (50, 0) to (50, 100 + stretch[f]).
std::vector<EndPair> spans(const std::vector<double>& stretch) {
  std::vector<EndPair> off;
  for (double s : stretch) off.push_back({cv::Point2d(50, 0), cv::Point2d(50, 100 + s)});
  return off;
}

std::vector<landmarks::LandmarkRow> one_landmark(double ref, std::vector<double> series) {
  return {landmarks::LandmarkRow{"v", ref, std::move(series)}};
}

Settings window(double w) {
  Settings s;
  s.DRIFT_WIN = w;
  return s;
}

TEST(DownCoordinate, BasisOfTheQuadsAxesAndParallelAxes) {
  // A square turned by 90 degrees: down points to -x, right to +y.
  const picture::QuadD turned = {cv::Point2d(0, 0), cv::Point2d(0, 10), cv::Point2d(-10, 10),
                                 cv::Point2d(-10, 0)};
  EXPECT_NEAR(*down_coordinate(turned, {-3, 7}), 3.0, 1e-9);
  // A shear: p = 2 D + 1 R with D = (0.6, 0.8) and R = (1, 0).
  const picture::QuadD shear = {cv::Point2d(0, 0), cv::Point2d(10, 0), cv::Point2d(16, 8),
                                cv::Point2d(6, 8)};
  EXPECT_NEAR(*down_coordinate(shear, {2 * 0.6 + 1, 2 * 0.8}), 2.0, 1e-6);
  // All corners on one line: down and right are parallel (or zero).
  const picture::QuadD line = {cv::Point2d(0, 0), cv::Point2d(100, 0), cv::Point2d(200, 0),
                               cv::Point2d(300, 0)};
  EXPECT_FALSE(down_coordinate(line, {1, 1}));
  const picture::QuadD point = {cv::Point2d(5, 5), cv::Point2d(5, 5), cv::Point2d(5, 5),
                                cv::Point2d(5, 5)};
  EXPECT_FALSE(down_coordinate(point, {1, 1}));
}

TEST(HoldUnsupported, WindowsOfFourMeasuredFrames) {
  const std::vector<double> t = {0, 1, 2, 3, 4, 5};
  const auto lm = one_landmark(0.5, std::vector<double>(6, 0.0));
  struct Case {
    const char* what;
    std::vector<double> stretch;
    std::optional<std::vector<EndShares>> vis;
    double drift_win;
    std::optional<double> hold;
  };
  const std::vector<double> jump4 = {0, 0, 0, 4};
  const Case cases[] = {
      // Half of a 4 px stretch lies beyond the landmark at 0.5, at either end.
      {"four frames", jump4, std::nullopt, 15, 2.0},
      {"three frames", {0, 0, 4}, std::nullopt, 15, 0.0},
      {"window too short", jump4, std::nullopt, 2, 0.0},
      {"visibility 0.7 keeps", jump4, std::vector<EndShares>(4, {0.7, 0.7}), 15, 2.0},
      {"below 0.7 blanks", jump4, std::vector<EndShares>{{1, 1}, {1, 1}, {1, 1}, {0.69, 0.69}}, 15,
       0.0},
      {"NaN keeps", jump4, std::vector<EndShares>(4, {NaN, NaN}), 15, 2.0},
      {"short vis blanks nothing later",
       {0, 0, 0, 0, 4},
       std::vector<EndShares>{{0.1, 0.1}},
       15,
       2.0},
      {"constant", {3, 3, 3, 3, 3}, std::nullopt, 15, 0.0},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.stretch.size());
    const auto h =
        hold_unsupported(squares(n), n, spans(c.stretch), lm, t, c.vis, window(c.drift_win));
    ASSERT_EQ(h.has_value(), c.hold.has_value()) << c.what;
    if (h) {
      EXPECT_NEAR(*h, *c.hold, 1e-12) << c.what;
    }
  }
}

TEST(HoldUnsupported, WhatIsMeasured) {
  const std::vector<double> t;
  const Settings cfg = window(15);
  const std::vector<double> jump = {0, 0, 0, 0, 10};
  // Nothing to measure with.
  EXPECT_FALSE(hold_unsupported(squares(5), 5, std::vector<EndPair>{},
                                one_landmark(0.5, std::vector<double>(5, 0)), t, {}, cfg));
  EXPECT_FALSE(hold_unsupported(squares(5), 5, spans(jump), std::vector<landmarks::LandmarkRow>{},
                                t, {}, cfg));
  EXPECT_FALSE(hold_unsupported(squares(5), 5, std::nullopt,
                                one_landmark(0.5, std::vector<double>(5, 0)), t, {}, cfg));
  EXPECT_EQ(hold_unsupported(squares(5), 5, spans(jump),
                             one_landmark(0.5, std::vector<double>(5, NaN)), t, {}, cfg),
            0.0)
      << "no frame measured";
  // A landmark beyond an end leaves that end no gap: references clamp to 0..1.
  EXPECT_EQ(hold_unsupported(squares(5), 5, spans(jump),
                             one_landmark(1.5, std::vector<double>(5, 0)), t, {}, cfg),
            10.0);
  EXPECT_EQ(hold_unsupported(squares(5), 5, spans(jump),
                             one_landmark(-2, std::vector<double>(5, 0)), t, {}, cfg),
            10.0);
  // Frames past the landmark rows, past n or past the end pairs are not measured.
  EXPECT_EQ(hold_unsupported(squares(5), 5, spans(jump),
                             one_landmark(0.5, std::vector<double>(4, 0)), t, {}, cfg),
            0.0);
  EXPECT_EQ(hold_unsupported(squares(5), 4, spans(jump),
                             one_landmark(0.5, std::vector<double>(5, 0)), t, {}, cfg),
            0.0);
  EXPECT_EQ(hold_unsupported(squares(6), 6, spans(jump),
                             one_landmark(0.5, std::vector<double>(6, 0)), t, {}, cfg),
            5.0);
  // Measured frames need not be neighbours: frames 0, 5, 10 and 15 lie within 15 frames, 0 and 16
  // not.
  for (int last : {15, 16}) {
    std::vector<double> stretch(last + 1, 0.0), track(last + 1, NaN);
    stretch[last] = 10;
    for (int f : {0, 5, 10, last}) track[f] = 0;
    EXPECT_EQ(hold_unsupported(squares(last + 1), last + 1, spans(stretch),
                               one_landmark(0.5, track), t, {}, cfg),
              last == 15 ? 5.0 : 0.0)
        << last;
  }
  // A frame whose Quad has parallel axes stays unmeasured; the others still count.
  Value q = squares(6);
  q.set("2", pyjson::loads("[[0, 0], [100, 0], [200, 0], [300, 0]]"));
  EXPECT_EQ(hold_unsupported(q, 6, spans({0, 0, 0, 0, 0, 10}),
                             one_landmark(0.5, std::vector<double>(6, 0)), t, {}, cfg),
            5.0);
  // Errors: a frame missing from the quads, landmark rows of unequal length.
  EXPECT_THROW(hold_unsupported(squares(3), 5, spans(jump),
                                one_landmark(0.5, std::vector<double>(5, 0)), t, {}, cfg),
               std::out_of_range);
  auto uneven = one_landmark(0.5, std::vector<double>(5, 0));
  uneven.push_back({"v", 0.2, std::vector<double>(4, 0)});
  EXPECT_THROW(hold_unsupported(squares(5), 5, spans(jump), uneven, t, {}, cfg),
               std::invalid_argument);
}

}  // namespace
}  // namespace lv::stillgate
