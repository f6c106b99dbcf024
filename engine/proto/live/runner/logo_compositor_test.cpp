// The simple logo compositor on plain pictures whose result is known by hand:
// regions too small to draw, show-through and the cloth ramp, bad inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/proto/live/runner/logo_compositor.hpp"

namespace lv::live {
namespace {

// The 5 x 5 grid of an axis-aligned rectangle.
PrintMesh rect_mesh(float x, float y, float w, float h) {
  PrintMesh m;
  for (int r = 0; r <= MESH_CELLS; ++r)
    for (int c = 0; c <= MESH_CELLS; ++c)
      m[size_t(r * 5 + c)] = {x + w * c / MESH_CELLS, y + h * r / MESH_CELLS};
  return m;
}

cv::Mat opaque_logo(cv::Scalar bgr) {
  return cv::Mat(60, 100, CV_8UC4, cv::Scalar(bgr[0], bgr[1], bgr[2], 255));
}

TEST(LogoCompositor, RegionUnderFourPixelsGivesTheFrameItself) {
  const cv::Mat frame(100, 160, CV_8UC3, cv::Scalar(90, 100, 110));
  const cv::Mat cloth(100, 160, CV_32F, cv::Scalar(1));
  const LogoCompositor comp(opaque_logo({255, 255, 255}));
  const struct {
    const char* what;
    PrintMesh mesh;
  } cases[] = {
      {"left of the frame", rect_mesh(-80, 20, 60, 40)},
      {"right of the frame", rect_mesh(162, 20, 60, 40)},
      {"above the frame", rect_mesh(20, -70, 60, 40)},
      {"below the frame", rect_mesh(20, 103, 60, 40)},
      {"far off, past any int", rect_mesh(-1e12f, -1e12f, 10, 10)},
  };
  for (const auto& c : cases) {
    const cv::Mat out = comp(frame, c.mesh, cloth);
    EXPECT_EQ(out.data, frame.data) << c.what;
  }
}

// A white opaque logo over a uniform grey frame: the shading ratio is 1, so
// inside the print the result is grey * (1 - a) + white * a with a = 0.96 x
// the cloth ramp; outside the region every pixel stays.
TEST(LogoCompositor, OpacityAndClothRamp) {
  const cv::Mat frame(120, 200, CV_8UC3, cv::Scalar(100, 100, 100));
  const cv::Mat before = frame.clone();
  const LogoCompositor comp(opaque_logo({255, 255, 255}));
  const PrintMesh mesh = rect_mesh(50, 30, 100, 60);
  const struct {
    float cloth;
    int centre;  // expected level at the print's centre
  } cases[] = {
      {0.2f, 100},   // not cloth: untouched
      {0.35f, 100},  // ramp starts
      {0.55f, 100 + int(std::lround(0.5 * 0.96 * 155))},
      {0.9f, int(100 * 0.04 + 255 * 0.96 + 0.5)},  // shows through with 0.04
  };
  for (const auto& c : cases) {
    const cv::Mat cloth(frame.size(), CV_32F, cv::Scalar(c.cloth));
    const cv::Mat out = comp(frame, mesh, cloth);
    ASSERT_NE(out.data, frame.data);
    EXPECT_NEAR(out.at<cv::Vec3b>(60, 100)[1], c.centre, 1) << "cloth " << c.cloth;
    // Region is x 48..153, y 28..93; the softening reaches a pixel or two past the mesh.
    cv::Mat outside = cv::Mat::ones(frame.size(), CV_8U);
    outside(cv::Rect(48, 28, 105, 65)).setTo(0);
    EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF, outside), 0) << "cloth " << c.cloth;
    if (c.cloth <= 0.35f) {
      EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF), 0);
    }
  }
  EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0);  // the input is never written
}

TEST(LogoCompositor, RefusesWhatItCannotDraw) {
  const cv::Mat frame(80, 80, CV_8UC3, cv::Scalar::all(50));
  const cv::Mat cloth(80, 80, CV_32F, cv::Scalar(1));
  const LogoCompositor comp(opaque_logo({0, 0, 255}));
  PrintMesh m = rect_mesh(10, 10, 40, 40);
  m[7].x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(comp(frame, m, cloth), std::invalid_argument);
  m[7].x = std::numeric_limits<float>::infinity();
  EXPECT_THROW(comp(frame, m, cloth), std::invalid_argument);
  EXPECT_THROW(comp(frame, rect_mesh(10, 10, 40, 40), cloth(cv::Rect(0, 0, 30, 30))),
               std::invalid_argument);
  EXPECT_THROW(LogoCompositor(cv::Mat(10, 10, CV_8UC3)), std::invalid_argument);
}

}  // namespace
}  // namespace lv::live
