// Attempt folders made at test time: frames, object masks, meta.json and
// case_local.json of a rigid object whose logo face moves by known
// homographies, so the true quad of every frame is known.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"

namespace lv::headfollow::testing {

namespace fs = std::filesystem;

struct Attempt {
  fs::path dir;
  int n = 0, seed = 0;
  cv::Size size;
  std::vector<picture::QuadD> truth;  // the logo's true quad per frame
  // Maps a seed-frame point to frame t when it lies on the logo's face.
  std::vector<cv::Matx33d> face_h;  // seed frame -> frame t
  // The seed-frame polygon of the logo's face (points inside move with it).
  std::vector<cv::Point2f> face_polygon;
};

// Writes frames/ (JPEG 95), car_masks/ (PNG), meta.json {"seed_local": seed}
// and case_local.json {"logo_quad": truth[seed]} (as float32 values).
void write_attempt(const Attempt& a, const std::vector<cv::Mat>& frames,
                   const std::vector<cv::Mat>& masks);

// graf1.png of OpenCV's sample data as a flat face on a grey backdrop, moving
// by a smooth homography sequence (shift, turn, zoom, tilt), 480 x 360.
Attempt make_graf_attempt(const fs::path& dir, int n, int seed);

// A box of two textured faces seen by a pinhole camera while it turns about
// its vertical axis: the logo on the front face, the side face a second plane
// inside the same object mask. 480 x 360.
Attempt make_box_attempt(const fs::path& dir, int n, int seed);

// The folder of OpenCV's sample pictures (graf1.png).
fs::path opencv_samples();

// Corner error of a quad against the truth (largest of the four, px).
double corner_error(const picture::QuadD& a, const picture::QuadD& b);

}  // namespace lv::headfollow::testing
