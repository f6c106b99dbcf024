// Corner points inside a mask: OpenCV's minimum-eigenvalue corner detector,
// run on the mask's bounding box grown by CROP_MARGIN instead of the whole
// picture when that is allowed. The landmark tracking and the object-motion
// measure use it to find points worth tracking on an object.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

namespace lv::imgkit {

// Pixels added to each side of the mask's bounding box.
inline constexpr int CROP_MARGIN = 16;

// LUMIVARN_FAST_FEATURES, read once at first use: the cropped search is on
// unless the variable holds exactly "0" (no trimming or case folding).
bool FAST_FEATURES();
bool fast_features_from(const char* value);  // the rule, for a given value (null: unset)

// Points as N x 1 CV_32FC2 (x, y) in whole-picture pixels, in the detector's
// order; an empty Mat when the detector found none. `image`: one channel,
// 8-bit or 32-bit float. `mask`: 8-bit one channel of the picture's size, or
// an empty Mat for the whole picture.
cv::Mat good_features_in_mask(const cv::Mat& image, int max_corners, double quality,
                              double min_distance, const cv::Mat& mask, int block_size = 3);
// The same with the switch given instead of FAST_FEATURES().
cv::Mat good_features_in_mask(bool fast, const cv::Mat& image, int max_corners, double quality,
                              double min_distance, const cv::Mat& mask, int block_size = 3);

}  // namespace lv::imgkit
