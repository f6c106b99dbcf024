#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "camera-extension/service/host.hpp"

namespace lv::camera::host {

std::unique_ptr<V4l2Output> V4l2Output::find() {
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
    if (ours) {
      v4l2_format fmt{};
      fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      fmt.fmt.pix.width = kWidth;
      fmt.fmt.pix.height = kHeight;
      fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_ABGR32;  // bytes B, G, R, A
      fmt.fmt.pix.field = V4L2_FIELD_NONE;
      fmt.fmt.pix.bytesperline = static_cast<uint32_t>(kStride);
      fmt.fmt.pix.sizeimage = static_cast<uint32_t>(kFrameBytes);
      if (::ioctl(fd, VIDIOC_S_FMT, &fmt) == 0) {
        std::unique_ptr<V4l2Output> out(new V4l2Output);
        out->fd_ = fd;
        out->path_ = path;
        return out;
      }
    }
    ::close(fd);
  }
  return nullptr;
}

V4l2Output::~V4l2Output() {
  if (fd_ >= 0) ::close(fd_);
}

void V4l2Output::send(const Picture& p, const Timing&) {
  if (fd_ < 0 || !p.data || p.width != kWidth || p.height != kHeight) return;
  const uint8_t* bytes = p.data;
  if (p.stride != kStride) {
    packed_.resize(kFrameBytes);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(&packed_[size_t(y) * kStride], p.data + size_t(y) * p.stride, kStride);
    bytes = packed_.data();
  }
  // Non-blocking: a reader that does not keep up loses pictures, never stalls us.
  [[maybe_unused]] ssize_t n = ::write(fd_, bytes, kFrameBytes);
}

}  // namespace lv::camera::host
