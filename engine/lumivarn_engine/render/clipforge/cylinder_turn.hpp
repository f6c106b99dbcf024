// The clip renderer's cylinder turn: every frame's logo quad moved sideways
// round an upright cylinder so that the median logo angle faces the camera.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"

namespace lv::clipforge {

// Per-frame quad centres (n x 2 CV_64F): the mean of the four corners, NaN as
// 0 and infinities as the largest finite values, then every coordinate held
// to -4 max(W, H) .. 5 max(W, H). Throws std::out_of_range when quads holds
// fewer than n entries.
cv::Mat quad_centres(const std::vector<picture::QuadD>& quads, int n, int W, int H);

// Turns quads (n entries) on the cylinder of `profile` (n x 2 CV_64F: axis x,
// radius; NaN rows leave their frame's quad alone) by the median logo angle
// of the usable frames (in cloth mode `facing`, one value per frame, must
// exceed 0.5), prints the turn in degrees and returns it in radians.
double turn_on_cylinder(const cv::Mat& profile, std::vector<picture::QuadD>& quads, int n,
                        const std::optional<std::vector<double>>& facing, std::ostream& out);

struct CylinderTurn {
  cv::Mat profile;  // n x 2: axis x, radius (pixels)
  cv::Mat centres;  // quad_centres of the turned quads
};
// The whole step: the profile measured in the masks, the quads turned, the
// centres recomputed.
CylinderTurn cylinder_turn(const std::string& masks_dir, std::vector<picture::QuadD>& quads, int n,
                           int W, int H, const std::optional<std::vector<double>>& facing,
                           std::ostream& out);

}  // namespace lv::clipforge
