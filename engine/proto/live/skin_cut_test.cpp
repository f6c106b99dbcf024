#include "engine/proto/live/skin_cut.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lv::live {
namespace {

// One pixel per case: (cloth, body skin, face skin).
SegProbs probs(const std::vector<std::array<float, 3>>& px) {
  SegProbs p(1, static_cast<int>(px.size()), CV_32FC(6), cv::Scalar::all(0));
  for (size_t i = 0; i < px.size(); ++i) {
    float* d = p.ptr<float>(0) + i * 6;
    d[kClothes] = px[i][0];
    d[kBodySkin] = px[i][1];
    d[kFaceSkin] = px[i][2];
  }
  return p;
}

TEST(SkinCut, CutsWhereSkinCompetes) {
  ::unsetenv("LIVE_SKIN_CUT");
  const auto p = probs({{0.6f, 0.2f, 0.1f},
                        {0.4f, 0.25f, 0.2f},
                        {0.3f, 0.5f, 0.f},
                        {0.4f, 0.2f, 0.2f},
                        {0.05f, 0.f, 0.f},
                        {0.1f, 0.f, 0.f}});
  const cv::Mat c = skin_cut(p);
  ASSERT_EQ(c.type(), CV_32F);
  const float want[] = {0.6f, 0.1f, 0.f, 0.2f, 0.0375f, 0.1f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(c.at<float>(0, i), want[i], 1e-6) << i;
}

TEST(SkinCut, OnlyExactlyOneSwitchesItOn) {
  const auto p = probs({{0.4f, 0.25f, 0.2f}});
  for (const char* off : {"0", "true", " 1", "1 "}) {
    ::setenv("LIVE_SKIN_CUT", off, 1);
    EXPECT_FLOAT_EQ(skin_cut(p).at<float>(0, 0), 0.4f) << off;
  }
  ::setenv("LIVE_SKIN_CUT", "1", 1);
  EXPECT_NEAR(skin_cut(p).at<float>(0, 0), 0.1f, 1e-6);
  ::unsetenv("LIVE_SKIN_CUT");
  EXPECT_THROW(skin_cut(SegProbs(2, 2, CV_32FC4)), std::invalid_argument);
}

}  // namespace
}  // namespace lv::live
