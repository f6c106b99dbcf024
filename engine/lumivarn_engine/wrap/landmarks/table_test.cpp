/*
 * Checks landmark_table against hand-traced values, first through Quads only and then with grids
 * mixed in. It also checks clean and wobble_stats against answers from the Python oracle on a
 * seeded table, and pins their thresholds with boundary rows.
 */
#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "engine/lumivarn_engine/wrap/meshsheet/meshsheet.hpp"

namespace lv::landmarks {
namespace {

// The decal's corners in frame f: x 100..300, y 100..400 moved down by dy.
pyjson::Value rect(double dy) {
  auto pt = [](double x, double y) { return pyjson::Value::array({x, y}); };
  return pyjson::Value::array(
      {pt(100, 100 + dy), pt(300, 100 + dy), pt(300, 400 + dy), pt(100, 400 + dy)});
}

LandmarkEntry entry(const std::string& axis, int64_t ref, Track pos) {
  return {axis, ref, std::move(pos)};
}

// Trace: point (200, 220) in rect(0) has v = 120 / 300 = 0.4 and u = 0.5. In frame 2 the decal
// moved down 2 px, so v = 118 / 300, and the change times 300 is -2. The null frame 3 stays NaN,
// and frame 7 lies beyond n.
TEST(LandmarkTable, DisplacementsThroughQuads) {
  pyjson::Value quads = pyjson::Value::object();
  quads.set("0", rect(0));
  quads.set("1", rect(0));
  quads.set("2", rect(2));  // the decal slid 2 px down
  quads.set("3", nullptr);  // not measured
  quads.set("4", rect(0));
  const int64_t n = 5;
  const std::vector<LandmarkEntry> lms = {
      // v 0.40 -> 0.41 on a 300 px decal: 3 px; fixed on the object: -2 px when the decal slides.
      entry("v", 0,
            {{0, {200, 220}}, {1, {200, 223}}, {2, {200, 220}}, {3, {200, 220}}, {7, {0, 0}}}),
      // u 0.40 -> 0.41 on a 200 px decal: 2 px; any other axis text measures u.
      entry("u", 1, {{1, {180, 250}}, {0, {182, 250}}}),
      entry("x", 1, {{1, {180, 250}}, {0, {182, 250}}}),
      // No usable quad in the reference frame: no row.
      entry("v", 3, {{3, {200, 220}}, {0, {200, 220}}}),
      // Reference at n or later still gives a row, without its 0.
      entry("v", 6, {{6, {200, 220}}, {1, {200, 226}}}),
  };
  // Frame 6 needs a Quad so the entry referenced there is measurable, even though its own frame
  // has no place in a row of 5.
  quads.set("6", rect(0));
  const auto table = landmark_table(quads, n, lms);
  ASSERT_EQ(table.size(), 4u);
  const double nan = std::nan("");
  struct Want {
    const char* axis;
    double u;
    std::vector<double> row;
  } want[] = {{"v", 0.5, {0, 3, -2, nan, nan}},
              {"u", 0.4, {2, 0, nan, nan, nan}},
              {"x", 0.4, {2, 0, nan, nan, nan}},
              {"v", 0.5, {nan, 6, nan, nan, nan}}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].axis, want[i].axis);
    EXPECT_NEAR(table[i].u, want[i].u, 1e-6);
    ASSERT_EQ(table[i].series.size(), 5u);
    for (size_t f = 0; f < 5; ++f) {
      if (std::isnan(want[i].row[f]))
        EXPECT_TRUE(std::isnan(table[i].series[f])) << f;
      else
        EXPECT_NEAR(table[i].series[f], want[i].row[f], 1e-4) << f;
    }
  }
  // The reference frame subtracts a value from itself, so it is exactly zero, not merely near it.
  EXPECT_EQ(table[0].series[0], 0.0) << "the reference frame is exactly 0";
  EXPECT_TRUE(landmark_table(quads, n, {}).empty());
  // The entry has no position at its reference frame 0.
  EXPECT_THROW(landmark_table(quads, n, {entry("v", 0, {{1, {1, 1}}})}), std::out_of_range);
  // A null quad (frame 3) only leaves NaN, but a frame key that is absent raises instead.
  pyjson::Value few = quads;
  few.erase("1");
  EXPECT_THROW(landmark_table(few, n, lms), std::out_of_range) << "a measured frame without a quad";
}

// The decal's grid: its corners as rect(0), the middle row bulged out to
// x 80..320 (240 px wide).
cv::Mat bulged_grid() {
  // Nodes lie on rows y 100, 250, 400. The outer rows run x 100..300, while the middle row runs x
  // 80..320.
  cv::Mat g(3, 3, CV_64FC2);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      const double x = j == 1 ? 80 + 120.0 * i : 100 + 100.0 * i;
      g.at<cv::Vec2d>(j, i) = {x, 100 + 150.0 * j};
    }
  return g;
}

// The grids cover frames 0..2 only, so frame 3 has no grid and uses its Quad. Frame 2's grid holds
// a NaN node, which fails checkRange.
TEST(LandmarkTable, GridsWhereValidQuadsElsewhere) {
  pyjson::Value quads = pyjson::Value::object();
  for (int f = 0; f < 4; ++f) quads.set(std::to_string(f), rect(0));
  const std::vector<LandmarkEntry> lms = {
      entry("u", 0, {{0, {180, 250}}, {1, {182, 250}}, {2, {182, 250}}, {3, {182, 250}}}),
      entry("v", 0, {{0, {200, 220}}, {1, {200, 223}}, {2, {200, 223}}, {3, {200, 223}}})};
  cv::Mat broken = bulged_grid();
  broken.at<cv::Vec2d>(2, 2)[0] = std::nan("");
  // Frame 0 and 1 through the grid, 2 through its quad (a NaN node), 3 beyond the grids.
  const std::vector<cv::Mat> grids = {bulged_grid(), bulged_grid(), broken};
  const auto table = landmark_table(quads, 4, lms, &grids);
  ASSERT_EQ(table.size(), 2u);

  const auto g = meshsheet::Grid::from_mat(bulged_grid());
  const cv::Point2d uv0 = meshsheet::inverse_map(g, {cv::Point2d(180, 250)})[0];
  const cv::Point2d uv1 = meshsheet::inverse_map(g, {cv::Point2d(182, 250)})[0];
  // Exact equality holds because the reference goes through the same inverse_map call.
  EXPECT_EQ(table[0].u, uv0.x);
  EXPECT_NEAR(table[0].series[1], (uv1.x - uv0.x) * 240.0, 1e-12) << "u: the middle row's width";
  // Quad path against a grid reference: the quad's u of 182 is 0.41.
  EXPECT_NEAR(table[0].series[2], (0.41 - uv0.x) * 200.0, 1e-4);
  // Frames 2 and 3 share the same Quad and point, so they give the same value.
  EXPECT_NEAR(table[0].series[3], table[0].series[2], 1e-9);

  const cv::Point2d v0 = meshsheet::inverse_map(g, {cv::Point2d(200, 220)})[0];
  const cv::Point2d v1 = meshsheet::inverse_map(g, {cv::Point2d(200, 223)})[0];
  EXPECT_NEAR(table[1].series[1],
              (v1.y - v0.y) * meshsheet::column_height(g, std::clamp(v1.x, 0.0, 1.0)), 1e-12);
}

// Seeded landmark tables with gaps, jumps and outliers against NumPy/SciPy.
TEST(LandmarkCleaning, CleanAndWobbleMatchTheArrayCode) {
  // The fixed seed keeps the table repeatable. The oracle gets the table itself as JSON, not the
  // generator.
  std::mt19937 rng(26);
  std::normal_distribution<double> noise(0.0, 0.4);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int frames = 150;
  const double nan = std::nan("");
  std::vector<LandmarkRow> table;
  for (int r = 0; r < 16; ++r) {
    // Rows with r % 5 == 4 (4, 9, 14) form a "w" group; of the others, odd r is "u" and even r is
    // "v".
    LandmarkRow row{r % 5 == 4 ? "w" : (r % 2 ? "u" : "v"), 0.1 * r, {}};
    const double amp = unit(rng) * 3, speed = unit(rng) * 0.05;
    // Rows 3 ("u") and 6 ("v") sit 6 px off their groups, past the 3 px median-deviation limit.
    const double off = r == 3 || r == 6 ? 6.0 : 0.0;  // moves unlike its group
    for (int f = 0; f < frames; ++f) {
      double x = off + amp * std::sin(0.1 * f) + speed * f + noise(rng);
      // Row 5 jumps by 8 px every ninth frame.
      if (r == 5 && f % 9 == 0) x += 8;                               // jumpy
      if (unit(rng) < 0.15 || (r == 7 && f > 20 && f < 60)) x = nan;  // gaps
      // Row 8 has at most 12 measured frames, and the random gaps can take it below the 12 that
      // clean needs.
      if (r == 8 && f >= 12) x = nan;                                 // 12 measured at most
      row.series.push_back(x);
    }
    table.push_back(std::move(row));
  }
  // The all-NaN row has no measured frame at all.
  table.push_back({"v", 0.0, std::vector<double>(frames, nan)});
  // These windows include one reaching past the 150 frames, one starting at the end, and one of
  // zero width.
  const std::vector<std::pair<int64_t, int64_t>> windows = {{0, 40},    {40, 80},   {80, 150},
                                                            {100, 200}, {150, 160}, {30, 30}};

  // NaN is sent as JSON null.
  auto table_json = [](const std::vector<LandmarkRow>& t) {
    pyjson::Value out = pyjson::Value::array();
    for (const auto& r : t) {
      pyjson::Value s = pyjson::Value::array();
      for (double v : r.series) s.push_back(std::isnan(v) ? pyjson::Value() : pyjson::Value(v));
      out.push_back(pyjson::Value::array({r.axis, r.u, s}));
    }
    return out;
  };
  pyjson::Value wins = pyjson::Value::array();
  for (const auto& [a, b] : windows) wins.push_back(pyjson::Value::array({a, b}));
  const auto kept = clean(table);
  // One interpreter run answers three requests: the kept row indices from clean, then wobble over
  // the kept rows and over the whole table.
  const pyjson::Value answers = testing::oracle(
      pyjson::Value::array({pyjson::Value::array({"clean", table_json(table)}),
                            pyjson::Value::array({"wobble", table_json(kept), wins}),
                            pyjson::Value::array({"wobble", table_json(table), wins})}));
  ASSERT_EQ(answers.size(), 3u);

  std::vector<double> want_u;
  // The oracle names kept rows by index; both sides are compared as their u values in order.
  for (const auto& i : answers.at(size_t{0}).as_array()) want_u.push_back(table[i.as_int()].u);
  std::vector<double> got_u;
  for (const auto& r : kept) got_u.push_back(r.u);
  EXPECT_EQ(got_u, want_u);
  // This requires at least four rows removed.
  EXPECT_LT(kept.size(), table.size() - 3) << "the outliers, the jumpy and the sparse rows go";

  for (size_t a = 1; a < 3; ++a) {
    const auto stats = wobble_stats(a == 1 ? kept : table, windows);
    const auto& want = answers.at(a).as_object();
    // Keys must match in order, and Wobble's defaulted == compares every field exactly.
    ASSERT_EQ(stats.size(), want.size());
    for (size_t i = 0; i < stats.size(); ++i) {
      EXPECT_EQ(stats[i].first, want[i].first);
      const auto& w = want[i].second;
      EXPECT_EQ(stats[i].second, (Wobble{w.at(size_t{0}).as_int(), w.at(size_t{1}).as_double(),
                                         w.at(size_t{2}).as_double(), w.at(size_t{3}).as_double()}))
          << stats[i].first;
    }
  }
  EXPECT_THROW(wobble_stats(table, {{-1, 10}}), std::invalid_argument);
  EXPECT_TRUE(wobble_stats({}, windows).empty());
  EXPECT_TRUE(clean({}).empty());
}

TEST(LandmarkCleaning, Boundaries) {
  const double nan = std::nan("");
  auto row = [](const std::string& axis, std::vector<double> s) {
    return LandmarkRow{axis, 0.0, std::move(s)};
  };
  // 11 or 12 measured entries; a 95th-percentile jump of exactly 2.5.
  std::vector<double> eleven(20, nan), twelve(20, nan), jump(12, 0.0);
  for (int i = 0; i < 11; ++i) eleven[i] = twelve[i] = 0.1 * i;
  twelve[11] = 1.1;
  for (int i = 0; i < 12; ++i) jump[i] = i % 2 ? 2.5 : 0.0;
  const auto kept = clean({row("u", eleven), row("u", twelve), row("u", jump)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].series[11], 1.1) << "the row of 12";
  // A group of two is not judged; a deviation of exactly 3 stays.
  const std::vector<double> zero(15, 0.0), three(15, 3.0), four(15, 4.0);
  EXPECT_EQ(clean({row("v", zero), row("v", four)}).size(), 2u);
  EXPECT_EQ(clean({row("v", zero), row("v", zero), row("v", three)}).size(), 3u);
  EXPECT_EQ(clean({row("v", zero), row("v", zero), row("v", four)}).size(), 2u);
  EXPECT_THROW(clean({row("v", zero), row("v", zero), row("v", std::vector<double>(14, 0.0))}),
               std::invalid_argument);

  // A straight line once its gap is closed up has no wobble; 15 samples are
  // needed (the window 0-14 holds 10).
  std::vector<double> line(40);
  // Frames 0..9 hold 0..4.5 and frames 20..39 hold 5..14.5. With the NaN gap closed, the 30
  // samples form one straight line with step 0.5, so the Savitzky-Golay residual is 0. Window 0-14
  // has only 10 samples, below 15, so it gets no key.
  for (int i = 0; i < 40; ++i) line[i] = i < 10 ? 0.5 * i : i >= 20 ? 0.5 * (i - 10) : nan;
  const auto stats = wobble_stats({row("u", line), row("v", line)}, {{0, 40}, {0, 14}});
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].first, "u0-40");
  EXPECT_EQ(stats[1].first, "v0-40");
  EXPECT_EQ(stats[0].second.wobble, 0.0);
  EXPECT_EQ(stats[0].second.n, 1);
}

}  // namespace
}  // namespace lv::landmarks
