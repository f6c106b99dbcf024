// The perspective maps between quads. Corners go to OpenCV as float32, as the
// array code these maps were first written in hands them over, so every
// module gets the very same matrix for the same quad.
#pragma once

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"

namespace lv::picture {

// The homography carrying `from`'s corners onto `to`'s, corner by corner.
// Corners in a degenerate position give a non-finite or singular matrix,
// which callers check where it matters.
cv::Matx33d homography(const QuadF& from, const QuadF& to);

// The homography carrying the unit square onto `q` (TL, TR, BR, BL).
inline cv::Matx33d unit_square_homography(const QuadF& q) {
  return homography(unit_square<float>(), q);
}
inline cv::Matx33d unit_square_homography(const QuadD& q) {
  return unit_square_homography(points_cast<float>(q));
}

}  // namespace lv::picture
