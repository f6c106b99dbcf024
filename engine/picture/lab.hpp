// CIE L*a*b* colour through OpenCV's 8-bit conversion, safe from any thread.
//
// OpenCV fills its Lab tables on the first conversion without a lock, so two
// first conversions on two threads race. Every conversion here (and any
// direct cv::cvtColor to or from Lab after init_lab_tables()) is safe.
// 8-bit Lab: L* = L8 * 100 / 255, a* = a8 - 128, b* = b8 - 128.
#pragma once

#include <opencv2/core.hpp>

namespace lv::picture {

// Makes OpenCV's Lab tables once (thread-safe). Call it before a Lab
// cv::cvtColor of your own that may be the process's first.
void init_lab_tables();

// 8-bit BGR to 8-bit Lab and back (cv::COLOR_BGR2Lab / COLOR_Lab2BGR).
cv::Mat bgr_to_lab(const cv::Mat& bgr);
cv::Mat lab_to_bgr(const cv::Mat& lab);

// CIE L* (0..100, float32) of an 8-bit BGR picture: the 8-bit L plane times
// float32(100 / 255). Throws std::invalid_argument for another depth.
cv::Mat to_lab(const cv::Mat& bgr);

}  // namespace lv::picture
