/*
 * Solves the four-corner perspective transform and copies OpenCV's 3x3 double result into a
 * Matx33d.
 */
#include "engine/picture/homography.hpp"

#include <opencv2/imgproc.hpp>

namespace lv::picture {

cv::Matx33d homography(const QuadF& from, const QuadF& to) {
  const cv::Mat h = cv::getPerspectiveTransform(from.data(), to.data());
  return cv::Matx33d(h.ptr<double>());
}

}  // namespace lv::picture
