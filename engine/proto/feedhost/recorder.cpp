/*
 * Records pairs of pictures into two H.264 files, each fed raw frames by its own ffmpeg child. The
 * constructor checks size and rate, makes the folder and reads the start time. It then spawns one
 * encoder per file with a stdin pipe and starts the writer thread. write queues each pair without
 * waiting, and the writer pops it, brings each picture to 8-bit three-channel W×H and pipes it to
 * its encoder until the end marker. close stops the writer, closes the encoders' inputs and
 * collects their statuses. It then re-times both files by the factor from itsscale.
 */
#include "engine/proto/feedhost/recorder.hpp"

#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <span>
#include <stdexcept>

#include "engine/picture/encoder_frame.hpp"
#include "engine/proto/feedhost/ffmpeg_platform.hpp"

namespace lv::feedhost {

namespace fs = std::filesystem;

namespace {

// Checks the arguments, makes the folder, then reads the clock: the start time
// counts from after the folder exists.
std::chrono::steady_clock::time_point make_folder_then_now(const std::string& path, int w, int h,
                                                           int fps) {
  // The product is taken in 64 bits so it cannot overflow. For example, 8192×8192 is exactly 2^26
  // and passes, while 8193×8192 is refused.
  if (w <= 0 || h <= 0 || int64_t{w} * h > (int64_t{1} << 26) || fps <= 0)
    throw std::invalid_argument("recorder: bad size " + std::to_string(w) + "x" +
                                std::to_string(h) + " or rate " + std::to_string(fps));
  fs::create_directories(path);
  return std::chrono::steady_clock::now();
}

// The order matters: index i here is also enc_[i] and pics[i] in writer, so 0 is the source
// picture and 1 the result.
const char* const kFiles[2] = {"source.mp4", "result.mp4"};

lv::process::Child start_encoder(const std::string& file, int w, int h, int fps) {
  // The encoder is told the even size, not W×H, and writer's frames go through encoder_frame to
  // match it.
  const cv::Size even = picture::even_size({w, h});
  lv::process::Options opt;
  opt.argv = recorder_encoder_command(kPlatform, even.width, even.height, fps,
                                      lv::process::ffmpeg_path(file));
  opt.in = lv::process::Stdio::Pipe;
  return lv::process::spawn(opt);
}

}  // namespace

// t0_ is declared after path, so the member path is already set when make_folder_then_now reads
// it, and a bad size throws before any encoder starts.
Mp4Recorder::Mp4Recorder(std::string path_, int W, int H, int fps_)
    : path(std::move(path_)), fps(fps_), W_(W), H_(H), t0_(make_folder_then_now(path, W, H, fps_)) {
  for (const char* file : kFiles)
    enc_.push_back(start_encoder((fs::path(path) / file).string(), W, H, fps));
  // The thread starts only after enc_ holds both children, because writer indexes enc_[0] and
  // enc_[1].
  writer_ = std::thread([this] { writer(); });
}

Mp4Recorder::~Mp4Recorder() {
  if (closed_) return;
  // push, not offer: the end marker must not be dropped, and it lands behind every queued pair so
  // those are encoded first.
  q_.push(std::nullopt);
  writer_.join();
  for (auto& c : enc_) c.wait();
}

void Mp4Recorder::write(const cv::Mat& source, const cv::Mat& result) {
  bool ok = false;
  try {
    // offer refuses when the queue is full. A throw while building or queuing the pair also counts
    // as a drop.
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
  cv::Mat buf;
  while (auto item = q_.pop()) {
    // An inner nullopt is the end marker from close or the destructor.
    if (!*item) return;
    const cv::Mat* pics[2] = {&(*item)->first, &(*item)->second};
    for (int i = 0; i < 2; ++i) {
      if (broken[i]) continue;  // a dead encoder is skipped; the queue keeps draining
      cv::Mat m = *pics[i];
      // A picture of another size or layout would shift every later frame of the stream.
      if (m.type() != CV_8UC3) m = cv::Mat(H_, W_, CV_8UC3, cv::Scalar(0, 0, 0));
      if (m.cols != W_ || m.rows != H_) cv::resize(m, m, cv::Size(W_, H_));
      const cv::Mat& send = picture::encoder_frame(m, buf);
      // A failed pipe write marks only this encoder broken; the other file keeps receiving frames.
      broken[i] = !enc_[i].write_in(std::span<const char>(reinterpret_cast<const char*>(send.data),
                                                          send.total() * send.elemSize()));
    }
  }
}

std::optional<double> Mp4Recorder::itsscale(int fps, int64_t n, double secs) {
  if (n <= 0) return std::nullopt;
  // secs is clamped to 1 ms. For example, fps 30 with 200 pictures in 10 s gives a real rate of 20
  // and a factor of 1.5, while 1 picture in 0 s gives 60/1000 = 0.06 at fps 60.
  const double real = double(n) / std::max(secs, 0.001);
  return double(fps) / real;
}

std::optional<std::string> Mp4Recorder::close() {
  if (closed_) return std::nullopt;
  q_.push(std::nullopt);
  writer_.join();
  closed_ = true;
  std::optional<std::string> why;
  for (size_t i = 0; i < enc_.size(); ++i) {
    // Closing stdin ends the encoder's input so it can finish the file and exit; wait then yields
    // its status.
    enc_[i].close_in();
    const lv::process::ExitStatus status = enc_[i].wait();
    // Only the first failing file is named, but every encoder is still closed and waited for.
    if (status != 0 && !why)
      why = (fs::path(path) / kFiles[i]).string() + ": the encoder ended with status " +
            std::to_string(status);
  }
  if (why) return why;
  // Nothing recorded: both files are empty and there is no rate to re-time to.
  const std::optional<double> factor = itsscale(fps, n, seconds());
  if (!factor) return std::nullopt;
  for (const char* file : kFiles) retime((fs::path(path) / file).string(), *factor);
  return std::nullopt;
}

void Mp4Recorder::retime(const std::string& file, double factor) {
  // ffmpeg writes beside the file, and the original is replaced only when it exits with 0.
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
  // A failed rename is ignored through ec, and the file keeps its nominal timing.
  fs::rename(tmp, file, ec);
}

}  // namespace lv::feedhost
