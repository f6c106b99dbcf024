/*
 * Turns rendered frames into a video by running one ffmpeg child and writing raw BGR bytes to its
 * standard input; a smaller preview file can be made from the same stream inside ffmpeg. The
 * constructor checks the sizes, builds the argument list with command and spawns the child. write
 * checks each frame and sends its bytes. release closes the input and waits for the exit status.
 * After release, write throws and further release calls return at once; encoder_pipe_factory wraps
 * the constructor for code that takes a writer factory.
 */
#include "engine/lumivarn_engine/render/clipforge/encoder_pipe.hpp"

#include <cstdio>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "engine/picture/encoder_frame.hpp"

namespace lv::clipforge {

namespace {

// Used by both the single-output and the split graph, so the video and its preview get the same
// colour matrix and limited range.
constexpr char COLOUR_FILTER[] = "scale=out_color_matrix=bt709:out_range=tv";

}  // namespace

std::vector<std::string> EncoderPipe::command(const std::string& path, double fps, int w, int h,
                                              const std::optional<PreviewSpec>& preview) {
  // Three decimals keep the rate exact enough: 29.97 becomes "29.970" and 25 becomes "25.000".
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.3f", fps);
  // The input is announced at the even size, so 641x361 is announced as 642x362; the bytes sent by
  // write must match this size, not w x h.
  const cv::Size even = picture::even_size({w, h});
  std::vector<std::string> cmd = {
      "ffmpeg",   "-v",
      "error",    "-y",
      "-f",       "rawvideo",
      "-pix_fmt", "bgr24",
      "-s",       std::to_string(even.width) + "x" + std::to_string(even.height),
      "-r",       rate,
      "-i",       "-"};
  const auto& fast = finepass::ENCODE_ARGS_FAST;
  // An empty path, or a preview of exactly w x h, falls back to the single-output command, and no
  // preview file is made.
  const bool with_preview = preview && !preview->path.empty() && preview->size != cv::Size(w, h);
  if (!with_preview) {
    cmd.insert(cmd.end(), {"-vf", COLOUR_FILTER});
    cmd.insert(cmd.end(), fast.begin(), fast.end());
    cmd.push_back(process::ffmpeg_path(path));
    return cmd;
  }
  // An odd preview is rounded the same way, so 641x361 is scaled to 642:362.
  const cv::Size small_size = picture::even_size(preview->size);
  const int pw = small_size.width, ph = small_size.height;
  // The colour conversion runs once and its output is split: [a] goes to the main file unchanged
  // and [b] is area-scaled into [c] for the preview.
  cmd.insert(cmd.end(), {"-filter_complex", std::string("[0:v]") + COLOUR_FILTER +
                                                ",split=2[a][b];[b]scale=" + std::to_string(pw) +
                                                ":" + std::to_string(ph) + ":flags=area[c]"});
  // ffmpeg applies options to the output file that follows them, so each -map and its encode
  // arguments must come before that output's path.
  cmd.insert(cmd.end(), {"-map", "[a]"});
  cmd.insert(cmd.end(), fast.begin(), fast.end());
  cmd.push_back(process::ffmpeg_path(path));
  cmd.insert(cmd.end(), {"-map", "[c]"});
  const auto& small = finepass::ENCODE_ARGS_PREVIEW;
  cmd.insert(cmd.end(), small.begin(), small.end());
  cmd.push_back(process::ffmpeg_path(preview->path));
  return cmd;
}

EncoderPipe::EncoderPipe(const std::string& path, double fps, int w, int h,
                         const std::optional<PreviewSpec>& preview)
    : path_(path), w_(w), h_(h) {
  // Checked before spawning, so no child is started for a size that write could never match.
  if (w < 1 || h < 1)
    throw std::invalid_argument("video " + path + ": frame size " + std::to_string(w) + "x" +
                                std::to_string(h));
  // A preview without a path is ignored by command, so only a preview that will be written needs a
  // positive size.
  if (preview && !preview->path.empty() && (preview->size.width < 1 || preview->size.height < 1))
    throw std::invalid_argument("video " + preview->path + ": preview size " +
                                std::to_string(preview->size.width) + "x" +
                                std::to_string(preview->size.height));
  process::Options opt;
  opt.argv = command(path, fps, w, h, preview);
  // A piped standard input is what write_in and close_in work on.
  opt.in = process::Stdio::Pipe;
  opt.own_group = true;  // a Ctrl-C is the command's to handle, not the encoder's
  p_ = process::spawn(opt);
}

// The child is left to the Child member's own destructor.
EncoderPipe::~EncoderPipe() = default;

void EncoderPipe::write(const cv::Mat& frame) {
  // The comparison is against the unpadded w_ x h_, so callers always pass frames of the size they
  // gave the constructor. This check comes before the released check, so a wrong frame after
  // release still throws invalid_argument.
  if (frame.type() != CV_8UC3 || frame.dims != 2 || frame.cols != w_ || frame.rows != h_)
    throw std::invalid_argument("video " + path_ + ": frame of " + std::to_string(frame.cols) +
                                "x" + std::to_string(frame.rows) + " type " +
                                std::to_string(frame.type()) + ", expected " + std::to_string(w_) +
                                "x" + std::to_string(h_) + " 8-bit BGR");
  if (released_) throw std::logic_error("video " + path_ + ": encoder already released");
  // encoder_frame either returns the frame itself or fills buf_ with a packed or padded copy; buf_
  // is a member so its storage stays with the pipe between calls.
  const cv::Mat& send = picture::encoder_frame(frame, buf_);
  const auto* bytes = reinterpret_cast<const char*>(send.data);
  // Sends the whole frame at once, e.g. 96x64x3 = 18432 bytes; a false result means the child has
  // closed its end.
  if (!p_.write_in(std::span<const char>(bytes, send.total() * send.elemSize())))
    throw std::runtime_error("video " + path_ + ": the encoder stopped (broken pipe)");
}

void EncoderPipe::release() {
  if (released_) return;
  // Set before closing and waiting, so if the status check throws, later calls still return at
  // once instead of waiting again.
  released_ = true;
  p_.close_in();
  const process::ExitStatus status = p_.wait();
  // A stream with no frames exits with 0, so releasing at once is no error.
  if (status != 0)
    throw std::runtime_error("video " + path_ + ": the encoder ended with status " +
                             std::to_string(status));
}

// Each call of the returned function starts a new ffmpeg child.
shirtink::WriterFactory encoder_pipe_factory() {
  return [](const std::string& path, double fps, int w, int h,
            const std::optional<PreviewSpec>& preview) -> std::unique_ptr<shirtink::FrameWriter> {
    return std::make_unique<EncoderPipe>(path, fps, w, h, preview);
  };
}

}  // namespace lv::clipforge
