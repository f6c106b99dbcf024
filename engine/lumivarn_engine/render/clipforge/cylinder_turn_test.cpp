/*
 * Checks the cylinder turn on synthetic data. One test writes upright masks to disk and runs the
 * whole step; a table of cases drives turn_on_cylinder directly with hand-worked angles and
 * printed degrees; the last two cover the errors raised for short inputs and the clamping of quad
 * centres. Expected positions are rebuilt from the same sine and arcsine formulas, so changes to
 * clamping or rounding show up as mismatches.
 */
#include "engine/lumivarn_engine/render/clipforge/cylinder_turn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"

namespace cf = lv::clipforge;
namespace fs = std::filesystem;
using lv::picture::QuadD;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every turn message ends with this text after the rounded degrees.
const std::string kTail = " deg towards the middle of the visible side\n";

// Axis-aligned w x h box centred on (cx, cy), corners clockwise from top-left in image
// coordinates, so its mean x is exactly cx.
QuadD quad_at(double cx, double cy, double w = 40, double h = 30) {
  return {cv::Point2d(cx - w / 2, cy - h / 2), cv::Point2d(cx + w / 2, cy - h / 2),
          cv::Point2d(cx + w / 2, cy + h / 2), cv::Point2d(cx - w / 2, cy + h / 2)};
}

double mean_x(const QuadD& q) {
  return (q[0].x + q[1].x + q[2].x + q[3].x) / 4;
}

// Builds an n x 2 CV_64F profile, one (axis x, radius) row per frame, the layout turn_on_cylinder
// requires.
cv::Mat profile(const std::vector<std::pair<double, double>>& rows) {
  cv::Mat p(static_cast<int>(rows.size()), 2, CV_64F);
  for (size_t i = 0; i < rows.size(); ++i) {
    p.at<double>(static_cast<int>(i), 0) = rows[i].first;
    p.at<double>(static_cast<int>(i), 1) = rows[i].second;
  }
  return p;
}

// Upright masks: the object spans x 440..560 (axis 500, half width 60); the
// logo sits 30 px right of the axis, so every angle is 30 degrees.
TEST(CylinderTurn, UprightMasksTurnTheLogoOntoTheAxis) {
  const fs::path d = fs::path(LV_BINARY_DIR) / "tests" / "cylinder_turn" / "masks";
  // Starts from an empty directory so masks left by an earlier run cannot be read.
  fs::remove_all(d);
  fs::create_directories(d);
  const int n = 5;
  cv::Mat mask(400, 800, CV_8U, cv::Scalar(0));
  // Range ends are exclusive: columns 440..560, 121 px, with middle 500 and half width 60.
  mask(cv::Range(50, 350), cv::Range(440, 561)).setTo(255);
  std::vector<QuadD> quads;
  for (int i = 0; i < n; ++i) {
    cv::imwrite((d / lv::names::frame(i, "png")).string(), mask);
    quads.push_back(quad_at(530, 200 + i));
  }
  const std::vector<QuadD> before = quads;
  std::ostringstream out;
  // No facing list, so all five frames vote; each angle is asin(30 / 60) = 30 deg, and so is the
  // median.
  const cf::CylinderTurn t = cf::cylinder_turn(d.string(), quads, n, 800, 400, std::nullopt, out);
  EXPECT_EQ(out.str(), "cylinder: logo turned 30" + kTail);
  ASSERT_EQ(t.profile.rows, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(t.profile.at<double>(i, 0), 500.0, 1e-9);
    EXPECT_NEAR(t.profile.at<double>(i, 1), 60.0, 1e-9);
    for (int k = 0; k < 4; ++k) {
      // Turning by the median puts each logo on the axis: 530 - 30 = 500, y unchanged.
      EXPECT_NEAR(quads[i][k].x, before[i][k].x - 30.0, 1e-9);
      EXPECT_EQ(quads[i][k].y, before[i][k].y);
    }
    EXPECT_NEAR(t.centres.at<double>(i, 0), 500.0, 1e-9);
    EXPECT_NEAR(t.centres.at<double>(i, 1), 200.0 + i, 1e-9);
  }
}

TEST(CylinderTurn, AnglesTurnsAndPrintedDegrees) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> profile;  // axis, radius per frame
    std::vector<double> centre_x;
    std::optional<std::vector<double>> facing;
    double turn;                  // radians
    std::vector<double> moved_x;  // mean x after the turn
    const char* degrees;
  };
  // asin(0.99) is about 1.4293 rad, 81.9 deg, printed as 82.
  const double th14 = std::asin(0.99);  // a quotient of 1.4 is clamped
  const double th05 = std::asin(0.5), th02 = std::asin(0.2);
  const double m03 = -0.3 * std::numbers::pi / 180;
  // quotient_clamped: (584 - 500) / 60 = 1.4, clamped to 0.99, and the lone frame lands on the
  // axis. small_radius: frame 0 gives 0.5 / 1, frame 1 gives 0.2 / 1, and a facing of exactly 0.5
  // does not vote. all_hidden: frame 1 gives -60 / 60 = -1, clamped to -0.99, so it moves to
  // 440.6. nan_radius: frame 1 alone votes with -0.3 deg, lands on 500, and the rounded negative
  // angle prints as -0.
  const Case cases[] = {
      {"quotient_clamped", {{500, 60}}, {584}, std::nullopt, th14, {500}, "82"},
      // The angle divides by max(r, 1) = 1, the new place uses r = 0.4; frame 1
      // is hidden and does not count, but moves.
      {"small_radius",
       {{100, 0.4}, {100, 0.4}},
       {100.5, 100.2},
       std::vector<double>{1.0, 0.5},
       th05,
       {100, 100 + 0.4 * std::sin(th02 - th05)},
       "30"},
      // All hidden: no turn; within 0.99 r stays, farther out is pulled to 0.99 r.
      {"all_hidden",
       {{500, 60}, {500, 60}},
       {530, 440},
       std::vector<double>{0.0, 0.5},
       0.0,
       {530, 500 - 0.99 * 60},
       "0"},
      // A NaN radius keeps its quad and does not count.
      {"nan_radius",
       {{500, kNaN}, {500, 60}},
       {530, 500 + 60 * std::sin(m03)},
       std::nullopt,
       m03,
       {530, 500},
       "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n comes from the centres, so each profile and facing list is exactly as long as the clip.
    const int n = static_cast<int>(c.centre_x.size());
    std::vector<QuadD> quads;
    for (double x : c.centre_x) quads.push_back(quad_at(x, 100));
    std::ostringstream out;
    const double turn = cf::turn_on_cylinder(profile(c.profile), quads, n, c.facing, out);
    // The expected turns are built from the same asin expressions, so a tight 1e-12 tolerance
    // holds.
    EXPECT_NEAR(turn, c.turn, 1e-12);
    EXPECT_EQ(out.str(), std::string("cylinder: logo turned ") + c.degrees + kTail);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(mean_x(quads[i]), c.moved_x[i], 1e-9) << i;
      // Corners 0 and 1 form the top edge; a width still 40 shows the quad was shifted, not
      // reshaped.
      EXPECT_NEAR(quads[i][1].x - quads[i][0].x, 40.0, 1e-9);  // shape kept
    }
  }
  // Pins th14 to a literal so the clamped angle is checked against a number, not only against its
  // own expression.
  EXPECT_NEAR(th14, 1.4293, 1e-4);
}

TEST(CylinderTurn, ShortFacingAndMissingQuadsAreErrors) {
  std::vector<QuadD> quads{quad_at(10, 10), quad_at(20, 10)};
  std::ostringstream out;
  // One facing value for two frames is an invalid_argument; three frames with two quads is
  // out_of_range, raised by the quad check before the profile or facing are looked at.
  EXPECT_THROW(
      cf::turn_on_cylinder(profile({{0, 5}, {0, 5}}), quads, 2, std::vector<double>{1.0}, out),
      std::invalid_argument);
  EXPECT_THROW(cf::turn_on_cylinder(profile({{0, 5}, {0, 5}, {0, 5}}), quads, 3, std::nullopt, out),
               std::out_of_range);
  // need_facing throws before the nonexistent mask directory is read, so this invalid_argument
  // comes from the short facing list.
  EXPECT_THROW(
      cf::cylinder_turn("no-such-masks", quads, 2, 100, 100, std::vector<double>{1.0}, out),
      std::invalid_argument);
  // Nothing is printed when a call throws, since the message is written only after the quads are
  // moved.
  EXPECT_EQ(out.str(), "");
}

TEST(QuadCentres, NaNBecomesZeroAndCentresStayInTheBand) {
  // With 1920 x 1080 the band is -4 x 1920 = -7680 to 5 x 1920 = 9600; the far quads are clamped
  // to its ends.
  std::vector<QuadD> quads{quad_at(100, 50), quad_at(1e9, 50), quad_at(-1e9, 20), quad_at(300, 40)};
  // One NaN corner makes the mean x NaN, which becomes 0, while the y mean stays 40.
  quads[3][2].x = kNaN;
  const cv::Mat c = cf::quad_centres(quads, 4, 1920, 1080);
  EXPECT_EQ(c.at<double>(0, 0), 100.0);
  EXPECT_EQ(c.at<double>(0, 1), 50.0);
  EXPECT_EQ(c.at<double>(1, 0), 9600.0);
  EXPECT_EQ(c.at<double>(2, 0), -7680.0);
  EXPECT_EQ(c.at<double>(3, 0), 0.0);
  EXPECT_EQ(c.at<double>(3, 1), 40.0);
}

}  // namespace
