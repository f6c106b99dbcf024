// The self-test's frame counting and its result line on synthetic frames.
#include "bridge/selftest.hpp"

#include <gtest/gtest.h>

#include "camera-extension/device.hpp"

using namespace lv::bridge;

namespace {

constexpr size_t kW = 1920, kH = 1080, kStride = kW * 4, kSize = kStride * kH;

std::vector<size_t> colour_offsets(size_t size = kSize) {
  std::vector<size_t> out;
  for (size_t off = 0; off < size; off += 4099)
    if (off % 4 != 3) out.push_back(off);
  return out;
}

}  // namespace

TEST(SelfTestCount, PlaceholderPictures) {
  FrameCounts c;
  // The camera's own placeholder, band and alpha included.
  lv::camera::Image ph = lv::camera::make_placeholder();
  count_frame(c, ph.bytes.data(), ph.bytes.size(), ph.stride, kW);
  EXPECT_EQ(c.placeholder, 1) << "alpha bytes must not keep the grey below 9/10";

  std::vector<uint8_t> all28(kSize, 28);
  count_frame(c, all28.data(), kSize, kStride, kW);
  EXPECT_EQ(c.placeholder, 2);

  // Exactly nine tenths of the colour samples at 28 is not enough.
  auto offs = colour_offsets();
  size_t n = offs.size() / 10 * 10;  // use a multiple of 10 samples
  std::vector<uint8_t> nine(n < offs.size() ? offs[n] : kSize, 0);
  for (size_t i = 0; i < n; ++i) nine[offs[i]] = i % 10 == 9 ? 0 : 28;
  count_frame(c, nine.data(), nine.size(), kStride, kW);
  EXPECT_EQ(c.placeholder, 2);
  // One more sample at 28 tips it.
  for (size_t i = 0; i < n; ++i)
    if (i % 10 == 9) {
      nine[offs[i]] = 28;
      break;
    }
  count_frame(c, nine.data(), nine.size(), kStride, kW);
  EXPECT_EQ(c.placeholder, 3);
  EXPECT_EQ(c.frames, 4);
}

TEST(SelfTestCount, ChangesAboveHalfALevelOnAverage) {
  FrameCounts c;
  std::vector<uint8_t> a(kSize, 100);
  count_frame(c, a.data(), kSize, kStride, kW);
  EXPECT_EQ(c.changed, 0) << "the first frame has nothing to differ from";
  count_frame(c, a.data(), kSize, kStride, kW);
  EXPECT_EQ(c.changed, 0) << "identical frames";

  // Half of the colour samples one level up: mean difference exactly 0.5.
  auto offs = colour_offsets();
  ASSERT_EQ(offs.size() % 2, 0u);
  std::vector<uint8_t> b = a;
  for (size_t i = 0; i < offs.size(); i += 2) b[offs[i]] = 101;
  count_frame(c, b.data(), kSize, kStride, kW);
  EXPECT_EQ(c.changed, 0) << "exactly 0.5 is not a change";
  // Alpha bytes differ wildly but are not samples.
  std::vector<uint8_t> d = b;
  for (size_t off = 3; off < kSize; off += 4) d[off] = 0;
  count_frame(c, d.data(), kSize, kStride, kW);
  EXPECT_EQ(c.changed, 0);
  // One more sample up: above 0.5.
  d[offs[1]] = 101;
  d[offs[3]] = 101;
  d[offs[5]] = 101;
  count_frame(c, d.data(), kSize, kStride, kW);
  EXPECT_EQ(c.changed, 0) << "vs the previous frame only three samples moved";
  std::vector<uint8_t> e(kSize, 0);
  count_frame(c, e.data(), kSize, kStride, kW);
  EXPECT_EQ(c.changed, 1);
  EXPECT_EQ(c.frames, 6);
}

TEST(SelfTestLine, FormatsCountsRateAndNote) {
  EXPECT_EQ(selftest_line(150, 5, "1920x1080", 149, 0, ", last frame camera_selftest.png"),
            "selftest: 150 frames in 5 s (30.0 fps) 1920x1080, changed 149/149, placeholder 0, "
            "last frame camera_selftest.png");
  EXPECT_EQ(selftest_line(0, 5, "", 0, 0, ""),
            "selftest: 0 frames in 5 s (0.0 fps) , changed 0/0, placeholder 0");
  EXPECT_EQ(name_list({}), "[]");
  EXPECT_EQ(name_list({"A Cam", "Say \"hi\""}), "[\"A Cam\", \"Say \\\"hi\\\"\"]");
}

TEST(SelfTestResult, EmptyBeforeAnyRun) {
  EXPECT_EQ(selftest_result(), "");
}
