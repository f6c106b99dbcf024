/*
 * Streams raw 8-bit BGR frames into an ffmpeg child process that encodes them with libx264 to
 * `path`. The constructor builds the argument list with command and spawns the process with a
 * piped stdin. write checks each frame against the size fixed at construction, pads odd sizes to
 * even and pipes the bytes. close ends stdin and waits once, and the cached exit status both
 * answers later close calls and makes write refuse further frames.
 */
#include "engine/proto/live/ffmpeg_writer.hpp"

#include <stdexcept>

#include "support/pyfmt.hpp"

namespace lv::live {

std::string rate_text(const FrameRate& fps) {
  // Integer rates are written as plain digits; a double rate goes through pyfmt::repr.
  if (const int64_t* i = std::get_if<int64_t>(&fps)) return std::to_string(*i);
  return pyfmt::repr(std::get<double>(fps));
}

std::vector<std::string> FfmpegWriter::command(const std::string& path, int w, int h,
                                               const FrameRate& fps) {
  // Odd sizes are rounded up to even, e.g. 1279x721 becomes 1280x722, because yuv420p halves
  // chroma in both directions; write pads every frame to this size.
  const int ew = w + (w & 1), eh = h + (h & 1);
  return {"ffmpeg",
          "-y",
          "-loglevel",
          "error",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "bgr24",
          "-s",
          std::to_string(ew) + "x" + std::to_string(eh),
          "-r",
          rate_text(fps),
          "-i",
          "-",
          "-c:v",
          "libx264",
          "-preset",
          "medium",
          "-crf",
          "18",
          "-pix_fmt",
          "yuv420p",
          "-colorspace",
          "bt709",
          "-color_primaries",
          "bt709",
          "-color_trc",
          "bt709",
          process::ffmpeg_path(path)};
}

FfmpegWriter::FfmpegWriter(const std::string& path, int w, int h, const FrameRate& fps)
    : path_(path), w_(w), h_(h) {
  if (w < 1 || h < 1)
    throw std::invalid_argument("video " + path + ": frame size " + std::to_string(w) + "x" +
                                std::to_string(h));
  process::Options opt;
  opt.argv = command(path, w, h, fps);
  opt.in = process::Stdio::Pipe;
  p_ = process::spawn(opt);
}

FfmpegWriter::~FfmpegWriter() {
  try {
    // Any exception from close is dropped so that destruction never throws.
    close();
  } catch (...) {
  }
}

void FfmpegWriter::write(const cv::Mat& frame) {
  if (frame.type() != CV_8UC3 || frame.cols != w_ || frame.rows != h_ || frame.dims != 2)
    throw std::runtime_error("video " + path_ + ": frame of " + std::to_string(frame.cols) + "x" +
                             std::to_string(frame.rows) + " type " + std::to_string(frame.type()) +
                             ", expected " + std::to_string(w_) + "x" + std::to_string(h_) +
                             " 8-bit BGR");
  // status_ is only set by close, so a closed writer rejects frames.
  if (status_) throw std::runtime_error("video " + path_ + ": writer already closed");
  const int pad_x = w_ & 1, pad_y = h_ & 1;
  const cv::Mat* send = &frame;
  // An odd width or height gets one replicated column on the right or row at the bottom, matching
  // the even size given to ffmpeg; buf_ is reused across calls.
  if (pad_x || pad_y) {
    cv::copyMakeBorder(frame, buf_, 0, pad_y, 0, pad_x, cv::BORDER_REPLICATE);
    send = &buf_;
  } else if (!frame.isContinuous()) {
    frame.copyTo(buf_);
    send = &buf_;
  }
  const auto* bytes = reinterpret_cast<const char*>(send->data);
  // A false return from write_in means the pipe is gone and is reported as ffmpeg having stopped.
  if (!p_.write_in(std::span<const char>(bytes, send->total() * send->elemSize())))
    throw std::runtime_error("video " + path_ + ": ffmpeg stopped (broken pipe)");
}

process::ExitStatus FfmpegWriter::close() {
  // Only the first call closes stdin and waits; later calls return the cached status.
  if (!status_) {
    p_.close_in();
    status_ = p_.wait();
  }
  return *status_;
}

}  // namespace lv::live
