/*
 * Drives an ffmpeg child that reads raw BGR frames on its standard input and encodes them as
 * H.264. The constructor spawns the process with the arguments from command(). write() checks each
 * frame against the size given at construction, gets the bytes to send from picture::encoder_frame
 * with buf_ as scratch, and pushes them down the pipe. close() ends the input, waits once and
 * caches the exit status. That status also marks the writer as closed for later writes.
 */
#include "engine/proto/live/runner/ffmpeg_writer.hpp"

#include <stdexcept>

#include "engine/picture/encoder_frame.hpp"
#include "support/pyfmt.hpp"

namespace lv::live {

std::string rate_text(const FrameRate& fps) {
  // An int64_t rate prints as plain digits, e.g. 25 → "25". A double goes through pyfmt::repr,
  // e.g. 30.0 → "30.0" and 30000/1001 → "29.97002997002997".
  if (const int64_t* i = std::get_if<int64_t>(&fps)) return std::to_string(*i);
  return pyfmt::repr(std::get<double>(fps));
}

std::vector<std::string> FfmpegWriter::command(const std::string& path, int w, int h,
                                               const FrameRate& fps) {
  // Odd sizes are raised to even ones, e.g. 1919 × 1079 → 1920 × 1080, and the frames are padded
  // to match in write().
  const cv::Size even = picture::even_size({w, h});
  // The output path goes last through process::ffmpeg_path. The tests expect "file:" plus the
  // absolute path, so a name such as "-i.mp4" is not read as an option.
  return {"ffmpeg",
          "-y",
          "-loglevel",
          "error",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "bgr24",
          "-s",
          std::to_string(even.width) + "x" + std::to_string(even.height),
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
  // Refused before anything is spawned, so no child is left running for a size that can never be
  // written.
  if (w < 1 || h < 1)
    throw std::invalid_argument("video " + path + ": frame size " + std::to_string(w) + "x" +
                                std::to_string(h));
  process::Options opt;
  opt.argv = command(path, w, h, fps);
  // Standard input is a pipe so write() can stream frames and close() can signal the end of input.
  opt.in = process::Stdio::Pipe;
  p_ = process::spawn(opt);
}

// close() can throw, and a destructor must not, so any exception is dropped here.
FfmpegWriter::~FfmpegWriter() {
  try {
    close();
  } catch (...) {
  }
}

void FfmpegWriter::write(const cv::Mat& frame) {
  // The size and type check comes first, so a wrong frame is reported as such even after close().
  if (frame.type() != CV_8UC3 || frame.cols != w_ || frame.rows != h_ || frame.dims != 2)
    throw std::runtime_error("video " + path_ + ": frame of " + std::to_string(frame.cols) + "x" +
                             std::to_string(frame.rows) + " type " + std::to_string(frame.type()) +
                             ", expected " + std::to_string(w_) + "x" + std::to_string(h_) +
                             " 8-bit BGR");
  if (status_) throw std::runtime_error("video " + path_ + ": writer already closed");
  // buf_ is reused across calls, so padding or copying does not allocate once per frame.
  const cv::Mat& send = picture::encoder_frame(frame, buf_);
  const auto* bytes = reinterpret_cast<const char*>(send.data);
  // write_in returns false once the child has gone, e.g. when ffmpeg could not open its output and
  // exited.
  if (!p_.write_in(std::span<const char>(bytes, send.total() * send.elemSize())))
    throw std::runtime_error("video " + path_ + ": ffmpeg stopped (broken pipe)");
}

process::ExitStatus FfmpegWriter::close() {
  // Only the first call closes and waits; every later call returns the cached status.
  if (!status_) {
    p_.close_in();
    status_ = p_.wait();
  }
  return *status_;
}

}  // namespace lv::live
