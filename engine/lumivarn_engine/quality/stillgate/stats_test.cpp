#include "engine/lumivarn_engine/quality/stillgate/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/lumivarn_engine/io/timing/timing.hpp"

namespace lv::stillgate {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Element-wise equality with NaN equal to NaN.
void expect_series(const Series& got, const Series& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " [" << i << "]";
    }
  }
}

TEST(RobustFilter, ReplacesIsolatedOutliersReadingOnlyTheInput) {
  struct Case {
    const char* what;
    Series in, out;
  };
  const Case cases[] = {
      {"spike", {0, 0, 0, 9, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
      {"exactly 2.5 off stays", {0, 0, 0, 2.5, 0, 0, 0}, {0, 0, 0, 2.5, 0, 0, 0}},
      {"two samples in the window",
       {0, NaN, NaN, NaN, 9, NaN, NaN, NaN, NaN},
       {0, NaN, NaN, NaN, 9, NaN, NaN, NaN, NaN}},
      {"tests read the input", {0, 10, 10, 0, 0, 0, 0}, {5, 0, 0, 0, 0, 0, 0}},
      {"non-finite samples untouched",
       {0, INFINITY, 0, 9, 0, NaN, 0},
       {0, INFINITY, 0, 0, 0, NaN, 0}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) expect_series(robust_filter(c.in), c.out, c.what);
}

TEST(RemoveJumps, TakesStepsOutOfLaterSamples) {
  struct Case {
    const char* what;
    Series in, out;
  };
  const Case cases[] = {
      {"permanent step", {0, 0, 10, 10, 10}, {0, 0, 0, 0, 0}},
      {"up and down cancel", {0, 0, 10, 0, 0}, {0, 0, 0, 0, 0}},
      {"exactly 4 stays", {0, 4, 4}, {0, 4, 4}},
      {"gap of 3 counts", {0, NaN, NaN, 10}, {0, NaN, NaN, 0}},
      {"gap of 4 does not", {0, NaN, NaN, NaN, 10}, {0, NaN, NaN, NaN, 10}},
      {"raw samples tested", {0, 5, 10, 15}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) expect_series(remove_jumps(c.in), c.out, c.what);
  // The parameters: a 3-high step is a jump for jump = 2; a gap of 2 is too wide for gap = 1.
  expect_series(remove_jumps(Series{0, 3, 3}, 2.0), {0, 0, 0}, "jump 2");
  expect_series(remove_jumps(Series{0, NaN, 10}, 4.0, 1), {0, NaN, 10}, "gap 1");
}

std::vector<double> frame_times(int64_t n) {
  return timing::frame_timing("unused", n).times;
}

Settings window(double drift_win) {
  Settings s;
  s.DRIFT_WIN = drift_win;
  return s;
}

TEST(RangeAndDrift, ThirdsAndSampleCounts) {
  // A ramp of 0.1 per frame: within a third the 5-95 % spread of k samples is 0.09 (k - 1).
  auto ramp = [](int n) {
    Series s(n);
    for (int i = 0; i < n; ++i) s[i] = 0.1 * i;
    return s;
  };
  const auto t = frame_times(40);
  const Settings cfg = window(15);
  struct Case {
    const char* what;
    std::vector<Series> series;
    int64_t n;
    std::optional<double> range, drift;
  };
  const Case cases[] = {
      {"no series", {}, 29, std::nullopt, std::nullopt},
      {"19 finite samples", {Series(19, 1.0)}, 19, std::nullopt, std::nullopt},
      {"n = 28: the last third has 10 frames", {ramp(28)}, 28, std::nullopt, 1.5},
      {"n = 29: the last third has 11", {ramp(29)}, 29, 0.9, 1.5},
      {"constant: numbers, not nothing", {Series(29, 3.0)}, 29, 0.0, 0.0},
      {"cut to n", {ramp(40)}, 29, 0.9, 1.5},
  };
  for (const Case& c : cases) {
    const RangeDrift r = range_and_drift(c.series, t, c.n, cfg);
    ASSERT_EQ(r.range.has_value(), c.range.has_value()) << c.what;
    ASSERT_EQ(r.drift.has_value(), c.drift.has_value()) << c.what;
    if (c.range) {
      EXPECT_NEAR(*r.range, *c.range, 1e-9) << c.what;
    }
    if (c.drift) {
      EXPECT_NEAR(*r.drift, *c.drift, 1e-9) << c.what;
    }
  }
}

TEST(RangeAndDrift, DriftWindowCountsFramesOfTheTimeStamps) {
  // io/timing puts frame i at time i: DRIFT_WIN 15 spans 15 frame steps.
  Series s(40, 0.0);
  for (int i = 20; i < 40; ++i) s[i] = 3.0;  // a step of 3 (no jump) between frames 19 and 20
  const auto t = frame_times(40);
  // Only frames 5 and 20 are both measured and differ: 15 frames apart counts, 16 not.
  Series gappy(40, NaN);
  for (int i : {0, 1, 2, 3, 4, 5}) gappy[i] = 0.0;
  for (int i = 20; i < 40; ++i) gappy[i] = 3.0;
  EXPECT_NEAR(*range_and_drift({gappy}, t, 40, window(15)).drift, 3.0, 1e-12);
  EXPECT_EQ(*range_and_drift({gappy}, t, 40, window(14)).drift, 0.0);
  // Up to 1e-6 beyond the window still counts.
  std::vector<double> late(t.begin(), t.end());
  for (int i = 20; i < 40; ++i) late[i] += 5e-7;
  EXPECT_NEAR(*range_and_drift({gappy}, late, 40, window(15)).drift, 3.0, 1e-12);
  for (int i = 20; i < 40; ++i) late[i] += 1e-6;
  EXPECT_EQ(*range_and_drift({gappy}, late, 40, window(15)).drift, 0.0);
}

TEST(RangeAndDrift, EachResultIsTheLargestOverSeriesTakenSeparately) {
  const auto t = frame_times(33);
  Series wide(33), steep(33, 0.0);
  for (int i = 0; i < 33; ++i) wide[i] = 0.2 * (i % 11);  // 0 .. 2 in every third, drift 2
  for (int i = 22; i < 33; ++i) steep[i] = 3.5;           // flat thirds, a step of 3.5 between two
  const RangeDrift r = range_and_drift({wide, steep}, t, 33, window(15));
  // wide's range (95th - 5th of 0 .. 2) is larger than steep's; steep's drift is larger.
  EXPECT_NEAR(*r.range, 1.8, 1e-9);
  EXPECT_NEAR(*r.drift, 3.5, 1e-9);
  // A time stamp missing for a finite sample is an error, not a read past the end.
  EXPECT_THROW(range_and_drift({wide}, std::span(t).first(10), 33, window(15)), std::out_of_range);
}

}  // namespace
}  // namespace lv::stillgate
