// The person's box from the thresholded person mask of one analysed frame.
#pragma once

#include <array>
#include <optional>

#include <opencv2/core.hpp>

#include "engine/proto/live/seg_model.hpp"

namespace lv::live {

// [x0, y0, x1, y1], right and bottom inclusive (x1 = x0 + width - 1).
using PersonBox = std::array<int, 4>;

// The person mask of a frame: 1 - background probability resized (bilinear)
// to `size`, true (255) where it is greater than 0.5. CV_8U.
cv::Mat person_mask(const SegProbs& probs, cv::Size size);

// Overlap of `box` with `prev` as the region ranking uses it (corner
// differences as sizes, union floored at 1).
double prev_overlap(const PersonBox& box, const PersonBox& prev);

// Picks the person's region among the 8-connected regions of at least 500
// pixels: the largest, or the large one that keeps overlapping `prev`.
// `person`: a single-channel mask; 8-bit non-zero (or a non-zero integer part) is foreground.
std::optional<PersonBox> person_component(const cv::Mat& person,
                                          const std::optional<PersonBox>& prev = std::nullopt);

}  // namespace lv::live
