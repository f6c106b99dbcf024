// The neckline point: the bottom of the edge where neck skin meets the top of
// the clothes, found between the shoulders.
#pragma once

#include <optional>
#include <span>

#include <opencv2/core.hpp>

#include "engine/proto/live/pose_geometry.hpp"
#include "engine/proto/live/seg_model.hpp"

namespace lv::live {

// `probs`: SegProbs at any resolution (at least 5 classes); `kps`/`scores`:
// the frame's keypoints (at least 5); `size`: (width, height) of the analysed
// picture. Returns the point in that picture's pixels, or nullopt.
std::optional<cv::Point2d> torso_quad(const SegProbs& probs, std::span<const cv::Point2f> kps,
                                      std::span<const float> scores, const ShoulderPair& pair,
                                      cv::Size size);

}  // namespace lv::live
