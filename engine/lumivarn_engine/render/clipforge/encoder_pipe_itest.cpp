// The encoder pipe against the real ffmpeg: what ffprobe finds in its files,
// the preview, views, odd sizes, refused frames and a failing encoder.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/lumivarn_engine/render/clipforge/encoder_pipe.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/video_probe.hpp"

namespace lv::clipforge {
namespace {

namespace fs = std::filesystem;

// The frame index i varies the picture, so the frames of one video differ.
cv::Mat pattern(cv::Size size, int i) {
  return lv::testing::gradient_frame(size, i);
}

// Every frame of a video as 8-bit BGR, decoded by ffmpeg.
std::vector<cv::Mat> decode(const fs::path& file, cv::Size size) {
  // The whole decoded stream is held in memory and cut into chunks of width x height x 3 bytes; a
  // trailing partial chunk is dropped by the loop condition.
  const auto r = process::run({"ffmpeg", "-v", "error", "-i", process::ffmpeg_path(file.string()),
                               "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
  // EXPECT rather than ASSERT because the function returns a value; a failed decode yields fewer
  // frames, which the callers' size checks catch.
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t bytes = size_t(size.area()) * 3;
  std::vector<cv::Mat> out;
  for (size_t at = 0; at + bytes <= r.out.size(); at += bytes)
    out.push_back(cv::Mat(size, CV_8UC3, const_cast<char*>(r.out.data() + at)).clone());
  return out;
}

TEST(EncoderPipeVideo, FilesAndPreview) {
  const lv::testing::TempDir dir("encoder_pipe");
  const struct {
    const char* name;
    double fps;
    std::optional<PreviewSpec> preview;
    const char* rate;
    bool preview_file;
  } cases[] = {
      {"plain", 24, std::nullopt, "24/1", false},
      {"ntsc", 29.97, std::nullopt, "2997/100", false},
      {"own_size", 25, PreviewSpec{"", {96, 64}}, "25/1", false},
      {"small", 25, PreviewSpec{"", {48, 32}}, "25/1", true},
  };
  // c is a copy, so filling in the preview path below leaves the const table unchanged; the path
  // depends on the test directory, so it can't be in the table.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = dir / (std::string(c.name) + ".mp4");
    const fs::path preview = dir / (std::string(c.name) + "_preview.mp4");
    if (c.preview) c.preview->path = preview.string();
    EncoderPipe pipe(video.string(), c.fps, 96, 64, c.preview);
    for (int i = 0; i < 6; ++i) pipe.write(pattern({96, 64}, i));
    pipe.release();
    pipe.release();  // a second release does nothing
    const auto p = lv::testing::probe_video(video.string());
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.pix_fmt, "yuv420p");
    EXPECT_EQ(p.colour, "bt709");
    // ffprobe gives the rate as a fraction: 29.97, passed through "%.3f", comes back as 2997/100.
    EXPECT_EQ(p.rate, c.rate);
    EXPECT_EQ(p.w, 96);
    EXPECT_EQ(p.h, 64);
    EXPECT_EQ(p.frames, 6);
    // ASSERT stops the case before probing a preview that is missing.
    ASSERT_EQ(fs::exists(preview), c.preview_file);
    if (c.preview_file) {
      const auto q = lv::testing::probe_video(preview.string());
      EXPECT_EQ(q.w, 48);
      EXPECT_EQ(q.h, 32);
      EXPECT_EQ(q.frames, 6);
    }
  }
  // The picture survives: blue grows to the right, green downwards (bgr24 order).
  const auto frames = decode(dir / "plain.mp4", {96, 64});
  ASSERT_EQ(frames.size(), 6u);
  cv::Mat d;
  cv::absdiff(frames[3], pattern({96, 64}, 3), d);
  // Allows a small mean absolute difference per channel (under 9 summed over the three), since
  // H.264 at crf 18 is lossy.
  EXPECT_LT(cv::mean(d)[0] + cv::mean(d)[1] + cv::mean(d)[2], 9.0) << cv::mean(d);
}

TEST(EncoderPipeVideo, ViewIsWrittenAsItsCopy) {
  const lv::testing::TempDir dir("encoder_pipe");
  const cv::Mat big = pattern({300, 200}, 1);
  const cv::Mat view = big(cv::Rect(37, 21, 96, 64));
  // The view's rows have gaps, so write has to pack it; both files must then decode to exactly the
  // same frames (NORM_INF of 0).
  ASSERT_FALSE(view.isContinuous());
  for (const char* name : {"view.mp4", "copy.mp4"}) {
    EncoderPipe pipe((dir / name).string(), 25, 96, 64);
    for (int i = 0; i < 3; ++i) pipe.write(name[0] == 'v' ? view : view.clone());
    pipe.release();
  }
  const auto a = decode(dir / "view.mp4", {96, 64}), b = decode(dir / "copy.mp4", {96, 64});
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(a[i], b[i], cv::NORM_INF), 0.0) << i;
}

TEST(EncoderPipeVideo, OddSizeIsPaddedByItsEdge) {
  const lv::testing::TempDir dir("encoder_pipe");
  // 95x63 is announced as 96x64 and the 47x31 preview becomes 48x32, as the probes below check.
  const cv::Mat f = pattern({95, 63}, 0);
  EncoderPipe pipe((dir / "odd.mp4").string(), 25, 95, 63,
                   PreviewSpec{(dir / "p.mp4").string(), {47, 31}});
  pipe.write(f);
  pipe.write(f);
  pipe.release();
  const auto p = lv::testing::probe_video((dir / "odd.mp4").string());
  EXPECT_EQ(p.w, 96);
  EXPECT_EQ(p.h, 64);
  EXPECT_EQ(p.frames, 2);
  const auto q = lv::testing::probe_video((dir / "p.mp4").string());
  EXPECT_EQ(q.w, 48);
  EXPECT_EQ(q.h, 32);
  const auto back = decode(dir / "odd.mp4", {96, 64});
  ASSERT_EQ(back.size(), 2u);
  // The added column and row repeat the frame's last ones (not black).
  for (int y = 8; y < 56; y += 8)
    EXPECT_NEAR(back[0].at<cv::Vec3b>(y, 95)[0], f.at<cv::Vec3b>(y, 94)[0], 8) << y;
  for (int x = 8; x < 88; x += 8)
    EXPECT_NEAR(back[0].at<cv::Vec3b>(63, x)[1], f.at<cv::Vec3b>(62, x)[1], 8) << x;
}

TEST(EncoderPipeVideo, RefusesWrongFramesAndReportsAFailedEncoder) {
  const lv::testing::TempDir dir("encoder_pipe");
  {
    EncoderPipe pipe((dir / "a.mp4").string(), 25, 64, 48);
    // Each bad frame differs from 64x48 CV_8UC3 in one way only: width, height, four channels, one
    // channel or 16-bit depth.
    for (const cv::Mat& bad :
         {cv::Mat(48, 63, CV_8UC3), cv::Mat(47, 64, CV_8UC3), cv::Mat(48, 64, CV_8UC4),
          cv::Mat(48, 64, CV_8UC1), cv::Mat(48, 64, CV_16UC3)}) {
      try {
        pipe.write(bad);
        ADD_FAILURE() << "a wrong frame was taken: " << bad.size() << " type " << bad.type();
      } catch (const std::invalid_argument& e) {
        // The message must name the output file.
        EXPECT_NE(std::string(e.what()).find("a.mp4"), std::string::npos) << e.what();
      }
    }
    pipe.write(pattern({64, 48}, 0));  // still usable after a refusal
    pipe.release();
    EXPECT_EQ(lv::testing::probe_video((dir / "a.mp4").string()).frames, 1);
    // Writing after release is a logic_error, not a silent drop.
    EXPECT_THROW(pipe.write(pattern({64, 48}, 1)), std::logic_error);
  }
  // Released at once: an empty stream is no failure.
  EXPECT_NO_THROW(EncoderPipe((dir / "empty.mp4").string(), 25, 64, 48).release());
  // The output folder is missing: ffmpeg fails, and that reaches the caller.
  EncoderPipe pipe((dir / "missing" / "b.mp4").string(), 25, 64, 48);
  EXPECT_THROW(
      {
        for (int i = 0; i < 50; ++i) pipe.write(pattern({64, 48}, i));
        pipe.release();
      },
      std::runtime_error);
  // A zero width is refused before any child is started.
  EXPECT_THROW(EncoderPipe((dir / "c.mp4").string(), 25, 0, 48), std::invalid_argument);
}

}  // namespace
}  // namespace lv::clipforge
