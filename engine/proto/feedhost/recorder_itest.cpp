#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <opencv2/videoio.hpp>
#include <thread>

#include "engine/proto/feedhost/recorder.hpp"
#include "engine/proto/feedhost/test_files.hpp"

namespace lv::feedhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecorderTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
};

TEST(RecorderRate, ItsScaleFactor) {
  EXPECT_EQ(Mp4Recorder::itsscale(30, 200, 10.0), 1.5);
  EXPECT_EQ(Mp4Recorder::itsscale(30, 300, 10.0), 1.0);
  EXPECT_EQ(Mp4Recorder::itsscale(60, 1, 0.0), 60 * 0.001);
  EXPECT_EQ(Mp4Recorder::itsscale(30, 0, 10.0), std::nullopt);
}

TEST_F(RecorderTest, BothFilesHoldEveryPairAndLastAsLongAsTheRecording) {
  Mp4Recorder rec((dir / "rec_1").string(), 320, 240, 30);
  cv::Mat cam(240, 320, CV_8UC3, cv::Scalar(0, 0, 255));     // red
  cv::Mat result(240, 320, CV_8UC3, cv::Scalar(255, 0, 0));  // blue
  for (int i = 0; i < 20; ++i) {
    rec.write(cam, result);
    std::this_thread::sleep_for(5ms);
  }
  // 20 pairs in about a second: real rate 20, so both files are stretched by 1.5.
  while (rec.seconds() < 1.0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rec.close(), std::nullopt);
  EXPECT_EQ(rec.n, 20);
  EXPECT_EQ(rec.dropped, 0);
  for (const char* name : {"source.mp4", "result.mp4"}) {
    auto p = testing::probe((dir / "rec_1" / name).string());
    EXPECT_EQ(p.codec, "h264") << name;
    EXPECT_EQ(p.frames, 20) << name;
    // Re-timed to the rate of the whole recording, up to the end of close.
    EXPECT_GE(p.duration, 0.95) << name;
    EXPECT_LE(p.duration, rec.seconds() + 0.1) << name;
    EXPECT_FALSE(fs::exists(dir / "rec_1" / (std::string(name) + ".tmp.mp4")));
  }
  // The camera pictures went to source.mp4, the finished ones to result.mp4.
  cv::VideoCapture src((dir / "rec_1" / "source.mp4").string()),
      res((dir / "rec_1" / "result.mp4").string());
  cv::Mat a, b;
  ASSERT_TRUE(src.read(a) && res.read(b));
  EXPECT_GT(a.at<cv::Vec3b>(120, 160)[2], 200);
  EXPECT_GT(b.at<cv::Vec3b>(120, 160)[0], 200);
}

// x264 takes only even sizes: an odd picture is padded for the encoder, its
// last column and row repeated, and both files are readable.
TEST_F(RecorderTest, OddSizesArePaddedToEvenForTheEncoder) {
  const int w = 85, h = 49;
  Mp4Recorder rec((dir / "odd").string(), w, h, 30);
  // Dark, with a white last column and row: the padding repeats them.
  cv::Mat f(h, w, CV_8UC3, cv::Scalar(20, 20, 20));
  f.col(w - 1).setTo(cv::Scalar::all(255));
  f.row(h - 1).setTo(cv::Scalar::all(255));
  for (int i = 0; i < 5; ++i) rec.write(f, f);
  ASSERT_EQ(rec.close(), std::nullopt);
  for (const char* name : {"source.mp4", "result.mp4"}) {
    const auto p = testing::probe((dir / "odd" / name).string());
    EXPECT_EQ(p.frames, 5) << name;
    EXPECT_EQ(p.width, w + 1) << name;
    EXPECT_EQ(p.height, h + 1) << name;
  }
  cv::VideoCapture cap((dir / "odd" / "result.mp4").string());
  cv::Mat got;
  ASSERT_TRUE(cap.read(got));
  EXPECT_GT(got.at<cv::Vec3b>(h, w / 2)[1], 200);
  EXPECT_GT(got.at<cv::Vec3b>(h / 2, w)[1], 200);
  EXPECT_LT(got.at<cv::Vec3b>(h / 2, w / 2)[1], 60);
}

TEST_F(RecorderTest, AFullQueueDropsPairsAndCloseStillWritesWhatWasQueued) {
  Mp4Recorder rec((dir / "rec_2").string(), 640, 360, 30);
  cv::Mat f(360, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  for (int i = 0; i < 300; ++i) rec.write(f, f);  // far faster than two encoders take them
  EXPECT_EQ(rec.n + rec.dropped, 300);
  EXPECT_GT(rec.dropped, 0);
  EXPECT_GE(rec.n, int64_t(Mp4Recorder::QUEUE_SIZE));
  EXPECT_EQ(rec.close(), std::nullopt);
  EXPECT_EQ(testing::probe((dir / "rec_2" / "source.mp4").string()).frames, rec.n);
}

TEST_F(RecorderTest, NothingRecordedClosesWithoutRetiming) {
  Mp4Recorder rec((dir / "rec_3").string(), 64, 48, 30);
  EXPECT_EQ(rec.close(), std::nullopt);
  EXPECT_EQ(rec.n, 0);
  EXPECT_FALSE(fs::exists(dir / "rec_3" / "source.mp4.tmp.mp4"));
  EXPECT_GE(rec.seconds(), 0.0);
}

TEST_F(RecorderTest, ADeadEncoderNeitherBlocksCloseNorStopsTheOtherFile) {
  // result.mp4 is a folder: its encoder ends at once and its pipe breaks.
  fs::create_directories(dir / "rec_4" / "result.mp4");
  Mp4Recorder rec((dir / "rec_4").string(), 320, 240, 30);
  cv::Mat f(240, 320, CV_8UC3, cv::Scalar(10, 200, 10));
  for (int i = 0; i < 200; ++i) {
    rec.write(f, f);
    if (i % 10 == 0) std::this_thread::sleep_for(10ms);
  }
  // Reported, not taken for a whole recording.
  const auto why = rec.close();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(why->starts_with((dir / "rec_4" / "result.mp4").string() +
                               ": the encoder ended with status "))
      << *why;
  EXPECT_EQ(rec.n + rec.dropped, 200);
  EXPECT_EQ(testing::probe((dir / "rec_4" / "source.mp4").string()).frames, rec.n);
  EXPECT_TRUE(fs::is_directory(dir / "rec_4" / "result.mp4"));
}

TEST_F(RecorderTest, AFailedRetimingKeepsTheNominalTimingAndTheOtherFileIsStillRetimed) {
  // The temporary file of source.mp4 cannot be written: a folder stands in its place.
  fs::create_directories(dir / "rec_6" / "source.mp4.tmp.mp4");
  Mp4Recorder rec((dir / "rec_6").string(), 64, 48, 30);
  cv::Mat f(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  for (int i = 0; i < 15; ++i) rec.write(f, f);
  while (rec.seconds() < 1.0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rec.close(), std::nullopt);
  EXPECT_NEAR(testing::probe((dir / "rec_6" / "source.mp4").string()).duration, 0.5, 0.05);
  EXPECT_GE(testing::probe((dir / "rec_6" / "result.mp4").string()).duration, 0.95);
}

TEST_F(RecorderTest, AnExistingRecordingIsReplaced) {
  cv::Mat f(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  for (int frames : {6, 3}) {
    Mp4Recorder rec((dir / "rec_5").string(), 64, 48, 30);
    for (int i = 0; i < frames; ++i) rec.write(f, f);
    EXPECT_EQ(rec.close(), std::nullopt);
  }
  EXPECT_EQ(testing::probe((dir / "rec_5" / "result.mp4").string()).frames, 3);
}

}  // namespace
}  // namespace lv::feedhost
