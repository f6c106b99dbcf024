/*
 * Builds the ffmpeg argument lists the engine runs for camera capture, camera listing, H.264
 * encoding and retiming, in Mac or Linux form according to the Platform passed in, and also picks
 * a default V4L2 camera and finds programs on PATH. Capture commands share one raw bgr24 tail
 * written to standard output, and both encoder commands share one raw bgr24 head read from
 * standard input, so the two ends agree on the picture format. Each function builds its result
 * fresh from its arguments, the environment or the filesystem, and none keeps state between calls.
 */
#include "engine/proto/feedhost/ffmpeg_platform.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/process.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedhost {

namespace {

// Shared tail of every capture command: frames pass on without added or dropped pictures, packed
// as bgr24 (3 bytes a pixel, so 1280x720 gives 2,764,800 bytes a picture) and written as raw video
// to standard output ("-").
std::vector<std::string> raw_bgr_output() {
  return {"-fps_mode", "passthrough", "-pix_fmt", "bgr24", "-f", "rawvideo", "-"};
}

void append(std::vector<std::string>& a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::string> camera_args(Platform p, const std::string& name, int w, int h, int fps) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string rate = std::to_string(fps);
  std::vector<std::string> a = {"-loglevel", "error"};
  // On Mac the name goes to avfoundation as given, with ":none" selecting no audio device; nv12 is
  // the pixel format asked of the camera.
  if (p == Platform::Mac) {
    append(a, {"-f", "avfoundation", "-framerate", rate, "-video_size", size, "-pixel_format",
               "nv12", "-i", name + ":none"});
    append(a, raw_bgr_output());
    return a;
  }
  // Any name beginning "/dev/video" is used as a V4L2 device without checking that the node
  // exists.
  if (name.starts_with("/dev/video")) {
    append(a, {"-f", "v4l2", "-framerate", rate, "-video_size", size, "-i", name});
    append(a, raw_bgr_output());
    return a;
  }
  // A file plays in real time, like a camera, at the asked size and rate.
  // Any other name is no camera: a mistyped name must not show a made-up picture.
  if (!is_regular_file(name)) return {};
  // The file is scaled to exactly w x h and resampled to fps; "-re" paces reading at real time,
  // "-stream_loop -1" repeats it endlessly and "-an" drops audio so only pictures reach the pipe.
  const std::string scale = "scale=" + std::to_string(w) + ":" + std::to_string(h);
  append(a, {"-re", "-stream_loop", "-1", "-i", lv::process::ffmpeg_path(name), "-an", "-vf",
             scale + ",fps=" + rate});
  append(a, raw_bgr_output());
  return a;
}

// Mac asks avfoundation to list its devices, which it prints to stderr; Linux uses "-sources
// v4l2", whose listing the command marks as coming from stdout (from_stderr false).
ListCamerasCommand list_cameras_command(Platform p) {
  if (p == Platform::Mac)
    return {{"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""}, true};
  return {{"-hide_banner", "-sources", "v4l2"}, false};
}

std::vector<std::string> device_lines(Platform p, const std::string& listing) {
  // A kept line must carry the platform's marker and a ']': headings such as "AVFoundation video
  // devices:" lack the bracket and are dropped, while Mac audio device lines are kept too.
  const std::string marker = p == Platform::Mac ? "AVFoundation" : "/dev/video";
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // Dropping a trailing '\r' makes CRLF listings give the same lines as LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(marker) != std::string::npos && line.find(']') != std::string::npos)
      out.push_back(line);
  }
  return out;
}

std::vector<std::string> h264_args(Platform p, const std::string& bitrate) {
  if (p == Platform::Mac) return {"-c:v", "h264_videotoolbox", "-b:v", bitrate};
  // The hardware encoder keeps up with the camera; veryfast is x264's nearest match.
  return {"-c:v", "libx264", "-preset", "veryfast", "-b:v", bitrate};
}

namespace {

// Shared head of both encoders: raw bgr24 pictures of w x h at `rate` read from standard input,
// with "-y" overwriting the output without asking.
std::vector<std::string> raw_input(int w, int h, const std::string& rate) {
  return {"ffmpeg",   "-y",       "-loglevel", "error", "-f",
          "rawvideo", "-pix_fmt", "bgr24",     "-s",    std::to_string(w) + "x" + std::to_string(h),
          "-r",       rate,       "-i",        "-"};
}

}  // namespace

std::vector<std::string> blackbox_encoder_command(Platform p, int w, int h, double fps,
                                                  const std::string& out) {
  // The fractional rate keeps three decimals, so 29.97 becomes "29.970".
  std::vector<std::string> a = raw_input(w, h, lv::pyfmt::format_fixed(fps, 3));
  // The blackbox gets 12M and yuv420p with no colour tags, unlike the recorder.
  append(a, h264_args(p, "12M"));
  append(a, {"-pix_fmt", "yuv420p", out});
  return a;
}

std::vector<std::string> recorder_encoder_command(Platform p, int w, int h, int fps,
                                                  const std::string& out) {
  std::vector<std::string> a = raw_input(w, h, std::to_string(fps));
  append(a, h264_args(p, "16M"));
  // The recorder marks colour space, primaries and transfer as bt709 so players read its colours
  // alike.
  append(a, {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
             "-color_trc", "bt709", out});
  return a;
}

std::vector<std::string> retime_command(double factor, const std::string& in,
                                        const std::string& out) {
  // "-itsscale" multiplies the input time stamps by factor, written with six decimals (1.5 gives
  // "1.500000"), and "-c copy" keeps the encoded frames as they are.
  return {"ffmpeg", "-y", "-loglevel", "error", "-itsscale", lv::pyfmt::format_fixed(factor, 6),
          "-i",     in,   "-c",        "copy",  out};
}

// Only this exact card name, case and spaces included, marks the engine's own loopback; any other
// card counts as a camera.
bool own_output(const v4l2::Capability& cap) {
  return cap.card == "Tarvin Camera";
}

std::optional<std::string> choose_camera(const std::vector<v4l2::Node>& nodes,
                                         const CameraQuery& query) {
  // The first node that could not be opened, returned only if no node captures.
  std::optional<std::string> closed;
  for (const v4l2::Node& node : nodes) {
    const auto cap = query(node.path);
    // Nodes that open but do not capture, or are the own loopback, are passed over; e.g. video0
    // closed and video2 capturing gives video2, while own output at video0 and video3 closed gives
    // video3.
    if (!cap) {
      if (!closed) closed = node.path;
    } else if (cap->capture && !own_output(*cap)) {
      return node.path;
    }
  }
  return closed;
}

std::optional<std::string> default_camera(const std::string& dev_dir) {
  std::vector<v4l2::Node> devices;
  for (v4l2::Node& node : v4l2::video_nodes(dev_dir)) {
    std::error_code ec;
    // Only character devices are queried, so a regular file named like a node is skipped; a failed
    // check leaves ec set and counts as no device.
    if (std::filesystem::is_character_file(node.path, ec)) devices.push_back(std::move(node));
  }
  return choose_camera(devices, v4l2::query);
}

// Searches PATH entries in order; an empty entry means the current folder, and the loop runs while
// start <= size so a trailing colon still yields one: "/bin:" tries "/bin/prog" then "./prog".
// Only a regular file the process may execute is returned.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(full, ec) && ::access(full.c_str(), X_OK) == 0)
      return full;
    start = end + 1;
  }
  return {};
}

}  // namespace lv::feedhost
