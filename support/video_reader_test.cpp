#include "support/video_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "support/process.hpp"
#include "tests/testing/affinity.hpp"
#include "tests/testing/hostile_clips.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// A clip of ffmpeg's moving colour chart: sharp colour edges show any
// difference in the chroma conversion.
std::string make_clip(const fs::path& dir, const std::string& name, cv::Size size,
                      const std::vector<std::string>& codec, int frames = 12) {
  const std::string path = (dir / name).string();
  std::vector<std::string> argv = {
      "ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
      "testsrc2=size=" + std::to_string(size.width + 4) + "x" + std::to_string(size.height + 4) +
          ":rate=25",
      // The chart comes in even sizes: cut to the size in RGB so odd ones stay odd.
      "-vf",
      "format=rgb24,crop=" + std::to_string(size.width) + ":" + std::to_string(size.height) +
          ":0:0",
      "-frames:v", std::to_string(frames)};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(process::ffmpeg_path(path));
  const auto r = process::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

std::vector<cv::Mat> all_frames(VideoReader& r) {
  std::vector<cv::Mat> out;
  for (auto [ok, f] = r.read(); ok; std::tie(ok, f) = r.read()) out.push_back(f.clone());
  return out;
}

int threads_now() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct ClipCase {
  const char* name;
  cv::Size size;
  std::vector<std::string> codec;
};

TEST(VideoReader, FramesMatchVideoCapture) {
  lv::testing::TempDir dir("video_reader");
  const std::vector<ClipCase> cases = {
      // coded height 96 > 90: converted at the coded size and cut
      {"h264.mp4", {160, 90}, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      // odd width and height in 4:2:0
      {"odd.mkv", {101, 75}, {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}},
      {"odd444.mp4", {101, 75}, {"-c:v", "libx264", "-pix_fmt", "yuv444p"}},
      {"mjpeg.avi", {99, 61}, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}},
      {"even.mkv", {96, 64}, {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_clip(dir.path(), c.name, c.size, c.codec);
    VideoReader reader(path);
    ASSERT_TRUE(reader.is_open());
    EXPECT_EQ(reader.size(), c.size);
    EXPECT_DOUBLE_EQ(reader.fps(), 25.0);
    const std::vector<cv::Mat> ours = all_frames(reader);

    cv::VideoCapture cap(path);
    ASSERT_TRUE(cap.isOpened());
    std::vector<cv::Mat> theirs;
    for (cv::Mat f; cap.read(f);) theirs.push_back(f.clone());
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(ours.size(), 12u);
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].size(), c.size) << "frame " << i;
      ASSERT_EQ(ours[i].type(), CV_8UC3);
      EXPECT_EQ(cv::norm(ours[i], theirs[i], cv::NORM_INF), 0.0) << "frame " << i;
    }

    // Rewound, the clip plays again from its first frame.
    ASSERT_TRUE(reader.rewind());
    const std::vector<cv::Mat> again = all_frames(reader);
    ASSERT_EQ(again.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
      EXPECT_EQ(cv::norm(again[i], ours[i], cv::NORM_INF), 0.0) << "frame " << i;
  }
}

TEST(VideoReader, SidewaysClipsTurnedUprightAsVideoCaptureTurnsThem) {
  lv::testing::TempDir dir("video_reader");
  const std::string plain =
      make_clip(dir.path(), "plain.mp4", {64, 48}, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 4);
  for (const int turn : {90, 180, 270}) {
    SCOPED_TRACE(turn);
    // A phone's clip: the same pictures with a display matrix beside them.
    const std::string path = (dir.path() / ("turn" + std::to_string(turn) + ".mp4")).string();
    const auto r = process::run({"ffmpeg", "-y", "-loglevel", "error", "-i",
                                 process::ffmpeg_path(plain), "-c", "copy", "-metadata:s:v:0",
                                 "rotate=" + std::to_string(turn), process::ffmpeg_path(path)});
    ASSERT_EQ(r.status, 0) << r.err;
    VideoReader reader(path);
    const cv::Size upright = turn == 180 ? cv::Size(64, 48) : cv::Size(48, 64);
    EXPECT_EQ(reader.size(), upright);
    const std::vector<cv::Mat> ours = all_frames(reader);
    cv::VideoCapture cap(path);
    std::vector<cv::Mat> theirs;
    for (cv::Mat f; cap.read(f);) theirs.push_back(f.clone());
    ASSERT_EQ(ours.size(), 4u);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].size(), upright);
      EXPECT_EQ(cv::norm(ours[i], theirs[i], cv::NORM_INF), 0.0) << "frame " << i;
    }
  }
}

TEST(VideoReader, FramesHandedOutAreNeverWrittenAgain) {
  lv::testing::TempDir dir("video_reader");
  const std::string path =
      make_clip(dir.path(), "c.mp4", {64, 48}, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 20);
  VideoReader reader(path);
  std::vector<cv::Mat> held, copies;
  for (auto [ok, f] = reader.read(); ok; std::tie(ok, f) = reader.read()) {
    held.push_back(f);
    copies.push_back(f.clone());
  }
  ASSERT_EQ(held.size(), 20u);
  for (size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(cv::norm(held[i], copies[i], cv::NORM_INF), 0.0) << "frame " << i;
}

TEST(VideoReader, DecoderThreadsFollowTheAffinity) {
  lv::testing::TempDir dir("video_reader");
  const std::string path =
      make_clip(dir.path(), "c.mp4", {320, 240}, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 30);
  // The first allowed processor only: one decoder thread, none started.
  lv::testing::OneCore one;
  ASSERT_TRUE(one.pinned());
  if (one.cores_before() < 2) GTEST_SKIP() << "needs two processors";
  const int before = threads_now();
  {
    VideoReader reader(path);
    EXPECT_EQ(reader.threads(), 1);
    EXPECT_TRUE(reader.read().first);
    EXPECT_EQ(threads_now(), before);
  }
  one.restore();
  VideoReader wide(path);
  EXPECT_EQ(wide.threads(), one.cores_before());
}

TEST(VideoReader, WhatIsNoVideoLeavesItClosed) {
  lv::testing::TempDir dir("video_reader");
  const fs::path text = dir.path() / "note.mp4";
  process::run({"sh", "-c", "echo not a video > '" + text.string() + "'"});
  const fs::path fifo = dir.path() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {dir.path() / "missing.mp4", text, fifo, dir.path()}) {
    VideoReader r(p.string());  // a fifo would block an open that reads it
    EXPECT_FALSE(r.is_open()) << p;
    EXPECT_FALSE(r.read().first) << p;
    EXPECT_FALSE(r.rewind()) << p;
    EXPECT_EQ(r.size(), cv::Size(0, 0)) << p;
  }
}

// A stream whose picture size changes mid-way is read at each frame's own
// size. The last frames before the change come out of the decoder after it
// took the new size (B-frames are delayed): converted at the decoder's size
// they were read far past their own buffers.
TEST(VideoReader, StreamsThatChangeSizeMidWayAreReadAtEachFramesSize) {
  lv::testing::TempDir dir("video_reader");
  // The first part long enough that the header, probed from the stream's
  // beginning, states its size.
  const auto part = [&](cv::Size size, int frames) {
    const std::string path =
        (dir.path() / (std::to_string(size.width) + "x" + std::to_string(size.height) + "_" +
                       std::to_string(frames) + ".ts"))
            .string();
    if (!fs::exists(path)) lv::testing::write_ts(path, size, frames);
    return path;
  };
  struct Case {
    const char* name;
    cv::Size first, then;
    bool bytewise;
  };
  const Case cases[] = {
      {"narrow and tall after", {320, 240}, {16, 4096}, true},
      {"narrower after", {640, 480}, {320, 240}, true},
      {"sideways after", {320, 240}, {240, 320}, false},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / (std::string(c.name) + ".ts")).string();
    lv::testing::join_clips(path, {part(c.first, 30), part(c.then, 6)}, c.bytewise);
    VideoReader alone(part(c.then, 6));
    const std::vector<cv::Mat> then_alone = all_frames(alone);
    ASSERT_EQ(then_alone.size(), 6u);
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      VideoReader reader(path, threads);
      EXPECT_EQ(reader.size(), c.first);
      const std::vector<cv::Mat> frames = all_frames(reader);
      EXPECT_TRUE(reader.refusal().empty()) << reader.refusal();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.front().size(), c.first);
      ASSERT_EQ(frames.back().size(), c.then);
      size_t first = 0;
      while (first < frames.size() && frames[first].size() == c.first) ++first;
      for (size_t i = first; i < frames.size(); ++i) ASSERT_EQ(frames[i].size(), c.then) << i;
      // The last frames after the change are the second clip's own.
      const size_t n = std::min<size_t>(3, frames.size() - first);
      for (size_t k = 1; k <= n; ++k)
        EXPECT_EQ(
            cv::norm(frames[frames.size() - k], then_alone[then_alone.size() - k], cv::NORM_INF),
            0.0)
            << "frame " << k << " from the end";
    }
  }
}

// A clip beyond 8192 a side or 7680 x 4320 in area is refused from its header
// before anything is decoded, and a stream that grows beyond it mid-way at
// that frame, with the one line saying why.
TEST(VideoReader, FramesBeyondTheLimitAreRefused) {
  lv::testing::TempDir dir("video_reader");
  const auto path = [&](const std::string& name) { return (dir.path() / name).string(); };
  lv::testing::write_stated_size_ffv1(path("huge.mkv"), {16000, 16000});
  lv::testing::write_stated_size_ffv1(path("wide.mkv"), {8200, 16});
  // 30 frames: the header, probed from the stream's beginning, states their size.
  lv::testing::write_ts(path("small.ts"), {320, 240}, 30);
  lv::testing::write_ts(path("tall.ts"), {16, 8200}, 2);
  lv::testing::write_ts(path("big.ts"), {5792, 5792}, 1, true);
  lv::testing::join_clips(path("then_tall.ts"), {path("small.ts"), path("tall.ts")}, false);
  lv::testing::join_clips(path("then_big.ts"), {path("small.ts"), path("big.ts")}, false);
  struct Case {
    std::string name;
    size_t frames;  // read before the refusal
    std::string refusal;
  };
  const Case cases[] = {
      {"huge.mkv", 0, "frame of 16000 x 16000 pixels refused: more than 8192 pixels a side"},
      {"wide.mkv", 0, "frame of 8200 x 16 pixels refused: more than 8192 pixels a side"},
      {"then_tall.ts", 30, "frame of 16 x 8200 pixels refused: more than 8192 pixels a side"},
      {"then_big.ts", 30, "frame of 5792 x 5792 pixels refused: more pixels than 7680 x 4320"},
  };
  for (const Case& c : cases)
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
      VideoReader reader(path(c.name), threads);
      EXPECT_EQ(reader.is_open(), c.frames > 0);
      const std::vector<cv::Mat> frames = all_frames(reader);
      // The decoder may hold the last few back (B-frames, frame threads)
      // when the refusal ends the read.
      EXPECT_LE(frames.size(), c.frames);
      EXPECT_GE(frames.size() + 3 + size_t(threads), c.frames);
      for (const cv::Mat& f : frames) EXPECT_EQ(f.size(), cv::Size(320, 240));
      EXPECT_EQ(reader.refusal(), c.refusal);
      EXPECT_FALSE(reader.read().first);
    }
  // Within the limit: nothing refused.
  VideoReader small(path("small.ts"));
  EXPECT_EQ(all_frames(small).size(), 30u);
  EXPECT_EQ(small.refusal(), "");
}

}  // namespace
}  // namespace lv
