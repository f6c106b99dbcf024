#include "engine/proto/live/skin_cut.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/proto/live/settings.hpp"

namespace lv::live {

cv::Mat skin_cut(const SegProbs& probs) {
  if (probs.empty() || probs.depth() != CV_32F || probs.channels() < 5)
    throw std::invalid_argument("skin_cut: expects float probabilities of at least 5 classes");
  const bool cut = env_switch("LIVE_SKIN_CUT", "1");
  const int c = probs.channels();
  cv::Mat out(probs.size(), CV_32F);
  for (int y = 0; y < probs.rows; ++y) {
    const float* s = probs.ptr<float>(y);
    float* d = out.ptr<float>(y);
    for (int x = 0; x < probs.cols; ++x, s += c) {
      const float cloth = s[kClothes];
      if (!cut) {
        d[x] = cloth;
        continue;
      }
      const float skin = s[kBodySkin] + s[kFaceSkin];
      const float f = std::clamp((cloth - skin) / 0.2f + 0.5f, 0.0f, 1.0f);
      d[x] = cloth * f;
    }
  }
  return out;
}

}  // namespace lv::live
