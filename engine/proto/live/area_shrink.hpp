// Area-averaging shrink of 8-bit pictures, a faster stand-in for
// cv::resize(..., INTER_AREA) where it gives the same pixels.
#pragma once

#include <opencv2/core.hpp>

namespace lv::live {

// Shrinks `src` (8-bit, 1 to 4 channels) to `to` by area averaging in exact
// integer arithmetic, rounded to nearest. Returns false and leaves `dst`
// alone when the result could differ from OpenCV's INTER_AREA: not a shrink
// in both directions, or a size ratio where a rounding tie is possible or
// OpenCV's float sums could tip a pixel.
bool area_shrink(const cv::Mat& src, cv::Size to, cv::Mat& dst);

// cv::resize with INTER_AREA, through area_shrink where that applies.
void resize_area(const cv::Mat& src, cv::Mat& dst, cv::Size to);

}  // namespace lv::live
