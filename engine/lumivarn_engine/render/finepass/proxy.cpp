/*
 * Picks the video the analysis reads: probes the upload's upright size, shrinks it so the long
 * side stays within ANALYSIS_LONG, and encodes a smaller copy once into the output folder, reusing
 * it on later calls. The copy is written under a temporary name and renamed, so a finished name
 * never holds a half-written file; one log line reports both sizes.
 */
#include <iostream>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/pyfmt.hpp"

namespace lv::finepass {

// The lambda runs on the first call only; a missing (null) setting means 0, and a non-integer or
// negative one throws config::Error, which leaves the static unset so the next call reads the
// setting again.
int64_t ANALYSIS_LONG() {
  static const int64_t value = [] {
    const pyjson::Value& v = config::config_value("finepass", "ANALYSIS_LONG");
    if (v.is_null()) return int64_t{0};
    if (!v.is_int() || v.as_int() < 0)
      throw config::Error("finepass/ANALYSIS_LONG must be a pixel count of 0 or more");
    return v.as_int();
  }();
  return value;
}

// Example with limit 1920: 3840x2160 gives s = 0.5, so 3840*0.5/2 = 960 -> 1920 and 2160*0.5/2 =
// 540 -> 1080; limit 640 on 1000x750 gives s = 0.64 and 640x480.
cv::Size analysis_size(int w, int h, std::optional<int64_t> long_side) {
  const int64_t limit = long_side ? *long_side : ANALYSIS_LONG();
  const int m = h > w ? h : w;
  if (limit == 0 || m <= limit) return {w, h};
  const double s = static_cast<double>(limit) / m;
  auto side = [&](int x) { return static_cast<int>(pyfmt::round_to_int(x * s / 2) * 2); };
  return {side(w), side(h)};
}

std::string make_analysis_proxy(const std::string& video, const fs::path& out,
                                const std::function<void(const std::string&)>& log) {
  const VideoSize up = probe_size(video);
  const cv::Size a = analysis_size(up.width, up.height);
  // No proxy when the size is already within the limit or ffprobe found no video stream; the
  // upload's own path is returned.
  if ((a.width == up.width && a.height == up.height) || up.width == 0) return video;
  const fs::path dst = out / names::ANALYSIS_FILE;
  std::error_code ec;
  // An existing non-empty analysis.mp4 is reused as it is; a 0-byte one counts as unfinished and
  // is encoded again.
  if (!fs::exists(dst) || fs::file_size(dst, ec) == 0) {
    fs::path tmp = dst;
    // analysis.mp4 becomes analysis.tmp.mp4; a failing encode throws CalledProcessError before the
    // rename, so dst never holds a partial file.
    tmp.replace_extension(ANALYSIS_TMP_SUFFIX);
    // First video stream only, area-filtered down to the even analysis size, "-vsync 0" so frames
    // pass one to one and frame numbers match the upload, CRF 10 for a near-lossless copy, no
    // audio.
    check_call({"ffmpeg",
                "-v",
                "error",
                "-y",
                "-i",
                process::ffmpeg_path(video),
                "-map",
                "0:v:0",
                "-vf",
                "scale=" + std::to_string(a.width) + ":" + std::to_string(a.height) + ":flags=area",
                "-vsync",
                "0",
                "-c:v",
                "libx264",
                "-preset",
                "veryfast",
                "-crf",
                "10",
                "-pix_fmt",
                "yuv420p",
                "-an",
                process::ffmpeg_path(tmp.string())});
    fs::rename(tmp, dst);
  }
  const std::string line = "analysis at " + std::to_string(a.width) + "x" +
                           std::to_string(a.height) + " (upload " + std::to_string(up.width) + "x" +
                           std::to_string(up.height) + "); the delivered video is rendered at " +
                           std::to_string(up.width) + "x" + std::to_string(up.height);
  if (log)
    log(line);
  else
    std::cout << line << std::endl;
  return dst.string();
}

}  // namespace lv::finepass
