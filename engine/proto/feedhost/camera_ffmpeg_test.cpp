#include "engine/proto/feedhost/camera_ffmpeg.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace lv::feedhost {
namespace {

using Clock = std::chrono::steady_clock;

// A child that writes 1.5 frames of 4 x 2 with known bytes, then ends.
std::vector<std::string> one_and_a_half_frames() {
  return {LV_PYTHON, "-c",
          "import sys; sys.stdout.buffer.write(bytes(range(24)) + bytes(range(100, 112)))"};
}

TEST(CameraPipe, WholeFramesThenEndForGood) {
  AvfCameraPipe cam = AvfCameraPipe::from_command(one_and_a_half_frames(), 4, 2);
  auto [ok, frame] = cam.read();
  ASSERT_TRUE(ok);
  ASSERT_EQ(frame.type(), CV_8UC3);
  ASSERT_EQ(frame.size(), cv::Size(4, 2));
  EXPECT_EQ(frame.at<cv::Vec3b>(1, 3), cv::Vec3b(21, 22, 23));
  frame.at<cv::Vec3b>(0, 0) = cv::Vec3b(9, 9, 9);  // the caller owns it

  // The half frame is dropped, and the ended stream stays ended.
  auto [ok2, f2] = cam.read();
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(f2.empty());
  // A caller looping on a dead camera is slowed down instead of spinning.
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cam.read().first);
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.4);
}

TEST(CameraPipe, ReleaseEndsABlockedReadAndReapsTheChild) {
  // A child that never writes: read blocks until release kills it.
  AvfCameraPipe cam = AvfCameraPipe::from_command({"sleep", "30"}, 8, 8);
  std::pair<bool, cv::Mat> got{true, {}};
  std::thread reader([&] { got = cam.read(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cam.release();
  reader.join();
  EXPECT_FALSE(got.first);
  cam.release();  // twice is harmless
}

TEST(CameraPipe, BadSizeIsRefused) {
  EXPECT_THROW(AvfCameraPipe::from_command({"true"}, 0, 10), std::invalid_argument);
  EXPECT_THROW(AvfCameraPipe::from_command({"true"}, 100000, 100000), std::invalid_argument);
}

TEST(CameraPipe, MissingProgramFailsConstruction) {
  EXPECT_THROW(AvfCameraPipe::from_command({"no-such-ffmpeg-here"}, 4, 4), std::system_error);
}

}  // namespace
}  // namespace lv::feedhost
