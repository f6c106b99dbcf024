// Placement audit: the object's outline against the logo's axes, and the
// strongest straight lightness step under the logo.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/quality/spotaudit/constants.hpp"

namespace lv::spotaudit {

// ---- edges -----------------------------------------------------------------------------

// Signed angle (degrees, within (-30, 30)) between the logo's axes and the
// object's best straight outline segment; nullopt when there is none.
std::optional<double> edge_lines(const cv::Mat& mask, const Quad& q);

struct EdgeWhere {
  std::string orientation;  // "v" or "h"
  double tilt = 0.0;        // degrees, one of -30, -25, ..., 30
  int offset = 0;           // canvas px from the logo rectangle's left / top edge
  friend bool operator==(const EdgeWhere&, const EdgeWhere&) = default;
};
struct EdgeStep {
  double step = 0.0;  // L* units; 0.0 when no boundary qualifies
  std::optional<EdgeWhere> where;
};
// Largest lightness step along a straight boundary through the logo area
// that is consistent along its whole length, in canvas planes.
EdgeStep edge_step(const cv::Mat& L, const cv::Mat& mask, double aspect);

}  // namespace lv::spotaudit
