// The video writer: its ffmpeg command, what ffprobe finds in its files, odd
// sizes, views, and an encoder that stops.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/proto/live/runner/ffmpeg_writer.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/video_probe.hpp"

namespace lv::live {
namespace {

namespace fs = std::filesystem;

// The whole argument vector must match exactly, 29 entries, so any reordering or new option fails
// this test.
TEST(FfmpegWriter, Command) {
  const struct {
    FrameRate fps;
    int w, h;
    const char* size;
    const char* rate;
  } cases[] = {
      {int64_t{25}, 1920, 1080, "1920x1080", "25"},
      {30.0, 640, 480, "640x480", "30.0"},
      {30000.0 / 1001, 1280, 720, "1280x720", "29.97002997002997"},
      {25.0, 1919, 1079, "1920x1080", "25.0"},  // odd sizes go up to even ones
  };
  for (const auto& c : cases) {
    // A space in the folder and a name that starts with "-i" check that the path stays one
    // argument, made absolute and prefixed with "file:".
    const auto argv = FfmpegWriter::command("out dir/-i.mp4", c.w, c.h, c.fps);
    ASSERT_EQ(argv.size(), 29u);
    const std::vector<std::string> want = {
        "ffmpeg",
        "-y",
        "-loglevel",
        "error",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "bgr24",
        "-s",
        c.size,
        "-r",
        c.rate,
        "-i",
        "-",
        "-c:v",
        "libx264",
        "-preset",
        "medium",
        "-crf",
        "18",
        "-pix_fmt",
        "yuv420p",
        "-colorspace",
        "bt709",
        "-color_primaries",
        "bt709",
        "-color_trc",
        "bt709",
        "file:" + (fs::current_path() / "out dir/-i.mp4").string()};
    EXPECT_EQ(argv, want) << c.rate;
  }
}

cv::Mat gradient(cv::Size size, int i) {
  return lv::testing::gradient_frame(size, i);
}

// The 1919 × 1079 case writes odd-sized frames and expects a 1920 × 1080 file.
TEST(FfmpegWriter, FilesPassFfprobe) {
  const lv::testing::TempDir dir("ffmpeg_writer");
  const struct {
    cv::Size size;
    int frames;
    int w, h;
  } cases[] = {{{320, 240}, 10, 320, 240}, {{1919, 1079}, 2, 1920, 1080}};
  for (const auto& c : cases) {
    const fs::path file = dir / ("v" + std::to_string(c.size.width) + ".mp4");
    FfmpegWriter w(file.string(), c.size.width, c.size.height, 25.0);
    for (int i = 0; i < c.frames; ++i) w.write(gradient(c.size, i));
    EXPECT_EQ(w.close(), 0);
    // close() is idempotent: a second call returns the cached status without waiting again.
    EXPECT_EQ(w.close(), 0);  // again: the same status
    const testing::VideoProbe p = testing::probe_video(file.string());
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.pix_fmt, "yuv420p");
    EXPECT_EQ(p.colour, "bt709");
    EXPECT_EQ(p.w, c.w);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.frames, c.frames);
  }
  // The padding repeats the last column and row.
  cv::VideoCapture cap(process::ffmpeg_path((dir / "v1919.mp4").string()), cv::CAP_FFMPEG);
  cv::Mat back;
  ASSERT_TRUE(cap.read(back));
  const cv::Mat src = gradient({1919, 1079}, 0);
  EXPECT_NEAR(back.at<cv::Vec3b>(500, 1919)[0], src.at<cv::Vec3b>(500, 1918)[0], 6);
  EXPECT_NEAR(back.at<cv::Vec3b>(1079, 700)[1], src.at<cv::Vec3b>(1078, 700)[1], 6);
}

TEST(FfmpegWriter, ViewIsWrittenAsItsCopy) {
  const lv::testing::TempDir dir("ffmpeg_writer");
  const cv::Mat big = gradient({400, 300}, 3);
  const cv::Mat view = big(cv::Rect(37, 21, 160, 120));
  // A region of interest into a 400-wide parent: its rows are not adjacent in memory.
  ASSERT_FALSE(view.isContinuous());
  {
    FfmpegWriter w((dir / "roi.mp4").string(), 160, 120, int64_t{25});
    w.write(view);
    ASSERT_EQ(w.close(), 0);
  }
  cv::VideoCapture cap(process::ffmpeg_path((dir / "roi.mp4").string()), cv::CAP_FFMPEG);
  cv::Mat back;
  ASSERT_TRUE(cap.read(back));
  ASSERT_EQ(back.size(), view.size());
  cv::Mat d;
  cv::absdiff(back, view, d);
  // Each row is the view's own row (the parent's stride would shear it);
  // the encoder's colour matrix leaves a few levels.
  EXPECT_LT(cv::sum(cv::mean(d))[0], 10.0) << cv::mean(d);
  // Reads the parent's memory at the view's origin as if its rows were 160 pixels long. This is
  // the picture a writer would produce if it sent the view's data without honouring its step.
  cv::Mat sheared(120, 160, CV_8UC3, big.data + (21 * 400 + 37) * 3);  // rows of 160 from there
  cv::absdiff(back, sheared, d);
  // A small difference from the view and a large one from the sheared picture together show that
  // each row was taken from its own step.
  EXPECT_GT(cv::sum(cv::mean(d))[0], 40.0) << cv::mean(d);
}

TEST(FfmpegWriter, RefusesWrongFramesAndReportsAStoppedEncoder) {
  const lv::testing::TempDir dir("ffmpeg_writer");
  {
    FfmpegWriter w((dir / "a.mp4").string(), 64, 48, int64_t{25});
    try {
      // One column short of the 64 × 48 the writer expects.
      w.write(cv::Mat(48, 63, CV_8UC3));
      FAIL() << "a frame of another size was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("a.mp4"), std::string::npos) << e.what();
    }
    // Right size but 4 channels, then 16-bit depth: both must be refused.
    EXPECT_THROW(w.write(cv::Mat(48, 64, CV_8UC4)), std::runtime_error);
    EXPECT_THROW(w.write(cv::Mat(48, 64, CV_16UC3)), std::runtime_error);
    w.write(gradient({64, 48}, 0));
    EXPECT_EQ(w.close(), 0);
    // status_ is set, so a write after close() throws even though the frame is valid.
    EXPECT_THROW(w.write(gradient({64, 48}, 1)), std::runtime_error);  // after close
  }
  // ffmpeg can't create the file (its folder is missing) and stops early.
  FfmpegWriter w((dir / "missing" / "b.mp4").string(), 64, 48, int64_t{25});
  bool threw = false;
  for (int i = 0; i < 2000 && !threw; ++i) {
    try {
      w.write(gradient({64, 48}, i));
    } catch (const std::runtime_error& e) {
      threw = true;
      EXPECT_NE(std::string(e.what()).find("b.mp4"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(threw);
  // The writer reports ffmpeg's failure as a non-zero status.
  EXPECT_NE(w.close(), 0);
}

}  // namespace
}  // namespace lv::live
