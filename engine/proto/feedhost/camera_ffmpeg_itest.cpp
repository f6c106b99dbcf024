/*
 * Runs AvfCameraPipe against a real ffmpeg in four cases: a camera name that finds no device, a
 * lavfi test source read as raw frames, a short file played as a camera, and the printed camera
 * listing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "engine/proto/feedhost/camera_ffmpeg.hpp"
#include "engine/proto/feedhost/test_files.hpp"
#include "support/process.hpp"

namespace lv::feedhost {
namespace {

namespace fs = std::filesystem;

TEST(CameraFfmpeg, AnUnknownNameGivesNoFrame) {
  // The first read already reports no frame rather than blocking.
  AvfCameraPipe cam("MacBook Pro Camera", 1280, 720, 30);
  EXPECT_FALSE(cam.read().first);
  cam.release();
}

TEST(CameraFfmpeg, GivesWholeFramesOfTheAskedSize) {
  // -re paces the test source in real time, and bgr24 rawvideo on stdout is the block layout that
  // read() expects.
  AvfCameraPipe cam = AvfCameraPipe::from_command(
      {"ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
       "-pix_fmt", "bgr24", "-f", "rawvideo", "-"},
      1280, 720);
  for (int i = 0; i < 3; ++i) {
    auto [ok, frame] = cam.read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(frame.size(), cv::Size(1280, 720));
    // 1280 x 720 x 3 bytes gives 2764800 per frame.
    EXPECT_EQ(frame.total() * frame.elemSize(), 2764800u);
  }
  cam.release();
  EXPECT_FALSE(cam.read().first);
}

TEST(CameraFfmpeg, AFileIsLoopedLikeACamera) {
  testing::TempDir dir;
  fs::create_directories(dir.path());
  const std::string clip = (dir / "clip.mp4").string();
  auto made = lv::process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=160x120:rate=30", "-frames:v", "5", "-pix_fmt",
                                "yuv420p", lv::process::ffmpeg_path(clip)});
  ASSERT_EQ(made.status, 0) << made.err;
  AvfCameraPipe cam(clip, 320, 240, 30);
  // Twelve reads of 320 x 240 from a 5-frame 160 x 120 clip only pass if the pipe repeats and
  // rescales it.
  for (int i = 0; i < 12; ++i) {  // more frames than the clip holds
    auto [ok, frame] = cam.read();
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(frame.size(), cv::Size(320, 240));
  }
  cam.release();
}

TEST(CameraFfmpeg, ListCamerasPrintsTheDeviceLinesOnly) {
  std::ostringstream out;
  // std::cout's buffer is swapped for a string stream and restored before any assertion can
  // return.
  auto* old = std::cout.rdbuf(out.rdbuf());
  list_cameras();
  std::cout.rdbuf(old);
  // Every printed line is a device line; the text ends with one line break.
  const std::string s = out.str();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) {
      // Each device line is expected to contain a ].
      EXPECT_NE(line.find(']'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace lv::feedhost
