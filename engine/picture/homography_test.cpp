/*
 * Checks that homography carries listed corners onto their counterparts both ways, that double
 * quads yield the very same matrix through float32 corners, that collinear corners give an
 * unusable matrix, and the quad and mesh helpers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/picture/homography.hpp"
#include "engine/picture/quad.hpp"

namespace lv::picture {
namespace {

// Applies h in homogeneous coordinates, dividing by the third component to return to the plane.
cv::Point2d apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
  return {v[0] / v[2], v[1] / v[2]};
}

TEST(Homography, CarriesCornersOntoCorners) {
  const std::vector<QuadF> quads = {
      rect_quad(100.f, 50.f, 200.f, 200.f),
      {cv::Point2f(120, 60), cv::Point2f(200, 90), cv::Point2f(190, 200), cv::Point2f(110, 150)},
      // Listed from the top-right corner: the square turns a quarter.
      {cv::Point2f(300, 50), cv::Point2f(300, 250), cv::Point2f(100, 250), cv::Point2f(100, 50)},
  };
  const QuadF unit = unit_square<float>();
  for (const QuadF& q : quads) {
    SCOPED_TRACE(q[0]);
    const cv::Matx33d h = unit_square_homography(q);
    // The reverse map is solved on its own rather than by inverting h, so both directions of the
    // solver are exercised.
    const cv::Matx33d back = homography(q, unit);
    for (size_t k = 0; k < 4; ++k) {
      const cv::Point2d p = apply(h, unit[k]);
      EXPECT_NEAR(p.x, q[k].x, 1e-6);
      EXPECT_NEAR(p.y, q[k].y, 1e-6);
      const cv::Point2d u = apply(back, q[k]);
      EXPECT_NEAR(u.x, unit[k].x, 1e-9);
      EXPECT_NEAR(u.y, unit[k].y, 1e-9);
    }
    // A double quad goes through the same float32 corners.
    EXPECT_EQ(cv::norm(unit_square_homography(points_cast<double>(q)), h, cv::NORM_INF), 0.0);
  }
  // Three corners on one line span no quadrilateral.
  const cv::Matx33d flat = unit_square_homography(
      QuadF{cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(2, 0), cv::Point2f(0, 1)});
  // A matrix counts as degenerate when it has non-finite entries or a near-zero determinant;
  // either one passes.
  EXPECT_FALSE(cv::checkRange(cv::Mat(flat)) && std::abs(cv::determinant(flat)) > 1e-12);
}

TEST(QuadAndMesh, CornersAndConversions) {
  Mesh<float, 25> m{};
  // Fills a 5x5 mesh row by row with (column, row): index 0 is (0,0), 4 is (4,0), 24 is (4,4) and
  // 20 is (0,4), the expected corners.
  for (int i = 0; i < 25; ++i) m[static_cast<size_t>(i)] = {float(i % 5), float(i / 5)};
  const QuadF c = mesh_corners(m);
  EXPECT_EQ(c, (QuadF{cv::Point2f(0, 0), cv::Point2f(4, 0), cv::Point2f(4, 4), cv::Point2f(0, 4)}));

  const QuadD q = {cv::Point2d(1.5, 2), cv::Point2d(3, 4), cv::Point2d(5, 6.25), cv::Point2d(7, 8)};
  // A round trip through to_mat must give back the identical quad, halves and quarters included.
  EXPECT_EQ(quad_from_mat(to_mat(q)), q);
  // A 1x8 int row of x,y pairs is also read; the fourth corner comes from elements 6 and 7.
  cv::Mat flat = (cv::Mat_<int>(1, 8) << 1, 2, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(quad_from_mat(flat)[3], cv::Point2d(7, 8));
  // A 3x2 matrix holds only three points, so it is refused.
  EXPECT_THROW(quad_from_mat(cv::Mat::zeros(3, 2, CV_64F)), std::invalid_argument);

  // 0.1 becomes the nearest float, as a direct float cast gives.
  EXPECT_EQ(points_cast<float>(QuadD{cv::Point2d(0.1, 0), {}, {}, {}})[0].x, 0.1f);
  EXPECT_TRUE(all_finite(q));
  EXPECT_FALSE(all_finite(QuadD{cv::Point2d(NAN, 0), {}, {}, {}}));
}

}  // namespace
}  // namespace lv::picture
