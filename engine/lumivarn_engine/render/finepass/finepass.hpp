// Full-size work of the offline renders: the upload's frames at their own
// size (FullFrameReader, decoded by an ffmpeg child through a pipe), masks
// carried from the analysis frame into a full-size crop (scale_to_full), the
// analysis proxy of a large upload, the encoder settings of every delivered
// video and the delivery of a raw render as a preview-size result video with
// its "_full" sibling.
//
// Paths reach ffmpeg and ffprobe only as lv::process::ffmpeg_path arguments:
// the upload's path comes from outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace lv::finepass {

namespace fs = std::filesystem;

// A child program that ended with a non-zero status; the text names the
// argument list and the status.
class CalledProcessError : public std::runtime_error {
 public:
  CalledProcessError(std::vector<std::string> argv, int status);
  const std::vector<std::string>& argv() const { return argv_; }
  int status() const { return status_; }

 private:
  std::vector<std::string> argv_;
  int status_;
};

// Runs a child to its end with the caller's standard streams (stdin from
// /dev/null); throws CalledProcessError on a non-zero status.
void check_call(const std::vector<std::string>& argv);

// ---- probing -------------------------------------------------------------------

struct VideoSize {
  int width = 0, height = 0;  // upright display size
  int rotation = 0;           // 0 or 90 (rotation modulo 180)
  bool operator==(const VideoSize&) const = default;
};

// Display size of the first video stream; (0, 0, 0) when ffprobe finds none.
// The rotation comes from the "rotate" tag or, where ffmpeg reports it only
// as side data (ffmpeg 5 and later), from the display matrix.
VideoSize probe_size(const std::string& video);
VideoSize size_from_probe_json(const std::string& json_text);  // ffprobe's output

// Constant frame rate, or nullopt when the nominal and average rates differ
// or cannot be read.
std::optional<double> probe_fps(const std::string& video);
std::optional<double> fps_from_probe_output(const std::string& csv_text);

// Start time of the first video stream in seconds: the timestamp its first
// frame carries (0 when ffprobe reports none, "N/A").
double probe_start(const std::string& video);
double start_from_probe_output(const std::string& csv_text);

// "30000/1001" or "25": std::invalid_argument for text that is not a number,
// std::domain_error for a zero denominator.
double parse_rate(const std::string& x);

// ---- full-size frames ------------------------------------------------------------

class FullFrameReader {
 public:
  // Probes the upload (three ffprobe runs); starts no decoder. Throws
  // std::runtime_error when the upload has no readable size.
  FullFrameReader(std::string video, int64_t first, int64_t n, cv::Size small_size);
  ~FullFrameReader() { close(); }
  FullFrameReader(const FullFrameReader&) = delete;
  FullFrameReader& operator=(const FullFrameReader&) = delete;

  // Frame f (counted from `first`) as a new H x W CV_8UC3 BGR picture. Going
  // back restarts the decoder at frame 0; a frame the decoder never delivers
  // throws std::runtime_error "full-size frame F missing from VIDEO".
  cv::Mat read(int64_t f);
  void restart();
  void close();

  // The decoder's argument list for the current settings.
  std::vector<std::string> decoder_args() const;

  std::string video;
  int64_t first, n;
  int W = 0, H = 0;
  double scale = 0.0;  // full-size pixels per analysis pixel
  std::unique_ptr<process::Child> p;
  int64_t next = 0;
  std::optional<double> fps;
  double start = 0.0;  // the stream's start time, seconds (probe_start)
  int64_t starts = 0;  // how often a decoder was started

 private:
  std::vector<char> drop_;
};

// The analysis-frame mask (0..255, any channel count) in the full-size crop
// x0..x1-1, y0..y1-1: CV_32F of the same channels, values / 255, bilinear,
// border replicated, output pixel (u, v) from mask ((u + x0) / s, (v + y0) / s).
cv::Mat scale_to_full(const cv::Mat& mask, double x0, double y0, double x1, double y1,
                      double scale);

// ---- analysis proxy --------------------------------------------------------------

// Largest long side of the analysis frames: config "finepass"/"ANALYSIS_LONG",
// read once; 0 switches the proxy off.
int64_t ANALYSIS_LONG();
inline constexpr char ANALYSIS_TMP_SUFFIX[] = ".tmp.mp4";

// Both sides scaled by L / long side and rounded (half to even) to even
// numbers; unchanged when the limit is 0 or not exceeded.
cv::Size analysis_size(int w, int h, std::optional<int64_t> long_side = std::nullopt);

// The video the analysis reads: the upload itself when it is small enough
// (or has no size), else `out`/analysis.mp4, made once (a 0-byte file is made
// again). `log` gets one line (default: standard output).
std::string make_analysis_proxy(const std::string& video, const fs::path& out,
                                const std::function<void(const std::string&)>& log = {});

// ---- encoder settings and delivery ----------------------------------------------

extern const std::vector<std::string> ENCODE_ARGS_FAST;     // full-size video, 16 texts
extern const std::vector<std::string> ENCODE_ARGS_PREVIEW;  // preview video, 8 texts

// out/result.mp4 -> out/result_full.mp4; "clip" -> "clip_full".
fs::path full_name(const fs::path& path);

std::vector<std::string> encode_with_preview_command(const fs::path& raw, const fs::path& full,
                                                     const fs::path& preview, cv::Size small_size);
std::vector<std::string> faststart_remux_command(const fs::path& raw, const fs::path& dst);

// Runs one argument list to its end and returns its exit status.
using Runner = std::function<int(const std::vector<std::string>&)>;

// Puts the result pair in place: full_name(dest) gets the full-size video and
// dest the preview at small_size. A non-empty renderer's preview beside raw
// is moved without encoding (raw is copied); otherwise one encode writes both,
// through `run` when given. A non-zero status throws CalledProcessError. The
// "_full" file appears only complete (written under a temporary name, then
// renamed).
void deliver_encoded(const fs::path& raw, const fs::path& dest, cv::Size small_size,
                     const Runner& run = {});

// ---- case settings and the full-resolution pass ----------------------------------

// The parsed "case_local.json" of a run folder; an empty object when it is
// missing or not valid JSON.
pyjson::Value read_case_local(const fs::path& run);

// {} or {"--full-source", path, "--full-first", first frame}.
std::vector<std::string> full_source_args(const fs::path& run);

// Thrown by the checking runner of full_resolution_pass.
class EncodeFailed : public std::runtime_error {
 public:
  EncodeFailed() : std::runtime_error("encode failed") {}
};

// Puts a render in place: with a full-size source the pair of
// deliver_encoded (0 done, 1 the encode failed), else the render remuxed with
// its index in front (execute's status).
int full_resolution_pass(const fs::path& raw, const fs::path& dest, const fs::path& run,
                         const Runner& execute);

}  // namespace lv::finepass
