// A synthetic reconstruction for the placement command's tests: an
// axis-aligned box seen by orbiting cameras, with analytic depth, frames,
// masks, a logo and a case whose quad is the projection of a known 3D
// rectangle on the box's front face (z = -half.z()).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "support/pyjson.hpp"

namespace lv::badgeset::testing {

struct SceneSpec {
  Eigen::Vector3d half{2.0, 0.65, 0.8};  // the box's half sizes: length, height, width
  std::vector<double> orbit_deg = {-40, -32, -25, -18, -11, -4, 4, 11, 18, 25, 32, 40};
  // Camera heights: -1.5 (above the box) for every frame, or with a swing
  // s > 0, -1.5 + s * ((i % 3) - 1) so that the views differ in elevation too.
  double elevation_swing = 0.0;
  size_t seed = 5;          // position of the seed frame
  int64_t first_frame = 0;  // frame numbers first_frame, first_frame + 1, ...
  int work_w = 480, work_h = 270, src_w = 960, src_h = 540;
  // Depth seen on the seed frame: the true surface, or (tilt_deg != 0) the
  // front face's plane turned about the vertical axis through the face centre.
  double depth_tilt_deg = 0.0;
  // The logo's true rectangle on the front face: centre (x, y), size, and
  // the turn of its width axis from the box's length, in degrees.
  Eigen::Vector2d logo_centre{0.0, 0.0};
  double logo_w = 1.2, logo_h = 0.4, logo_turn_deg = 0.0;
  cv::Size logo_canvas{400, 200};
  cv::Rect logo_box{50, 50, 300, 100};                 // the logo's opaque part
  pyjson::Value case_extra = pyjson::Value::object();  // merged into the case
};

struct Scene {
  std::filesystem::path dir, recon, kase, frames, masks, logo, out;
  std::vector<Eigen::Matrix3d> K;              // working pixels
  std::vector<Eigen::Matrix<double, 3, 4>> E;  // world to camera
  std::vector<int64_t> frame_numbers;
  Eigen::Matrix<double, 4, 3> logo3d;  // the true logo corners, TL TR BR BL
  // World point to source pixels in frame position i.
  cv::Point2d project_src(size_t i, const Eigen::Vector3d& X) const;
  double sx = 0.5, sy = 0.5;  // working / source
};

// Writes recon.npz, case.json, frames/, masks/, logo.png under dir.
Scene make_scene(const std::filesystem::path& dir, const SceneSpec& spec);

// The folder for pictures a person looks at: <build>/tests/artifacts.
std::filesystem::path artifacts_dir();

}  // namespace lv::badgeset::testing
