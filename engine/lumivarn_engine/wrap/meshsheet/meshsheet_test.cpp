/*
 * Checks forward at nodes, between nodes and past the edges. It checks inverse_map against known
 * decal coordinates on affine and curved grids, and tests its start and a singular case. It also
 * checks column_height and the refusal of bad grids. make_grid samples a function at each node's
 * decal coordinates.
 */
#include "engine/lumivarn_engine/wrap/meshsheet/meshsheet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace lv::meshsheet {
namespace {

Grid make_grid(int rows, int cols, const std::function<cv::Point2d(double, double)>& f) {
  std::vector<cv::Point2d> nodes;
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i)
      nodes.push_back(f(double(i) / (cols - 1), double(j) / (rows - 1)));
  return Grid(rows, cols, std::move(nodes));
}

// An evenly spaced parallelogram lattice: forward is affine in (u, v).
cv::Point2d lattice(double u, double v) {
  // Bilinear interpolation reproduces an affine map exactly, so inverse_map should recover (u, v)
  // to within 1e-6 anywhere.
  return {40 + 300 * u + 60 * v, 25 + 40 * u + 200 * v};
}

TEST(Meshsheet, ForwardNodesInterpolationAndExtrapolation) {
  const Grid g = make_grid(4, 3, [](double u, double v) {
    return cv::Point2d(100 * u + 7 * v * v, 50 * v + 3 * u * u);  // uneven, so cells differ
  });
  EXPECT_EQ(forward(g, 0, 0), g.node(0, 0));
  EXPECT_EQ(forward(g, 1, 0), g.node(0, 2));
  EXPECT_EQ(forward(g, 1, 1), g.node(3, 2));
  // u 0.5 with 3 columns falls exactly on column 1.
  EXPECT_EQ(forward(g, 0.5, 0), g.node(0, 1));
  const Grid q(2, 2, {{0, 0}, {10, 2}, {1, 9}, {12, 12}});
  const cv::Point2d d = q.node(0, 1) - q.node(0, 0);
  // On a 2 x 2 grid, v 0 follows the top edge, which is extended linearly past u 1 and below u 0.
  EXPECT_EQ(forward(q, 1.25, 0), q.node(0, 0) + 1.25 * d);
  EXPECT_EQ(forward(q, -0.5, 0), q.node(0, 0) - 0.5 * d);
  // Arrays, and one value broadcast against many.
  auto pts = forward(q, {0.0, 1.0, 0.5}, {0.0});
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[1], q.node(0, 1));
  EXPECT_EQ(pts[2], forward(q, 0.5, 0.0));
  EXPECT_THROW(forward(q, {0.0, 1.0}, {0.0, 1.0, 2.0}), std::invalid_argument);
  // NaN passes cell() as cell 0 and reaches the result through the fraction.
  EXPECT_TRUE(std::isnan(forward(q, std::nan(""), 0.5).x));
}

TEST(Meshsheet, InverseRecoversLatticeCoordinatesInsideAndOutside) {
  const Grid g = make_grid(5, 4, lattice);
  std::vector<cv::Point2d> uv = {{0, 0},      {1, 1},      {0.3, 0.7}, {0.99, 0.01},
                                 {-0.4, 0.5}, {1.3, -0.2}, {0.5, 1.6}, {2.0, 2.0}};
  std::vector<cv::Point2d> pts;
  for (auto p : uv) pts.push_back(lattice(p.x, p.y));
  auto got = inverse_map(g, pts);
  ASSERT_EQ(got.size(), uv.size());
  for (size_t k = 0; k < uv.size(); ++k) {
    EXPECT_NEAR(got[k].x, uv[k].x, 1e-6) << k;
    EXPECT_NEAR(got[k].y, uv[k].y, 1e-6) << k;
  }
}

TEST(Meshsheet, InverseOnACurvedSheetReturnsToTheImagePoint) {
  // A decal wrapped around a bulge: neither affine nor perspective.
  const Grid g = make_grid(7, 9, [](double u, double v) {
    return cv::Point2d(200 + 400 * u + 30 * std::sin(3 * v),
                       100 + 250 * v + 60 * std::sin(3.1 * u));
  });
  std::vector<cv::Point2d> pts;
  for (double u : {0.05, 0.4, 0.77, 0.95})
    for (double v : {0.1, 0.5, 0.9}) pts.push_back(forward(g, u, v));
  // This sheet is not affine, so the test checks the residual in image points rather than in (u,
  // v).
  auto back = inverse_map(g, pts, 20);
  for (size_t k = 0; k < pts.size(); ++k) {
    cv::Point2d err = forward(g, back[k].x, back[k].y) - pts[k];
    EXPECT_LT(std::hypot(err.x, err.y), 1e-3) << k;
  }
}

TEST(Meshsheet, InverseStartAndSingularJacobian) {
  // iters 0 gives the corners' perspective start: exact on the corners of a
  // quad, different from the bilinear answer inside it.
  const Grid q(2, 2, {{10, 10}, {210, 30}, {40, 220}, {260, 190}});
  auto start = inverse_map(q, {q.node(0, 0), q.node(0, 1), q.node(1, 1), q.node(1, 0)}, 0);
  const cv::Point2d unit[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(start[k].x, unit[k].x, 1e-5);
    EXPECT_NEAR(start[k].y, unit[k].y, 1e-5);
  }
  const cv::Point2d inside = forward(q, 0.3, 0.6);
  // p0 is only the perspective start, while the default 8 iterations reach (0.3, 0.6).
  auto p0 = inverse_map(q, {inside}, 0)[0], p8 = inverse_map(q, {inside})[0];
  EXPECT_GT(std::hypot(p0.x - 0.3, p0.y - 0.6), 1e-3);
  EXPECT_NEAR(p8.x, 0.3, 1e-6);
  EXPECT_NEAR(p8.y, 0.6, 1e-6);

  // Columns 1 and 2 collapse into one image point: in the middle cell forward
  // is constant, its Jacobian zero. Every point keeps its start.
  const cv::Point2d c(150, 100);
  // The corners form the rectangle (0, 0) to (300, 200), so (150, 100) starts at (0.5, 0.5) in the
  // middle cell, where every node is c. solve2 fails there on the first iteration, so all three
  // points keep their start.
  const Grid g(2, 4, {{0, 0}, c, c, {300, 0}, {0, 200}, c, c, {300, 200}});
  std::vector<cv::Point2d> pts = {{150, 100}, {20, 30}, {280, 170}};
  EXPECT_EQ(inverse_map(g, pts), inverse_map(g, pts, 0));
}

TEST(Meshsheet, ColumnHeightIsTheChordBetweenTopAndBottom) {
  const Grid g = make_grid(3, 4, [](double u, double v) {
    return cv::Point2d(50 + 200 * u + 5 * std::sin(7 * u), 10 + 100 * v);
  });
  // x ignores v and y is 10 + 100 v, so every chord is vertical and 100 long, even at u 1.4, past
  // the edge.
  for (double u : {0.0, 0.25, 0.6, 1.0, 1.4}) EXPECT_DOUBLE_EQ(column_height(g, u), 100.0) << u;
}

TEST(Meshsheet, BadGridsAreRefused) {
  // One row of nodes is too few.
  EXPECT_THROW(Grid(1, 3, {{0, 0}, {1, 0}, {2, 0}}), std::invalid_argument);
  // Three nodes cannot fill 2 x 2.
  EXPECT_THROW(Grid(2, 2, {{0, 0}, {1, 0}, {2, 0}}), std::invalid_argument);
  // Three channels are refused.
  EXPECT_THROW(Grid::from_mat(cv::Mat(3, 3, CV_32FC3)), std::invalid_argument);
  // Corners on one line: no perspective start.
  const Grid flat(2, 2, {{0, 0}, {10, 0}, {30, 0}, {20, 0}});
  // All four corners lie on y = 0.
  EXPECT_THROW(inverse_map(flat, {{5, 0}}), std::invalid_argument);
  cv::Mat m(2, 3, CV_32FC2, cv::Scalar(1, 2));
  // cv::Scalar(1, 2) fills every node, the last one included.
  EXPECT_EQ(Grid::from_mat(m).node(1, 2), cv::Point2d(1, 2));
}

}  // namespace
}  // namespace lv::meshsheet
