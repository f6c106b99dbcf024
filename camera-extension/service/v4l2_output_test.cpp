// The v4l2loopback output without a device: its format, and its writer on a
// memfd, compared with ffmpeg's BT.601 limited-range YUYV of the same picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "camera-extension/service/host.hpp"
#include "camera-extension/service/testing/pictures.hpp"
#include "support/process.hpp"

using namespace lv::camera;
using namespace lv::camera::host;

namespace {

// One YUYV frame: 1920 × 1080 × 2 bytes.
constexpr size_t kYuyvBytes = 4'147'200;

std::vector<uint8_t> read_back(int fd) {
  // One byte more than a frame is read, so a longer write shows up as a size mismatch.
  std::vector<uint8_t> got(kYuyvBytes + 1);
  const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
  got.resize(n > 0 ? size_t(n) : 0);
  return got;
}

}  // namespace

TEST(V4l2Output, FormatIsYuyv1080pWithItsLineAndImageSizes) {
  const v4l2_format f = v4l2_yuyv_format();
  EXPECT_EQ(f.type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
  EXPECT_EQ(f.fmt.pix.width, 1920u);
  EXPECT_EQ(f.fmt.pix.height, 1080u);
  EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(f.fmt.pix.field, V4L2_FIELD_NONE);
  EXPECT_EQ(f.fmt.pix.bytesperline, 3840u);
  EXPECT_EQ(f.fmt.pix.sizeimage, kYuyvBytes);
  EXPECT_EQ(f.fmt.pix.ycbcr_enc, V4L2_YCBCR_ENC_601);
  EXPECT_EQ(f.fmt.pix.quantization, V4L2_QUANTIZATION_LIM_RANGE);
}

TEST(V4l2Output, WriterWritesWhatFfmpegMakesOfThePicture) {
  const Image pic = host::testing::block_picture(38, 8);
  const int fd = ::memfd_create("v4l2", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The duplicate keeps the memfd readable after the writer's destructor closes fd.
  const int probe = ::dup(fd);
  {
    V4l2Writer writer(fd);
    writer.send(pic.view(), Timing{});
  }
  const std::vector<uint8_t> got = read_back(probe);
  // fcntl returns -1 on a closed descriptor, showing the destructor closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the writer closed its descriptor";
  ::close(probe);
  ASSERT_EQ(got.size(), kYuyvBytes) << "one whole frame";

  // ffmpeg converts the same BGRA bytes with the BT.601 limited-range matrix to give the reference
  // YUYV.
  auto ff = lv::process::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo",
                              "-pix_fmt", "bgra", "-video_size", "1920x1080", "-i", "pipe:0", "-vf",
                              "scale=out_color_matrix=bt601:out_range=tv", "-pix_fmt", "yuyv422",
                              "-f", "rawvideo", "pipe:1"},
                             std::string(pic.bytes.begin(), pic.bytes.end()));
  ASSERT_EQ(ff.status, 0) << ff.err;
  ASSERT_EQ(ff.out.size(), kYuyvBytes);
  int worst_y = 0, worst_c = 0;
  // In YUYV even bytes are luma and odd bytes chroma, checked against separate limits: 1 for luma,
  // 2 for chroma.
  for (size_t i = 0; i < kYuyvBytes; ++i) {
    const int d = std::abs(int(got[i]) - int(uint8_t(ff.out[i])));
    (i % 2 == 0 ? worst_y : worst_c) = std::max(i % 2 == 0 ? worst_y : worst_c, d);
  }
  EXPECT_LE(worst_y, 1);
  EXPECT_LE(worst_c, 2);
}

TEST(V4l2Output, WriterSkipsPicturesOfAnotherSize) {
  const Image small = host::testing::block_picture(1, 8, 640, 480);
  const int fd = ::memfd_create("v4l2", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int probe = ::dup(fd);
  {
    V4l2Writer writer(fd);
    writer.send(small.view(), Timing{});
    // A default Picture is skipped too, so nothing at all reaches the memfd.
    writer.send(Picture{}, Timing{});
  }
  EXPECT_TRUE(read_back(probe).empty());
  ::close(probe);
}
