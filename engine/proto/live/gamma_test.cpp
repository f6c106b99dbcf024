#include "engine/proto/live/gamma.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "engine/proto/live/settings.hpp"

namespace lv::live {
namespace {

TEST(GammaTable, FixedCurveValues) {
  const GammaTable& t = GAMMA_LUT();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 21);
  EXPECT_EQ(t[16], 73);
  EXPECT_EQ(t[64], 137);
  EXPECT_EQ(t[128], 187);
  EXPECT_EQ(t[192], 224);
  EXPECT_EQ(t[255], 255);
  for (int i = 1; i < 256; ++i) EXPECT_GE(t[i], t[i - 1]);
}

// A picture whose grey median is `median` (two halves of two levels).
cv::Mat grey_picture(int lo, int hi) {
  cv::Mat m(36, 64, CV_8UC3, cv::Scalar(lo, lo, lo));
  m(cv::Rect(0, 18, 64, 18)).setTo(cv::Scalar(hi, hi, hi));
  return m;
}

// The table applies to every byte, also of a picture that is a region of a
// larger one (rows not contiguous) and of odd widths.
TEST(GammaTable, AppliesToEveryByteOfRegions) {
  cv::Mat big(50, 70, CV_8UC3);
  cv::randu(big, 0, 256);
  const GammaTable t = gamma_table(0.6);
  const cv::Mat lut(1, 256, CV_8U, const_cast<uint8_t*>(t.data()));
  for (const cv::Mat& m : {big, big(cv::Rect(3, 2, 61, 45))}) {
    cv::Mat want;
    cv::LUT(m, lut, want);
    const cv::Mat got = apply_table(m, t);
    ASSERT_EQ(got.size(), m.size());
    ASSERT_EQ(got.type(), m.type());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
    EXPECT_NE(got.data, m.data);
  }
}

TEST(AutoGamma, BrightensOnlyBelowTheLevel) {
  const cv::Mat bright = grey_picture(64, 64);
  EXPECT_EQ(auto_gamma_lut(bright, 0.25).data, bright.data);  // the same picture
  struct Case {
    int lo, hi;
    double g;
  } cases[] = {{63, 64, std::log(0.4) / std::log(63.5 / 255)},
               {51, 51, 0.56932},
               {25, 26, 0.39794},
               {0, 0, 0.13265}};
  for (const auto& c : cases) {
    const cv::Mat pic = grey_picture(c.lo, c.hi);
    const cv::Mat out = auto_gamma_lut(pic, 0.25);
    ASSERT_NE(out.data, pic.data);
    const GammaTable t =
        gamma_table(std::log(0.4) / std::log(std::max((c.lo + c.hi) / 2.0 / 255, 0.001)));
    EXPECT_NEAR(std::log(0.4) / std::log(std::max((c.lo + c.hi) / 2.0 / 255, 0.001)), c.g, 1e-4);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], t[c.lo]);
  }
  EXPECT_EQ(gamma_table(0.56932)[51], 102);
  EXPECT_EQ(gamma_table(0.39794)[128], 194);
  const GammaTable black = gamma_table(std::log(0.4) / std::log(0.001));
  EXPECT_EQ(black[0], 0);
  EXPECT_EQ(black[1], 122);
  EXPECT_EQ(black[128], 233);
  // With the level at 0 nothing is ever changed.
  const cv::Mat dark = grey_picture(0, 0);
  EXPECT_EQ(auto_gamma_lut(dark, 0.0).data, dark.data);
}

// A fake segmentation whose cloth share is chosen per picture: the picture's
// top-left value tells which curve made it.
struct FakeSeg {
  double share_adaptive = 0, share_fixed = 0;
  int calls = 0;
  uchar fixed_mark = 0;
  SegProbs operator()(const cv::Mat& pic) {
    ++calls;
    const bool fixed = pic.at<cv::Vec3b>(0, 0)[0] == fixed_mark;
    const double share = fixed ? share_fixed : share_adaptive;
    SegProbs p(10, 10, CV_32FC(6), cv::Scalar::all(0));
    const int n = static_cast<int>(std::round(share * 100));
    for (int i = 0; i < n; ++i) p.ptr<float>(i / 10)[(i % 10) * 6 + kClothes] = 1.f;
    return p;
  }
};

TEST(GammaViewTest, SwitchesOnlyOnCheckCallsWhenTheOtherFindsMoreCloth) {
  ::unsetenv("LIVE_SKIN_CUT");
  const cv::Mat pic = grey_picture(20, 20);  // dark: the adaptive curve brightens it
  FakeSeg seg;
  seg.fixed_mark = GAMMA_LUT()[20];
  ASSERT_NE(auto_gamma_lut(pic, 0.25).at<cv::Vec3b>(0, 0)[0], seg.fixed_mark);
  auto fn = [&seg](const cv::Mat& m) { return seg(m); };

  GammaView v(0.25);
  EXPECT_FALSE(v.use_fixed());
  EXPECT_EQ(cv::norm(v.view(pic), auto_gamma_lut(pic, 0.25), cv::NORM_INF), 0.0);

  // 0.29 against 0.22: 0.29 > 1.3 * 0.22 + 0.01 = 0.296 is false.
  seg.share_adaptive = 0.22;
  seg.share_fixed = 0.29;
  for (int i = 1; i <= 60; ++i) v(pic, fn);
  EXPECT_EQ(seg.calls, 61);  // 59 single calls, one double
  EXPECT_FALSE(v.use_fixed());

  // 0.30 against 0.22 on call 120: switch and hand back the other picture.
  seg.share_fixed = 0.30;
  for (int i = 61; i < 120; ++i) {
    auto r = v(pic, fn);
    EXPECT_NE(r.first.at<cv::Vec3b>(0, 0)[0], seg.fixed_mark);
  }
  EXPECT_FALSE(v.use_fixed());
  auto r = v(pic, fn);
  EXPECT_TRUE(v.use_fixed());
  EXPECT_EQ(v.k(), 120);
  EXPECT_EQ(r.first.at<cv::Vec3b>(0, 0)[0], seg.fixed_mark);
  EXPECT_EQ(r.second.ptr<float>(2)[9 * 6 + kClothes], 1.f);  // 30 % cloth came with it
  EXPECT_EQ(v.view(pic).at<cv::Vec3b>(0, 0)[0], seg.fixed_mark);

  // A picture already made under the current curve is used as it is; one
  // made under the other curve is not.
  const cv::Mat made = v.view(pic);
  EXPECT_EQ(v(pic, fn, std::make_pair(true, made)).first.data, made.data);
  EXPECT_NE(v(pic, fn, std::make_pair(false, made)).first.data, made.data);

  // Both shares 0: nothing switches.
  seg.share_fixed = seg.share_adaptive = 0;
  for (int i = 0; i < 60; ++i) v(pic, fn);
  EXPECT_TRUE(v.use_fixed());
}

}  // namespace
}  // namespace lv::live
