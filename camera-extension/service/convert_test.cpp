// The camera's picture formats: layouts, BT.601 limited-range values and the
// way back to BGRA.
#include "camera-extension/service/convert.hpp"

#include <gtest/gtest.h>

#include "camera-extension/service/testing/pictures.hpp"

using namespace lv::camera;
using namespace lv::camera::host;
using lv::camera::host::testing::block_difference;
using lv::camera::host::testing::block_picture;
using lv::camera::host::testing::to_bgra;
namespace pics = lv::camera::host::testing;

namespace {

// Only the YUV formats are listed, since first_sample reads Y, U and V and BGRA has none.
const PixelFormat kYuv[] = {PixelFormat::kI420, PixelFormat::kNV12, PixelFormat::kYUY2};

// An opaque picture of one colour with tight rows, 16 × 16 by default so both sides are even.
Image flat(uint8_t b, uint8_t g, uint8_t r, int w = 16, int h = 16) {
  Image img{w, h, size_t(w) * 4, std::vector<uint8_t>(size_t(w) * 4 * size_t(h))};
  for (size_t i = 0; i < img.bytes.size(); i += 4)
    img.bytes[i] = b, img.bytes[i + 1] = g, img.bytes[i + 2] = r, img.bytes[i + 3] = 255;
  return img;
}

// Y, U and V of the first pixel of a picture in `f`.
struct Yuv {
  int y, u, v;
};
// In I420 the V plane starts luma/4 bytes after U, because U is (w/2) × (h/2). In NV12, U and V
// sit side by side right after luma. YUY2 packs each pixel pair as Y0 U Y1 V, so U is at byte 1
// and V at byte 3.
Yuv first_sample(PixelFormat f, const std::vector<uint8_t>& d, int w, int h) {
  const size_t luma = size_t(w) * size_t(h);
  switch (f) {
    case PixelFormat::kI420:
      return {d[0], d[luma], d[luma + luma / 4]};
    case PixelFormat::kNV12:
      return {d[0], d[luma], d[luma + 1]};
    default:
      return {d[0], d[1], d[3]};  // Y0 U Y1 V
  }
}

}  // namespace

// The expected values assume 1920 × 1080: BGRA is 1920 × 4 = 7680 per row and 8,294,400 in all,
// and YUY2 is 3840 per row and 4,147,200 in all.
TEST(CameraFormats, LayoutsAreOneBlockWithThePlanesBackToBack) {
  struct Case {
    PixelFormat f;
    size_t stride, bytes;
  } cases[] = {{PixelFormat::kBGRA, 7680, 8'294'400},
               {PixelFormat::kI420, 1920, 3'110'400},
               {PixelFormat::kNV12, 1920, 3'110'400},
               {PixelFormat::kYUY2, 3840, 4'147'200}};
  for (const Case& c : cases) {
    const FrameLayout l = frame_layout(c.f, kWidth, kHeight);
    EXPECT_EQ(l.stride, c.stride) << format_name(c.f);
    EXPECT_EQ(l.bytes, c.bytes) << format_name(c.f);
    // An odd width and a zero height must both yield a zero-byte layout, which is how callers see
    // a refusal.
    EXPECT_EQ(frame_layout(c.f, 1919, 1080).bytes, 0u) << "odd width";
    EXPECT_EQ(frame_layout(c.f, 1920, 0).bytes, 0u) << "no rows";
  }
}

TEST(CameraFormats, ColoursLandOnBt601LimitedRangeValues) {
  // B, G, R in; Y, U, V out (BT.601, Y 16..235, chroma 16..240).
  struct Case {
    uint8_t b, g, r;
    Yuv want;
  } cases[] = {{255, 255, 255, {235, 128, 128}}, {0, 0, 0, {16, 128, 128}},
               {0, 0, 255, {82, 90, 240}},       {0, 255, 0, {145, 54, 34}},
               {255, 0, 0, {41, 240, 110}},      {28, 28, 28, {40, 128, 128}}};
  // Each colour is tried in each YUV format. Because the picture is flat, its first sample stands
  // for all of it, within ±1 for rounding.
  for (PixelFormat f : kYuv) {
    for (const Case& c : cases) {
      const Image img = flat(c.b, c.g, c.r);
      std::vector<uint8_t> out(frame_layout(f, img.width, img.height).bytes);
      ASSERT_TRUE(convert_picture(img.view(), f, out.data(), out.size()));
      const Yuv got = first_sample(f, out, img.width, img.height);
      const std::string what = std::string(format_name(f)) + " of " + std::to_string(c.b) + "," +
                               std::to_string(c.g) + "," + std::to_string(c.r);
      EXPECT_NEAR(got.y, c.want.y, 1) << what;
      EXPECT_NEAR(got.u, c.want.u, 1) << what;
      EXPECT_NEAR(got.v, c.want.v, 1) << what;
    }
  }
}

TEST(CameraFormats, EveryFormatComesBackWithinTheMatrixsRoundingError) {
  // A padded source row checks that the source stride is honoured.
  const Image tight = block_picture(7, 8, 320, 240);
  // The copy has 64 extra bytes per row filled with 0xEE. A converter that read past the row width
  // would carry that value into its output.
  Image padded = tight;
  padded.stride = tight.stride + 64;
  padded.bytes.assign(padded.stride * size_t(tight.height), 0xEE);
  for (int y = 0; y < tight.height; ++y)
    std::copy_n(&tight.bytes[size_t(y) * tight.stride], tight.stride,
                &padded.bytes[size_t(y) * padded.stride]);
  for (PixelFormat f : kPixelFormats) {
    std::vector<uint8_t> out(frame_layout(f, tight.width, tight.height).bytes);
    ASSERT_TRUE(convert_picture(padded.view(), f, out.data(), out.size())) << format_name(f);
    const Image back = to_bgra(f, out.data(), out.size(), tight.width, tight.height);
    // 8 × 8 squares line up with the 2 × 2 chroma cells: no chroma edge inside one.
    const auto d = block_difference(back, tight, 8, 0);
    const bool yuv = f != PixelFormat::kBGRA;
    // BGRA must come back exactly, while the YUV formats only have to stay within the shared
    // round-trip limits.
    EXPECT_LE(d.worst, yuv ? pics::kRoundTripWorst : 0) << format_name(f);
    EXPECT_LE(d.over_two, yuv ? pics::kRoundTripOverTwo : 0) << format_name(f);
  }
}

// The output is prefilled with 0x5A, and each call must fail. The four inputs are a destination
// one byte short, width 15, stride 63 (below 16 × 4 = 64) and null data. The final count proves
// that no byte was touched.
TEST(CameraFormats, RefusesWhatItCannotConvertAndWritesNothing) {
  const Image img = flat(1, 2, 3);
  for (PixelFormat f : kPixelFormats) {
    const size_t need = frame_layout(f, img.width, img.height).bytes;
    std::vector<uint8_t> out(need, 0x5A);
    Picture odd = img.view();
    odd.width = 15;
    Picture short_rows = img.view();
    short_rows.stride = 16 * 4 - 1;
    Picture empty = img.view();
    empty.data = nullptr;
    EXPECT_FALSE(convert_picture(img.view(), f, out.data(), need - 1)) << format_name(f);
    EXPECT_FALSE(convert_picture(odd, f, out.data(), need)) << format_name(f);
    EXPECT_FALSE(convert_picture(short_rows, f, out.data(), need)) << format_name(f);
    EXPECT_FALSE(convert_picture(empty, f, out.data(), need)) << format_name(f);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), std::ptrdiff_t(need)) << format_name(f);
  }
}
