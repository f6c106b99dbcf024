// Rendered frames into an H.264 video: raw BGR on the standard input of one
// ffmpeg child, optionally with a smaller preview split off inside ffmpeg.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "support/process.hpp"

namespace lv::clipforge {

using shirtink::PreviewSpec;

class EncoderPipe : public shirtink::FrameWriter {
 public:
  // Starts the encoder at once; throws std::system_error when ffmpeg can't be
  // started and std::invalid_argument for a size below 1 x 1.
  EncoderPipe(const std::string& path, double fps, int w, int h,
              const std::optional<PreviewSpec>& preview = std::nullopt);
  ~EncoderPipe() override;  // without release the encoder is killed
  EncoderPipe(const EncoderPipe&) = delete;
  EncoderPipe& operator=(const EncoderPipe&) = delete;

  // The encoder's argument list. The preview output exists only for a preview
  // with a path and a size other than w x h. libx264's yuv420p refuses odd
  // sizes, so an odd frame is announced one pixel larger (write pads it by
  // repeating the edge) and an odd preview is scaled to the next even size.
  static std::vector<std::string> command(const std::string& path, double fps, int w, int h,
                                          const std::optional<PreviewSpec>& preview);

  // One h x w CV_8UC3 frame, any layout (a view is packed first). Throws
  // std::invalid_argument for another size or type, std::runtime_error when
  // the encoder has stopped.
  void write(const cv::Mat& frame) override;

  // Ends the stream and waits for the encoder; throws std::runtime_error when
  // it exits non-zero (the video is then incomplete). Later calls do nothing.
  void release() override;

 private:
  std::string path_;
  int w_, h_;
  process::Child p_;
  bool released_ = false;
  cv::Mat buf_;  // the padded or packed frame
};

// A factory that hands the cloth print pipeline encoder pipes.
shirtink::WriterFactory encoder_pipe_factory();

}  // namespace lv::clipforge
