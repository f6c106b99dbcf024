#include "engine/proto/feedhost/camera_ffmpeg.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "engine/proto/feedhost/ffmpeg_platform.hpp"

namespace lv::feedhost {

namespace {

// Caps a frame at 64 Mpx so that the byte count cannot overflow.
size_t frame_bytes(int w, int h) {
  if (w <= 0 || h <= 0 || int64_t{w} * h > (int64_t{1} << 26))
    throw std::invalid_argument("camera size " + std::to_string(w) + "x" + std::to_string(h) +
                                " is out of range");
  return size_t(w) * size_t(h) * 3;
}

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), "ffmpeg");
  return args;
}

// No arguments (no such camera) stay no command.
std::vector<std::string> camera_command(const std::string& name, int w, int h, int fps) {
  std::vector<std::string> args = camera_args(kPlatform, name, w, h, fps);
  return args.empty() ? args : with_program(std::move(args));
}

}  // namespace

AvfCameraPipe::AvfCameraPipe(const std::string& name, int W_, int H_, int fps)
    : AvfCameraPipe(camera_command(name, W_, H_, fps), W_, H_, 0) {}

AvfCameraPipe AvfCameraPipe::from_command(const std::vector<std::string>& argv, int W, int H) {
  return AvfCameraPipe(argv, W, H, 0);
}

AvfCameraPipe::AvfCameraPipe(const std::vector<std::string>& argv, int W_, int H_, int)
    : W(W_), H(H_) {
  const size_t n = frame_bytes(W, H);
  if (argv.empty()) {  // no such camera: every read fails
    ended_ = true;
    released_ = true;
    return;
  }
  lv::process::Options opt;
  opt.argv = argv;
  opt.out = lv::process::Stdio::Pipe;
  p_ = lv::process::spawn(opt);
  fd_ = p_.out_fd();
  // Fewer wake-ups when the pipe holds a whole frame; the system may refuse the size.
  if (fcntl(fd_, F_SETPIPE_SZ, int(std::min<size_t>(n, 1 << 30))) < 0)
    (void)fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
}

AvfCameraPipe::~AvfCameraPipe() {
  release();
}

std::pair<bool, cv::Mat> AvfCameraPipe::read() {
  if (ended_) {
    // A caller that loops on a dead camera must not spin at full speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {false, cv::Mat()};
  }
  cv::Mat frame(H, W, CV_8UC3);
  const size_t n = size_t(W) * size_t(H) * 3;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, frame.data + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  if (got < n) {
    ended_ = true;
    return {false, cv::Mat()};
  }
  return {true, frame};
}

void AvfCameraPipe::release() {
  std::lock_guard lock(release_mu_);
  if (released_) return;
  released_ = true;
  if (p_.running()) p_.kill(SIGKILL);
  p_.wait();
}

void list_cameras() {
  const ListCamerasCommand cmd = list_cameras_command(kPlatform);
  const lv::process::RunResult r = lv::process::run(with_program(cmd.args));
  const std::vector<std::string> lines = device_lines(kPlatform, cmd.from_stderr ? r.err : r.out);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  std::cout << text << "\n" << std::flush;
}

}  // namespace lv::feedhost
