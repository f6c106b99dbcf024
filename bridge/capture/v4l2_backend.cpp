// Real cameras through the kernel's V4L2 interface: formats are read with the
// V4L2 ioctls, pictures through OpenCV's V4L2 capture.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bridge/capture/backend.hpp"
#include "support/v4l2_nodes.hpp"

namespace lv::capture {

namespace {

namespace fs = std::filesystem;

// Retries only while a signal interrupts the call; other failures return -1 with errno set.
int xioctl(int fd, unsigned long req, void* arg) {
  int r;
  do r = ::ioctl(fd, req, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// Rate is denominator over numerator of the frame interval: 1/30 s gives 30. For a stepwise or
// continuous range only the first entry's minimum interval, the fastest, is used before stopping.
// Nothing enumerated gives 0.
double best_rate(int fd, uint32_t pixfmt, uint32_t w, uint32_t h) {
  double best = 0;
  v4l2_frmivalenum iv{};
  iv.pixel_format = pixfmt;
  iv.width = w;
  iv.height = h;
  for (iv.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
    const v4l2_fract& f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
    if (f.numerator > 0) best = std::max(best, double(f.denominator) / f.numerator);
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return best;
}

// Frame sizes and their best rates over all pixel formats of a capture device.
std::vector<Format> formats_of(int fd) {
  // A size listed under several pixel formats becomes one Format with the highest rate: 640 x 480
  // at 30 in one and 60 in another gives one entry at 60. A non-discrete size type ends that pixel
  // format's sizes, so it adds none.
  std::vector<Format> out;
  v4l2_fmtdesc fd_desc{};
  fd_desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fd_desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fd_desc) == 0; ++fd_desc.index) {
    v4l2_frmsizeenum fs{};
    fs.pixel_format = fd_desc.pixelformat;
    for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
      if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      Format f{int(fs.discrete.width), int(fs.discrete.height),
               best_rate(fd, fd_desc.pixelformat, fs.discrete.width, fs.discrete.height)};
      auto same = std::find_if(out.begin(), out.end(), [&](const Format& g) {
        return g.width == f.width && g.height == f.height;
      });
      if (same == out.end())
        out.push_back(f);
      else
        same->max_fps = std::max(same->max_fps, f.max_fps);
    }
  }
  return out;
}

// Only nodes that report capture and can be opened are listed; the descriptor serves just the
// format ioctls and is closed before moving on. The node path becomes the id that open passes to
// OpenCV and that run checks for existence.
std::vector<DeviceInfo> discover_v4l2() {
  std::vector<DeviceInfo> out;
  for (const lv::v4l2::Node& node : lv::v4l2::video_nodes()) {
    const auto cap = lv::v4l2::query(node.path);
    if (!cap || !cap->capture) continue;
    int fd = ::open(node.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    DeviceInfo d;
    d.id = node.path;
    d.name = cap->card;
    d.type = DeviceType::External;
    d.formats = formats_of(fd);
    ::close(fd);
    out.push_back(std::move(d));
  }
  return out;
}

// Sizes and rates are only requested from OpenCV's capture; frames report whatever size actually
// arrives.
class V4l2Session final : public Session {
 public:
  V4l2Session(DeviceInfo info, std::unique_ptr<cv::VideoCapture> cap)
      : info_(std::move(info)), cap_ptr_(std::move(cap)), cap_(*cap_ptr_) {}
  ~V4l2Session() override { stop(); }

  bool can_set_preset(const std::string& preset) const override {
    if (preset == kPresetHigh) return true;
    if (preset == kPreset1920x1080) return info_.supports(1920, 1080);
    if (preset == kPreset1280x720) return info_.supports(1280, 720);
    return false;
  }
  // The High preset records its name but requests no size.
  void set_preset(const std::string& preset) override {
    preset_ = preset;
    if (preset == kPreset1920x1080) size(1920, 1080);
    if (preset == kPreset1280x720) size(1280, 720);
  }
  std::string preset() const override { return preset_; }
  bool lock_for_configuration() override { return true; }
  void set_active_format(const Format& f, double fps) override {
    size(f.width, f.height);
    cap_.set(cv::CAP_PROP_FPS, fps);
  }
  void unlock_for_configuration() override {}

  // The previous thread is joined first; stopping_ is only checked between reads.
  void start(Handlers h) override {
    stop();
    stopping_ = false;
    cap_.set(cv::CAP_PROP_BUFFERSIZE, 1);  // late frames are dropped, not queued
    running_ = true;
    thread_ = std::thread([this, h = std::move(h)] { run(h); });
  }
  void stop() override {
    // Joining can wait as long as one cap_.read takes to return.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    running_ = false;
  }
  bool running() const override { return running_; }

 private:
  void size(int w, int h) {
    cap_.set(cv::CAP_PROP_FRAME_WIDTH, w);
    cap_.set(cv::CAP_PROP_FRAME_HEIGHT, h);
  }

  void run(const Handlers& h) {
    cv::Mat bgr, bgra;
    while (!stopping_) {
      // A failed or empty read while not stopping ends the session; whether the node path still
      // exists decides between a runtime error and disconnection.
      if (!cap_.read(bgr) || bgr.empty()) {
        if (stopping_) break;
        running_ = false;
        std::error_code ec;
        bool present = fs::exists(info_.id, ec);
        if (h.gone) h.gone(present ? kSessionRuntimeError : kDeviceDisconnected);
        break;
      }
      auto now = std::chrono::steady_clock::now();
      // OpenCV delivers BGR; frames go out as BGRA.
      cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
      VideoFrame f;
      f.width = bgra.cols;
      f.height = bgra.rows;
      f.data = bgra.data;
      f.stride = bgra.step;
      f.pts = std::chrono::duration<double>(now.time_since_epoch()).count();
      if (h.frame) h.frame(f);
    }
  }

  DeviceInfo info_;
  std::unique_ptr<cv::VideoCapture> cap_ptr_;
  cv::VideoCapture& cap_;
  std::string preset_ = kPresetHigh;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
};

class V4l2Backend final : public Backend {
 public:
  std::vector<DeviceInfo> discover() override { return discover_v4l2(); }

  std::unique_ptr<Session> open(const DeviceInfo& device, std::string& error) override {
    // The id must be a device path; a failure reports that path.
    auto cap = std::make_unique<cv::VideoCapture>(device.id, cv::CAP_V4L2);
    if (!cap->isOpened()) {
      error = "cannot open " + device.id;
      return nullptr;
    }
    return std::make_unique<V4l2Session>(device, std::move(cap));
  }
};

}  // namespace

std::unique_ptr<Backend> make_v4l2_backend() {
  return std::make_unique<V4l2Backend>();
}

}  // namespace lv::capture
