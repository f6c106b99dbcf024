/*
 * Finds corner points inside a mask with OpenCV's goodFeaturesToTrack, searching either the whole
 * picture or a copy of the mask's bounding box grown by CROP_MARGIN, then shifting cropped results
 * back into whole-picture coordinates. The switch between the two comes from an environment
 * variable that FAST_FEATURES reads once and caches, and the overload without a switch passes that
 * cached value on. Both paths return N x 1 two-channel points, or an empty Mat when nothing is
 * found.
 */
#include "engine/lumivarn_engine/imgkit/imgkit.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace lv::imgkit {

bool fast_features_from(const char* value) {
  // Unset (null) counts as on, and only the exact text "0" turns the search off, so "", "false"
  // and "0 " all leave it on.
  return value == nullptr || std::strcmp(value, "0") != 0;
}

bool FAST_FEATURES() {
  // A function-local static, so getenv runs once on the first call and later changes to the
  // environment are not seen.
  static const bool on = fast_features_from(std::getenv("LUMIVARN_FAST_FEATURES"));
  return on;
}

namespace {

cv::Mat detect(const cv::Mat& image, int max_corners, double quality, double min_distance,
               const cv::Mat& mask, int block_size) {
  cv::Mat pts;
  // An empty mask is passed as noArray so the detector searches the whole picture.
  if (mask.empty())
    cv::goodFeaturesToTrack(image, pts, max_corners, quality, min_distance, cv::noArray(),
                            block_size);
  else
    cv::goodFeaturesToTrack(image, pts, max_corners, quality, min_distance, mask, block_size);
  if (pts.empty()) return cv::Mat();
  // Reshapes to two channels with total() rows, giving one (x, y) element per row as the header
  // promises.
  return pts.reshape(2, pts.total());  // N x 1 x 2
}

}  // namespace

cv::Mat good_features_in_mask(bool fast, const cv::Mat& image, int max_corners, double quality,
                              double min_distance, const cv::Mat& mask, int block_size) {
  // The cropped search runs only with the switch on, a non-empty mask and block_size at most 7;
  // every other case reaches the whole-picture call at the end.
  if (fast && !mask.empty() && block_size <= 7) {
    // An all-zero mask gives an empty box, which skips to the whole-picture call.
    const cv::Rect box = cv::boundingRect(mask);
    if (box.width > 0 && box.height > 0) {
      const int m = CROP_MARGIN;
      // Clamped to the picture, e.g. box.x = 5 gives x0 = max(5 - 16, 0) = 0.
      const int x0 = std::max(box.x - m, 0), y0 = std::max(box.y - m, 0);
      const int x1 = std::min(box.x + box.width + m, image.cols);
      const int y1 = std::min(box.y + box.height + m, image.rows);
      const cv::Rect crop(x0, y0, x1 - x0, y1 - y0);
      cv::Mat pts = detect(image(crop).clone(), max_corners, quality, min_distance,
                           mask(crop).clone(), block_size);
      if (pts.empty()) return pts;
      // Detected points are in crop coordinates; adding the corner maps e.g. (10, 4) with x0 =
      // 284, y0 = 184 to (294, 188).
      pts.forEach<cv::Point2f>([&](cv::Point2f& p, const int*) {
        p.x += static_cast<float>(x0);
        p.y += static_cast<float>(y0);
      });
      return pts;
    }
  }
  return detect(image, max_corners, quality, min_distance, mask, block_size);
}

cv::Mat good_features_in_mask(const cv::Mat& image, int max_corners, double quality,
                              double min_distance, const cv::Mat& mask, int block_size) {
  return good_features_in_mask(FAST_FEATURES(), image, max_corners, quality, min_distance, mask,
                               block_size);
}

}  // namespace lv::imgkit
