// The ffmpeg argument lists that differ between the two desktop platforms:
// camera capture, camera listing and the H.264 encoder. The Mac entries are
// the ones the Mac engine uses; Linux reads V4L2 devices and stands libx264 in
// for the hardware encoder at the same bit rate.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/v4l2_nodes.hpp"

namespace lv::feedhost {

enum class Platform { Mac, Linux };

#ifdef __APPLE__
inline constexpr Platform kPlatform = Platform::Mac;
#else
inline constexpr Platform kPlatform = Platform::Linux;
#endif

// Arguments after the program name that make ffmpeg write raw bgr24 frames of
// w x h to its standard output. On Linux a "/dev/video*" name is a V4L2
// device, an existing file is looped in real time; anything else gives no
// arguments at all (no camera: the name never reaches ffmpeg).
std::vector<std::string> camera_args(Platform p, const std::string& name, int w, int h, int fps);

struct ListCamerasCommand {
  std::vector<std::string> args;  // after the program name
  bool from_stderr = true;        // where ffmpeg prints the listing
};
ListCamerasCommand list_cameras_command(Platform p);

// The device lines of the listing, in order.
std::vector<std::string> device_lines(Platform p, const std::string& listing);

// "-c:v" and the H.264 encoder with its options, then "-b:v" bitrate.
std::vector<std::string> h264_args(Platform p, const std::string& bitrate);

// Full command lines (program first). `out`, `in` are paths as ffmpeg gets
// them (lv::process::ffmpeg_path). Both encoders read raw bgr24 w x h
// pictures from standard input.
std::vector<std::string> blackbox_encoder_command(Platform p, int w, int h, double fps,
                                                  const std::string& out);
std::vector<std::string> recorder_encoder_command(Platform p, int w, int h, int fps,
                                                  const std::string& out);
// Stretches (factor > 1) or compresses the time stamps without encoding again.
std::vector<std::string> retime_command(double factor, const std::string& in,
                                        const std::string& out);

// Whether a V4L2 device is the virtual camera's own (a loopback with the card
// "Tarvin Camera"): its pictures are the engine's output, never its camera.
bool own_output(const v4l2::Capability& cap);

// The engine's camera when none is named, from the device nodes in number
// order and what `query` says of each (nullopt: it cannot be opened): the first
// that captures pictures and is not own_output; else the first that cannot
// be opened, so that the camera's start says why (a permission, say: what
// this program cannot open, it cannot read its output from either); nullopt
// when there is neither: no camera.
using CameraQuery = std::function<std::optional<v4l2::Capability>(const std::string& path)>;
std::optional<std::string> choose_camera(const std::vector<v4l2::Node>& nodes,
                                         const CameraQuery& query);
// choose_camera on the videoN nodes of `dev_dir` that are character devices.
std::optional<std::string> default_camera(const std::string& dev_dir = "/dev");

// The full path of `program` found on PATH as the process has it now, or empty.
std::string find_on_path(const std::string& program);

}  // namespace lv::feedhost
