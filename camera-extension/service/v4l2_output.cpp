/*
 * Feeds pictures to a video output device as 1080p YUYV, BT.601 limited range. v4l2_yuyv_format
 * describes that frame; find_v4l2_device scans /dev/video0 to 63 for a node whose card name equals
 * kDeviceName, that offers video output and accepts YUYV. V4l2Writer converts each picture into
 * one reused buffer and writes it whole.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "camera-extension/service/host.hpp"

namespace lv::camera::host {

v4l2_format v4l2_yuyv_format() {
  const FrameLayout yuyv = frame_layout(PixelFormat::kYUY2, kWidth, kHeight);
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  fmt.fmt.pix.width = kWidth;
  fmt.fmt.pix.height = kHeight;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  fmt.fmt.pix.bytesperline = static_cast<uint32_t>(yuyv.stride);
  fmt.fmt.pix.sizeimage = static_cast<uint32_t>(yuyv.bytes);
  fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  fmt.fmt.pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
  fmt.fmt.pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
  return fmt;
}

std::optional<V4l2Device> find_v4l2_device() {
  for (int i = 0; i < 64; ++i) {
    const std::string path = "/dev/video" + std::to_string(i);
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ours =
        ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
        std::strncmp(reinterpret_cast<const char*>(cap.card), kDeviceName, sizeof(cap.card)) == 0 &&
        ((cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities) &
         V4L2_CAP_VIDEO_OUTPUT);
    v4l2_format fmt = v4l2_yuyv_format();
    // VIDIOC_S_FMT may adjust the format, so the pixel format is checked again after the call.
    if (ours && ::ioctl(fd, VIDIOC_S_FMT, &fmt) == 0 &&
        fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV)
      return V4l2Device{fd, path};
    ::close(fd);
  }
  return std::nullopt;
}

V4l2Writer::V4l2Writer(int fd)
    : fd_(fd), yuyv_(frame_layout(PixelFormat::kYUY2, kWidth, kHeight).bytes) {}

V4l2Writer::~V4l2Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void V4l2Writer::send(const Picture& p, const Timing&) {
  // Pictures of another size, and a writer without a descriptor, are skipped silently.
  if (fd_ < 0 || p.width != kWidth || p.height != kHeight) return;
  if (!convert_picture(p, PixelFormat::kYUY2, yuyv_.data(), yuyv_.size())) return;
  // The descriptor is non-blocking: a full device drops the picture.
  [[maybe_unused]] ssize_t n = ::write(fd_, yuyv_.data(), yuyv_.size());
}

}  // namespace lv::camera::host
