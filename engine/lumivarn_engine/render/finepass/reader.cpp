/*
 * Runs ffprobe for a video's upright size, constant frame rate and start time, and parses each
 * answer in a separate function so the parsing can be checked without a video. FullFrameReader
 * starts an ffmpeg decoder that writes bgr24 frames of W x H into a pipe and reads them in order,
 * dropping unwanted frames and restarting the decoder when asked for an earlier one; `next` tracks
 * which frame comes off the pipe next. scale_to_full maps an analysis-frame mask into a full-size
 * crop with one affine warp. check_call and CalledProcessError report a failing child with
 * Python-style text.
 */
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/frame_limit.hpp"
#include "support/pyfmt.hpp"

namespace lv::finepass {

namespace {

// Python's list repr, e.g. ['ffmpeg', '-v', 'error'].
std::string list_repr(const std::vector<std::string>& argv) {
  std::string s = "[";
  for (size_t i = 0; i < argv.size(); ++i) s += (i ? ", " : "") + pyfmt::repr_str(argv[i]);
  return s + "]";
}

// A negative status stands for the signal that ended the child, so the text says which signal
// instead of an exit status.
std::string called_process_text(const std::vector<std::string>& argv, int status) {
  std::string s = "Command '" + list_repr(argv) + "' ";
  if (status < 0) return s + "died with signal " + std::to_string(-status) + ".";
  return s + "returned non-zero exit status " + std::to_string(status) + ".";
}

// Python's int() of a JSON number or numeric text; nullopt for anything else.
std::optional<double> number_of(const pyjson::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->as_double();
  // ffprobe gives a rotate tag as text ("90"), so text is parsed as well as numbers; unparseable
  // text gives nullopt.
  if (v->is_string()) return pyfmt::parse_float(v->as_string());
  return std::nullopt;
}

// Python's str.strip() of ASCII text.
std::string strip(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n\f\v");
  const size_t e = text.find_last_not_of(" \t\r\n\f\v");
  // Empty or all-whitespace text gives "".
  return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// Non-finite values become 0; truncation toward zero and the ±1e9 clamp keep the cast within int's
// range.
int clamp_int(double x) {
  if (!std::isfinite(x)) return 0;
  return static_cast<int>(std::clamp(std::trunc(x), -1e9, 1e9));
}

}  // namespace

CalledProcessError::CalledProcessError(std::vector<std::string> argv, int status)
    : std::runtime_error(called_process_text(argv, status)),
      argv_(std::move(argv)),
      status_(status) {}

// stdin is /dev/null so the child can never wait on the terminal; any non-zero status, a signal
// included, throws.
void check_call(const std::vector<std::string>& argv) {
  process::Options opt;
  opt.argv = argv;
  opt.in = process::Stdio::Null;
  process::Child c = process::spawn(opt);
  const int status = c.wait();
  if (status != 0) throw CalledProcessError(argv, status);
}

// ---- probing ------------------------------------------------------------------

VideoSize size_from_probe_json(const std::string& json_text) {
  // Empty output (ffprobe failed or found nothing) parses as "{}" and yields zeros; other non-JSON
  // text throws pyjson::ParseError.
  const pyjson::Value doc = pyjson::loads(json_text.empty() ? "{}" : json_text);
  const pyjson::Value empty = pyjson::Value::object();
  // Without a usable first stream every lookup below runs on an empty object and falls back to 0.
  const pyjson::Value* stream = &empty;
  if (const pyjson::Value* streams = doc.is_object() ? doc.find("streams") : nullptr;
      streams && streams->is_array() && streams->size() > 0 && streams->at(0).is_object())
    stream = &streams->at(0);
  const int width = clamp_int(number_of(stream->find("width")).value_or(0));
  const int height = clamp_int(number_of(stream->find("height")).value_or(0));
  int rot = 0;
  if (const pyjson::Value* tags = stream->find("tags"); tags && tags->is_object())
    rot = clamp_int(number_of(tags->find("rotate")).value_or(0));
  // ffmpeg 5 reports a phone's rotation only as the display matrix's side data.
  if (rot == 0)
    if (const pyjson::Value* sd = stream->find("side_data_list"); sd && sd->is_array())
      for (const pyjson::Value& item : sd->as_array())
        if (item.is_object())
          if (auto r = number_of(item.find("rotation")); r && clamp_int(*r) != 0) {
            rot = clamp_int(*r);
            break;
          }
  // Folds the angle into 0..179: -90 -> 90, 270 -> 90, 180 -> 0; angles that are not multiples of
  // 90 come out unchanged and keep the sides as stored.
  rot = ((rot % 180) + 180) % 180;
  // A quarter turn swaps the sides: 1920x1080 tagged 90 is displayed as 1080x1920.
  if (rot == 90) return {height, width, 90};
  return {width, height, rot};
}

VideoSize probe_size(const std::string& video) {
  // Only the output text is used; a failed probe just yields empty output and therefore zeros.
  auto res = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height:stream_tags=rotate:stream_side_data=rotation",
                           "-of", "json", process::ffmpeg_path(video)});
  return size_from_probe_json(res.out);
}

double parse_rate(const std::string& x) {
  // With no slash the whole text is the numerator; "30/" leaves an empty denominator, read as 1,
  // giving 30.
  const size_t slash = x.find('/');
  const std::string num = x.substr(0, slash);
  const std::string den = slash == std::string::npos ? "" : x.substr(slash + 1);
  auto a = pyfmt::parse_float(num);
  if (!a) throw std::invalid_argument("could not convert string to float: " + pyfmt::repr_str(num));
  double b = 1.0;
  if (!den.empty()) {
    auto d = pyfmt::parse_float(den);
    if (!d)
      throw std::invalid_argument("could not convert string to float: " + pyfmt::repr_str(den));
    b = *d;
  }
  if (b == 0.0) throw std::domain_error("float division by zero");
  return *a / b;
}

// Splits off at most two comma fields (nominal, then average rate); a third field is never parsed,
// so "30/1,30/1,7/0" still gives 30.
std::optional<double> fps_from_probe_output(const std::string& csv_text) {
  const std::string s = strip(csv_text);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    const size_t comma = s.find(',', start);
    parts.push_back(
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<double> rates;
  try {
    // A single field, empty output or "0/0" ends up here or with one rate, and every such case
    // gives nullopt.
    for (const auto& p : parts) rates.push_back(parse_rate(p));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::domain_error&) {
    return std::nullopt;
  }
  // A zero rate is rejected as well as rates more than 0.001 apart, e.g. "25/1,2997/100".
  if (rates.size() == 2 && rates[0] != 0.0 && std::abs(rates[0] - rates[1]) < 0.001)
    return rates[0];
  return std::nullopt;
}

std::optional<double> probe_fps(const std::string& video) {
  auto res = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=r_frame_rate,avg_frame_rate", "-of", "csv=p=0",
                           process::ffmpeg_path(video)});
  return fps_from_probe_output(res.out);
}

double start_from_probe_output(const std::string& csv_text) {
  // A transport stream lists the stream again under its program: first line only.
  const std::string s = strip(csv_text.substr(0, csv_text.find('\n')));
  const std::optional<double> t = pyfmt::parse_float(s);  // "N/A" when the stream has none
  // "nan" parses but is not finite, so it also counts as a start of 0.
  return t && std::isfinite(*t) ? *t : 0.0;
}

double probe_start(const std::string& video) {
  auto res = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=start_time", "-of", "csv=p=0", process::ffmpeg_path(video)});
  return start_from_probe_output(res.out);
}

// ---- reader ---------------------------------------------------------------------

FullFrameReader::FullFrameReader(std::string video_, int64_t first_, int64_t n_,
                                 cv::Size small_size)
    : video(std::move(video_)), first(first_), n(n_) {
  // Probing order: size first, so an unreadable or oversized upload is refused before the rate and
  // start probes run and before any decoder exists.
  const VideoSize size = probe_size(video);
  if (size.width <= 0 || size.height <= 0)
    throw std::runtime_error("full-size video " + video + " has no readable picture size");
  W = size.width;
  H = size.height;
  if (const auto why = frame_limit::refusal(W, H))
    throw std::runtime_error("full-size video " + video + ": " + *why);
  if (small_size.width <= 0)
    throw std::invalid_argument("analysis frame width must be positive, got " +
                                std::to_string(small_size.width));
  // Only widths set the scale: 768 full-size over 384 analysis gives 2.0.
  scale = W / static_cast<double>(small_size.width);
  fps = probe_fps(video);
  start = probe_start(video);
}

// Two ways to pick frames. With a known non-zero rate and first > 0 the input is seeked by time to
// one second before frame `first` (never below 0) and frames are kept from half a frame before its
// nominal time, shifted by the stream's start: first 300 at 30 fps gives "-ss 9.000000" and gte(t,
// 9.983333), or 11.383333 with start 1.4. Otherwise frames are counted from the file's beginning
// with between(n, first, last). Either way "-frames:v n" ends the decoder after n frames, so frame
// n and later never arrive.
std::vector<std::string> FullFrameReader::decoder_args() const {
  const int64_t last = first + n - 1;
  std::vector<std::string> args = {"ffmpeg", "-v", "error"};
  std::string filter;
  if (fps && *fps != 0.0 && first > 0) {
    const double t0 = std::max(0.0, first / *fps - 1.0);
    args.insert(args.end(), {"-ss", pyfmt::format_fixed(t0, 6), "-copyts"});
    // With -copyts the filter sees the stream's own timestamps, which begin at
    // its start time; -ss counts from the file's start already.
    filter = "select=gte(t\\," + pyfmt::format_fixed(first / *fps - 0.5 / *fps + start, 6) + ")";
  } else {
    // last = first + n - 1: first 0 and n 10 select frames 0..9; backslashes escape the commas
    // inside the filter graph.
    filter = "select=between(n\\," + std::to_string(first) + "\\," + std::to_string(last) + ")";
  }
  // The decoder refuses a frame far beyond the frame limit that a stream
  // grows to mid-way; the pipe carries W x H frames whatever it decodes.
  args.insert(args.end(),
              {"-max_pixels", std::to_string(frame_limit::kDecoderMaxPixels), "-i",
               process::ffmpeg_path(video), "-map", "0:v:0", "-vf", filter, "-vsync", "0",
               "-frames:v", std::to_string(n), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
  return args;
}

// The previous decoder is killed first; `next` goes back to 0 because the new decoder's first
// frame on the pipe is frame `first`.
void FullFrameReader::restart() {
  if (p) close();
  process::Options opt;
  opt.argv = decoder_args();
  opt.in = process::Stdio::Null;
  opt.out = process::Stdio::Pipe;
  opt.own_group = true;  // a Ctrl-C is the reading command's to handle
  p = std::make_unique<process::Child>(process::spawn(opt));
  // Whole frames are megabytes: a larger pipe saves most of the wake-ups.
  ::fcntl(p->out_fd(), F_SETPIPE_SZ, 1 << 20);
  // starts counts every decoder launch, so the number of restarts can be observed from outside.
  ++starts;
  next = 0;
}

// SIGKILL then wait reaps the child before the pipe is closed; with no decoder running this does
// nothing, so the destructor can always call it.
void FullFrameReader::close() {
  if (!p) return;
  p->kill(SIGKILL);
  p->wait();
  p.reset();  // closes the pipe
}

namespace {

// Reads exactly n bytes unless the stream ends first; returns the count read.
size_t read_exact(process::Child& c, char* buf, size_t n) {
  // A read of 0 bytes means the pipe has ended; the caller compares the returned count with the
  // size it asked for.
  size_t got = 0;
  while (got < n) {
    const size_t r = c.read_out(buf + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace

cv::Mat FullFrameReader::read(int64_t f) {
  cv::Mat frame;
  read_into(f, frame);
  return frame;
}

// Frames before f are read into drop_ and discarded. On a short read `next` stays where it was, so
// a later read of that frame or any after it does not restart and fails at once on the ended pipe;
// only a read of an earlier frame starts a new decoder.
void FullFrameReader::read_into(int64_t f, cv::Mat& frame) {
  auto missing = [&] {
    return std::runtime_error("full-size frame " + std::to_string(f) + " missing from " + video);
  };
  if (f < 0) throw missing();
  if (!p || f < next) restart();
  // Bytes per bgr24 frame: 768 x 576 x 3 = 1,327,104.
  const size_t size = static_cast<size_t>(W) * static_cast<size_t>(H) * 3;
  while (true) {
    const int64_t k = next;
    if (k == f) {
      // The caller's Mat is reused only when it already has the right size, type and contiguous
      // layout, since the pipe is read straight into its data.
      if (frame.rows != H || frame.cols != W || frame.type() != CV_8UC3 || !frame.isContinuous())
        frame = cv::Mat(H, W, CV_8UC3);
      if (read_exact(*p, reinterpret_cast<char*>(frame.data), size) < size) throw missing();
      next = k + 1;
      return;
    }
    drop_.resize(size);
    if (read_exact(*p, drop_.data(), size) < size) throw missing();
    next = k + 1;
  }
}

// The crop's three corners in analysis coordinates are mapped onto (0, 0), (w, 0) and (0, h), so
// one affine scales by s and shifts by the crop origin: crop 100,50..300,150 at s = 2 puts output
// (0, 0) on mask pixel (50, 25).
cv::Mat scale_to_full(const cv::Mat& mask, double x0, double y0, double x1, double y1,
                      double scale) {
  const cv::Point2f src[3] = {{static_cast<float>(x0 / scale), static_cast<float>(y0 / scale)},
                              {static_cast<float>(x1 / scale), static_cast<float>(y0 / scale)},
                              {static_cast<float>(x0 / scale), static_cast<float>(y1 / scale)}};
  const cv::Point2f dst[3] = {
      {0.f, 0.f}, {static_cast<float>(x1 - x0), 0.f}, {0.f, static_cast<float>(y1 - y0)}};
  const cv::Mat m = cv::getAffineTransform(src, dst);
  cv::Mat f;
  mask.convertTo(f, CV_MAKETYPE(CV_32F, mask.channels()));
  // float32 / 255 element by element, as NumPy divides a float32 array.
  for (int r = 0; r < f.rows; ++r) {
    float* row = f.ptr<float>(r);
    for (int c = 0; c < f.cols * f.channels(); ++c) row[c] /= 255.0f;
  }
  // Crop sides are truncated to whole pixels, e.g. 137.9 - 0 gives 137 columns.
  const int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);
  if (w <= 0 || h <= 0)
    throw std::invalid_argument("scale_to_full: empty rectangle " + std::to_string(w) + " x " +
                                std::to_string(h));
  cv::Mat out;
  cv::warpAffine(f, out, m, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

}  // namespace lv::finepass
