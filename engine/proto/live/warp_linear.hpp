// Bilinear affine warp of one-channel float maps with replicated borders,
// the per-frame mask warp of the flow tracker.
#pragma once

#include <opencv2/core.hpp>

namespace lv::live {

// cv::warpAffine(src, dst, A, src.size(), INTER_LINEAR, BORDER_REPLICATE)
// for a CV_32FC1 `src`, pixel for pixel: source positions on OpenCV's
// 1/32-pixel grid and its float weights, in one pass without its
// intermediate coordinate maps. Other pictures go to cv::warpAffine itself.
void warp_affine_replicate(const cv::Mat& src, cv::Mat& dst, const cv::Mat& A);
// The same for the pixels inside `part` (cut to the picture) only: `dst` is
// src's size, those pixels as the whole warp gives them, the others 0.
void warp_affine_replicate(const cv::Mat& src, cv::Mat& dst, const cv::Mat& A,
                           const cv::Rect& part);

}  // namespace lv::live
