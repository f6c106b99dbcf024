#include "engine/proto/feedhost/recorder.hpp"

#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <span>
#include <stdexcept>

#include "engine/proto/feedhost/ffmpeg_platform.hpp"

namespace lv::feedhost {

namespace fs = std::filesystem;

namespace {

// Checks the arguments, makes the folder, then reads the clock: the start time
// counts from after the folder exists.
std::chrono::steady_clock::time_point make_folder_then_now(const std::string& path, int w, int h,
                                                           int fps) {
  if (w <= 0 || h <= 0 || int64_t{w} * h > (int64_t{1} << 26) || fps <= 0)
    throw std::invalid_argument("recorder: bad size " + std::to_string(w) + "x" +
                                std::to_string(h) + " or rate " + std::to_string(fps));
  fs::create_directories(path);
  return std::chrono::steady_clock::now();
}

lv::process::Child start_encoder(const std::string& file, int w, int h, int fps) {
  lv::process::Options opt;
  opt.argv = recorder_encoder_command(kPlatform, w, h, fps, lv::process::ffmpeg_path(file));
  opt.in = lv::process::Stdio::Pipe;
  return lv::process::spawn(opt);
}

}  // namespace

Mp4Recorder::Mp4Recorder(std::string path_, int W, int H, int fps_)
    : path(std::move(path_)), fps(fps_), W_(W), H_(H), t0_(make_folder_then_now(path, W, H, fps_)) {
  enc_.push_back(start_encoder((fs::path(path) / "source.mp4").string(), W, H, fps));
  enc_.push_back(start_encoder((fs::path(path) / "result.mp4").string(), W, H, fps));
  writer_ = std::thread([this] { writer(); });
}

Mp4Recorder::~Mp4Recorder() {
  if (closed_) return;
  q_.push(std::nullopt);
  writer_.join();
  for (auto& c : enc_) c.wait();
}

void Mp4Recorder::write(const cv::Mat& source, const cv::Mat& result) {
  bool ok = false;
  try {
    ok = !closed_ && q_.offer(Pair(std::in_place, source, result));
  } catch (const std::exception&) {
  }
  ++(ok ? n : dropped);
}

double Mp4Recorder::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void Mp4Recorder::writer() {
  bool broken[2] = {false, false};
  while (auto item = q_.pop()) {
    if (!*item) return;
    const cv::Mat* pics[2] = {&(*item)->first, &(*item)->second};
    for (int i = 0; i < 2; ++i) {
      if (broken[i]) continue;  // a dead encoder is skipped; the queue keeps draining
      cv::Mat m = *pics[i];
      // A picture of another size or layout would shift every later frame of the stream.
      if (m.type() != CV_8UC3) m = cv::Mat(H_, W_, CV_8UC3, cv::Scalar(0, 0, 0));
      if (m.cols != W_ || m.rows != H_) cv::resize(m, m, cv::Size(W_, H_));
      if (!m.isContinuous()) m = m.clone();
      broken[i] = !enc_[i].write_in(
          std::span<const char>(reinterpret_cast<const char*>(m.data), m.total() * m.elemSize()));
    }
  }
}

std::optional<double> Mp4Recorder::itsscale(int fps, int64_t n, double secs) {
  if (n <= 0) return std::nullopt;
  const double real = double(n) / std::max(secs, 0.001);
  return double(fps) / real;
}

void Mp4Recorder::close() {
  if (closed_) return;
  q_.push(std::nullopt);
  writer_.join();
  closed_ = true;
  for (auto& c : enc_) {
    c.close_in();
    c.wait();
  }
  // Nothing recorded: both files are empty and there is no rate to re-time to.
  const std::optional<double> factor = itsscale(fps, n, seconds());
  if (!factor) return;
  retime((fs::path(path) / "source.mp4").string(), *factor);
  retime((fs::path(path) / "result.mp4").string(), *factor);
}

void Mp4Recorder::retime(const std::string& file, double factor) {
  const std::string tmp = file + ".tmp.mp4";
  lv::process::Options opt;
  opt.argv = retime_command(factor, lv::process::ffmpeg_path(file), lv::process::ffmpeg_path(tmp));
  int status = -1;
  try {
    lv::process::Child c = lv::process::spawn(opt);
    status = c.wait();
  } catch (const std::system_error&) {
    return;  // the file keeps its nominal timing
  }
  if (status != 0) return;
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

}  // namespace lv::feedhost
