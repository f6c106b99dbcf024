// Decal grid mapping: between decal coordinates (u across, v down, 0..1 over
// the decal) and image points, for a decal laid on a surface that need not be
// flat. The grid is R x C image points; node (j, i) is the image of
// (i / (C - 1), j / (R - 1)), so its corners are the decal's quad.
//
// forward interpolates bilinearly in the grid (the edge cells continue
// linearly outside 0..1); inverse_map starts from the corners' perspective
// transform and refines by Newton steps on forward.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lv::meshsheet {

class Grid {
 public:
  // nodes: rows x cols image points, row-major. At least 2 x 2 (std::invalid_argument).
  Grid(int rows, int cols, std::vector<cv::Point2d> nodes);
  // An R x C two-channel Mat (CV_32FC2 or CV_64FC2).
  static Grid from_mat(const cv::Mat& m);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const cv::Point2d& node(int j, int i) const { return nodes_[static_cast<size_t>(j) * cols_ + i]; }

 private:
  int rows_, cols_;
  std::vector<cv::Point2d> nodes_;
};

// Finite-difference step, stop tolerance (both in decal units) and the default
// iteration limit of inverse_map.
inline constexpr double INVERSE_H = 1e-3;
inline constexpr double INVERSE_TOL = 1e-6;
inline constexpr int INVERSE_ITERS = 8;

cv::Point2d forward(const Grid& grid, double u, double v);
// u and v of equal length, or one of them of length 1 (used for every point).
std::vector<cv::Point2d> forward(const Grid& grid, const std::vector<double>& u,
                                 const std::vector<double>& v);

// Decal coordinates (u, v) of image points. All points iterate together and
// stop together once the largest step is below INVERSE_TOL; when any point's
// Jacobian is singular the estimates from before that step are returned.
// Throws std::invalid_argument when the corner nodes admit no perspective
// transform (three of them on one line).
std::vector<cv::Point2d> inverse_map(const Grid& grid, const std::vector<cv::Point2d>& pts,
                                     int iters = INVERSE_ITERS);

// Straight image distance between the decal's top and bottom edge at u.
double column_height(const Grid& grid, double u);

}  // namespace lv::meshsheet
