// The cloth probability with likely skin cut out.
#pragma once

#include <opencv2/core.hpp>

#include "engine/proto/live/seg_model.hpp"

namespace lv::live {

// CV_32F map at the probabilities' resolution: clothes c times
// clip((c - skin) / 0.2 + 0.5, 0, 1), skin = body + face skin. When
// LIVE_SKIN_CUT (read now, default "1") is not exactly "1": the clothes
// channel as it is. Throws std::invalid_argument for fewer than 5 classes.
cv::Mat skin_cut(const SegProbs& probs);

}  // namespace lv::live
