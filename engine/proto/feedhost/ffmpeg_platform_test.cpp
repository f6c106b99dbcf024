/*
 * Tests the ffmpeg argument builders and the camera choice against exact expected lists, one case
 * for each platform branch. The default-camera test feeds choose_camera a table of node paths and
 * made-up capabilities through a lambda, so no real device is needed, then runs default_camera on
 * a temporary folder to check that entries that are no devices are ignored. FindOnPath relies on
 * the test host having sh runnable on its PATH.
 */
#include "engine/proto/feedhost/ffmpeg_platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/proto/feedhost/test_files.hpp"

namespace lv::feedhost {
namespace {

using Args = std::vector<std::string>;

TEST(FfmpegPlatform, CameraArgumentsPerPlatform) {
  // The whole list is compared, so the order of every option matters; the camera name gets ":none"
  // and the raw bgr24 tail follows.
  EXPECT_EQ(camera_args(Platform::Mac, "MacBook Pro Camera", 1920, 1080, 60),
            (Args{"-loglevel", "error", "-f", "avfoundation", "-framerate", "60", "-video_size",
                  "1920x1080", "-pixel_format", "nv12", "-i", "MacBook Pro Camera:none",
                  "-fps_mode", "passthrough", "-pix_fmt", "bgr24", "-f", "rawvideo", "-"}));
  // The Linux device path goes in unchanged under v4l2, with no pixel format asked of the camera.
  EXPECT_EQ(camera_args(Platform::Linux, "/dev/video2", 1280, 720, 30),
            (Args{"-loglevel", "error", "-f", "v4l2", "-framerate", "30", "-video_size", "1280x720",
                  "-i", "/dev/video2", "-fps_mode", "passthrough", "-pix_fmt", "bgr24", "-f",
                  "rawvideo", "-"}));
  // A name that is neither a device nor a file is no camera and never reaches ffmpeg.
  EXPECT_EQ(camera_args(Platform::Linux, "-i /etc/passwd", 640, 480, 30), Args{});
  // A Mac-style device name on Linux is neither a /dev/video path nor an existing file, so it
  // gives no arguments.
  EXPECT_EQ(camera_args(Platform::Linux, "MacBook Pro Camera", 640, 480, 30), Args{});

  // A file is looped in real time and named so that ffmpeg cannot read it as an option.
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  // The name starts with '-', which ffmpeg would read as an option if passed bare.
  auto file = dir / "-clip.mp4";
  std::ofstream(file) << "x";
  Args a = camera_args(Platform::Linux, file.string(), 640, 480, 25);
  auto i = std::find(a.begin(), a.end(), "-i");
  ASSERT_NE(i, a.end());
  // The input is expected as the path prefixed with "file:".
  EXPECT_EQ(*(i + 1), "file:" + file.string());
  EXPECT_NE(std::find(a.begin(), a.end(), "-stream_loop"), a.end());
  // 640x480 at 25 fps gives the single filter string "scale=640:480,fps=25".
  EXPECT_NE(std::find(a.begin(), a.end(), "scale=640:480,fps=25"), a.end());
}

TEST(FfmpegPlatform, DeviceLinesOfTheListing) {
  const std::string mac =
      "AVFoundation video devices:\n"
      "[AVFoundation indev @ 0x1] [0] MacBook Pro Camera\n"
      "AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x1] [0] MacBook Pro Microphone\n"
      "Error opening input file .\n"
      "[0] no marker\n";
  // Camera and microphone lines are both kept; the two headings lack ']' and the last line lacks
  // the marker.
  EXPECT_EQ(device_lines(Platform::Mac, mac),
            (Args{"[AVFoundation indev @ 0x1] [0] MacBook Pro Camera",
                  "[AVFoundation indev @ 0x1] [0] MacBook Pro Microphone"}));
  // The first device line ends in "\r\n"; the expected value has the '\r' removed, and the header
  // line without ']' is dropped.
  const std::string linux_listing =
      "Auto-detected sources for video4linux2,v4l2:\n"
      "*  /dev/video0 [Integrated Camera: Integrated C]\r\n"
      "   /dev/video2 [USB Camera]\n";
  EXPECT_EQ(
      device_lines(Platform::Linux, linux_listing),
      (Args{"*  /dev/video0 [Integrated Camera: Integrated C]", "   /dev/video2 [USB Camera]"}));
  EXPECT_TRUE(device_lines(Platform::Linux, "").empty());
  // Only the Mac form is checked for reading stderr.
  EXPECT_TRUE(list_cameras_command(Platform::Mac).from_stderr);
  EXPECT_EQ(list_cameras_command(Platform::Mac).args,
            (Args{"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""}));
}

TEST(FfmpegPlatform, EncoderAtTheSameBitRate) {
  EXPECT_EQ(h264_args(Platform::Mac, "16M"), (Args{"-c:v", "h264_videotoolbox", "-b:v", "16M"}));
  // On Linux only the encoder name at index 1 and the last two items are pinned, so the preset in
  // between can change.
  Args x = h264_args(Platform::Linux, "12M");
  EXPECT_EQ(x[1], "libx264");
  EXPECT_EQ(Args(x.end() - 2, x.end()), (Args{"-b:v", "12M"}));
}

TEST(FfmpegPlatform, EncoderCommands) {
  // 29.97 fps shows as "29.970", and the blackbox list ends without colour tags.
  EXPECT_EQ(blackbox_encoder_command(Platform::Mac, 960, 540, 29.97, "file:/d/source.mp4"),
            (Args{"ffmpeg",
                  "-y",
                  "-loglevel",
                  "error",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  "bgr24",
                  "-s",
                  "960x540",
                  "-r",
                  "29.970",
                  "-i",
                  "-",
                  "-c:v",
                  "h264_videotoolbox",
                  "-b:v",
                  "12M",
                  "-pix_fmt",
                  "yuv420p",
                  "file:/d/source.mp4"}));
  // The recorder rate is an integer, written "30", and the bt709 tags come before the output.
  EXPECT_EQ(recorder_encoder_command(Platform::Mac, 1920, 1080, 30, "file:/r/result.mp4"),
            (Args{"ffmpeg",
                  "-y",
                  "-loglevel",
                  "error",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  "bgr24",
                  "-s",
                  "1920x1080",
                  "-r",
                  "30",
                  "-i",
                  "-",
                  "-c:v",
                  "h264_videotoolbox",
                  "-b:v",
                  "16M",
                  "-pix_fmt",
                  "yuv420p",
                  "-colorspace",
                  "bt709",
                  "-color_primaries",
                  "bt709",
                  "-color_trc",
                  "bt709",
                  "file:/r/result.mp4"}));
  // Linux differs only in the encoder.
  Args linux_rec = recorder_encoder_command(Platform::Linux, 1920, 1080, 60, "o");
  // Items 14 to 19 follow the 14-item raw input head, so only the encoder part is compared.
  EXPECT_EQ(Args(linux_rec.begin() + 14, linux_rec.begin() + 20),
            (Args{"-c:v", "libx264", "-preset", "veryfast", "-b:v", "16M"}));
  EXPECT_EQ(retime_command(1.5, "file:/r/source.mp4", "file:/r/source.mp4.tmp.mp4"),
            (Args{"ffmpeg", "-y", "-loglevel", "error", "-itsscale", "1.500000", "-i",
                  "file:/r/source.mp4", "-c", "copy", "file:/r/source.mp4.tmp.mp4"}));
  // Index 5 holds the scale factor.
  EXPECT_EQ(retime_command(1.0, "a", "b")[5], "1.000000");
}

// The default camera: a capture device that is not the engine's own output,
// else one that cannot be opened (its start then says why), else none.
TEST(FfmpegPlatform, DefaultCameraLeavesOutTheEnginesOwnOutput) {
  // A loopback that captures but carries the own card name, a capturing camera, and a node of the
  // same card that does not capture.
  const v4l2::Capability own{"v4l2 loopback", "Tarvin Camera", true};
  const v4l2::Capability cam{"uvcvideo", "HD Webcam", true};
  const v4l2::Capability meta{"uvcvideo", "HD Webcam", false};
  using Devices = std::map<std::string, std::optional<v4l2::Capability>>;  // nullopt: closed
  struct Case {
    const char* what;
    Devices devices;
    std::optional<std::string> want;
  };
  // Each expected path follows choose_camera's order: first capturing node that is not the own
  // output, else the first closed node, else none.
  const Case cases[] = {
      {"no device", {}, std::nullopt},
      {"only the own output", {{"/dev/video0", own}}, std::nullopt},
      {"own output first", {{"/dev/video0", own}, {"/dev/video1", cam}}, "/dev/video1"},
      {"metadata node first", {{"/dev/video0", meta}, {"/dev/video1", cam}}, "/dev/video1"},
      {"closed before a camera",
       {{"/dev/video0", std::nullopt}, {"/dev/video2", cam}},
       "/dev/video2"},
      {"own output and a closed one",
       {{"/dev/video0", own}, {"/dev/video3", std::nullopt}},
       "/dev/video3"},
      {"nothing captures", {{"/dev/video0", meta}, {"/dev/video1", own}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<v4l2::Node> nodes;
    // The map hands over paths in sorted order; the node number comes from the path's last
    // character, which suits these single-digit paths.
    for (const auto& [path, cap] : c.devices) nodes.push_back({path.back() - '0', path});
    // The query looks each path up in the case's table; at() throws for a path not in it.
    const auto chosen =
        choose_camera(nodes, [&](const std::string& path) { return c.devices.at(path); });
    EXPECT_EQ(chosen, c.want) << c.what;
  }
  // No device nodes at all (entries that are no devices, a missing folder): no camera.
  testing::TempDir dir;
  EXPECT_EQ(default_camera(dir.path().string()), std::nullopt);
  // A regular file named like a node is no character device, so it is skipped.
  std::ofstream(dir.path() / "video3") << "not a device";
  EXPECT_EQ(default_camera(dir.path().string()), std::nullopt);
  // A folder that does not exist also gives no camera.
  EXPECT_EQ(default_camera((dir.path() / "missing").string()), std::nullopt);
}

TEST(FfmpegPlatform, FindOnPath) {
  // Passes only where sh is an executable regular file in some PATH folder.
  EXPECT_FALSE(find_on_path("sh").empty());
  EXPECT_TRUE(find_on_path("no-such-program-here").empty());
}

}  // namespace
}  // namespace lv::feedhost
