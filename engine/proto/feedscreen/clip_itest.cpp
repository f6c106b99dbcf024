// The `feedscreen` command end to end on synthetic clips, with the stand-in
// segmentation model: sizes, frame limits, the --under video, the summary
// line, the H.264 result and the failure paths.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/proto/feedscreen/testscene.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

extern char** environ;

namespace lv::feedscreen {
namespace {

namespace fs = std::filesystem;

// A wall in the stand-in model's background colour with patches near it, so
// that the model sees wall there and the walking person as a person.
cv::Mat calm_wall(cv::Size size) {
  cv::Mat g(size, CV_8UC3, cv::Scalar(191, 166, 153));
  cv::RNG rng(21);
  for (int i = 0; i < size.area() / 600; ++i) {
    const cv::Rect r(rng.uniform(0, size.width), rng.uniform(0, size.height), rng.uniform(4, 30),
                     rng.uniform(4, 30));
    const int d = rng.uniform(-30, 30);
    cv::rectangle(g, r, cv::Scalar(191 + d, 166 + d, 153 + d), -1);
  }
  return g;
}

// A clip of that wall panning slowly, a person walking.
void write_clip(const fs::path& path, cv::Size size, int frames, double fps = 25) {
  const cv::Mat canvas = calm_wall({size.width + frames + 8, size.height + 8});
  const testscene::Scene sc = testscene::render(
      canvas, size, frames, [](int t) { return cv::Point(t, 0); },
      [&](int t) { return testscene::walking(t, frames, size); });
  cv::VideoWriter w(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                    size);
  ASSERT_TRUE(w.isOpened());
  for (const cv::Mat& f : sc.frames) w.write(f);
}

void write_solid_clip(const fs::path& path, cv::Size size, int frames, cv::Scalar colour) {
  cv::VideoWriter w(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25,
                    size);
  ASSERT_TRUE(w.isOpened());
  for (int i = 0; i < frames; ++i) w.write(cv::Mat(size, CV_8UC3, colour));
}

struct Clip : ::testing::Test {
  void SetUp() override {
    dir = lv::testing::fresh_test_dir("feedscreen_clip");
    fs::create_directories(dir / "models");
    fs::create_symlink(fs::path(LV_STANDIN_DIR) / "standin_seg.onnx",
                       dir / "models" / "selfie_multiclass_256x256.onnx");
    logo = testscene::write_logo((dir / "logo.png").string());
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["LIVE_MODELS"] = (dir / "models").string();
  }
  process::RunResult feedscreen(std::vector<std::string> args) {
    args.insert(args.begin(), LV_FEEDSCREEN_EXE);
    return process::run(args, "", env);
  }
  // "codec,width,height,frames" of the first video stream.
  std::string probe(const fs::path& video) {
    const auto r =
        process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                      "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                      "csv=p=0", process::ffmpeg_path(video.string())});
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  fs::path dir;
  std::string logo;
  std::map<std::string, std::string> env;
};

TEST_F(Clip, WideClipIsShrunkToFullWidth) {
  write_clip(dir / "wide.mp4", {2560, 1440}, 3);
  const fs::path out = dir / "out";
  const auto r = feedscreen({(dir / "wide.mp4").string(), logo, out.string(), "--at", "0.5,0.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // w = int(0.16 * 1920) = 307, centred on (960, 324).
  EXPECT_EQ(r.out, "frames 3 spot (806, 170, 307, 307)\n");
  EXPECT_EQ(probe(out / "result.mp4"), "h264,1920,1080,3");
  EXPECT_FALSE(fs::exists(out / "result_raw.mp4"));
}

TEST_F(Clip, FrameLimitAndOwnSpot) {
  write_clip(dir / "clip.mp4", {320, 180}, 100);
  const fs::path a = dir / "a", b = dir / "b";
  auto r = feedscreen({(dir / "clip.mp4").string(), logo, a.string(), "--max-frames", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "frames 10 spot None\n");  // fewer frames than the wait
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(probe(a / "result.mp4"), "h264,320,180,10");

  // 0 is every frame; past the wait the sticker finds its own spot.
  write_clip(dir / "short.mp4", {320, 180}, 24);
  r = feedscreen({(dir / "short.mp4").string(), logo, b.string(), "--max-frames", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("frames 24 spot \\(\\d+, \\d+, 51, 51\\)\n")))
      << r.out;
  EXPECT_EQ(probe(b / "result.mp4"), "h264,320,180,24");
  // Again into the same folder: overwritten.
  r = feedscreen({(dir / "clip.mp4").string(), logo, b.string(), "--max-frames", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe(b / "result.mp4"), "h264,320,180,4");
}

TEST_F(Clip, ShortAndResizedUnderVideo) {
  write_clip(dir / "clip.mp4", {320, 180}, 8);
  write_solid_clip(dir / "under.mp4", {160, 90}, 5, cv::Scalar(0, 0, 255));
  // A quote and a percent sign in the output folder are only characters.
  const fs::path out = dir / "it's 100%d";
  const auto r = feedscreen({(dir / "clip.mp4").string(), logo, out.string(), "--at", "0.8,0.2",
                             "--under", (dir / "under.mp4").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "frames 8 spot (230, 10, 51, 51)\n");
  ASSERT_TRUE(fs::exists(out / "result.mp4"));
  EXPECT_FALSE(fs::exists(out / "result_raw.mp4"));
  cv::VideoCapture cap((out / "result.mp4").string(), cv::CAP_FFMPEG);
  cv::Mat f;
  for (int t = 0; t < 8; ++t) {
    ASSERT_TRUE(cap.read(f)) << t;
    ASSERT_EQ(f.size(), cv::Size(320, 180));
    const cv::Vec3b px = f.at<cv::Vec3b>(150, 20);  // far from the sticker
    const bool red = px[0] < 60 && px[1] < 60 && px[2] > 200;
    EXPECT_EQ(red, t < 5) << t;  // the --under video's red, then the clip itself
  }
}

// An earlier result given back as an input, by name or through a link, is
// refused before anything is written.
TEST_F(Clip, AnOutputOfTheRunIsNoInput) {
  write_clip(dir / "clip.mp4", {320, 180}, 3);
  const fs::path out = dir / "out", result = out / "result.mp4";
  ASSERT_EQ(feedscreen({(dir / "clip.mp4").string(), logo, out.string()}).status, 0);
  const std::string before = lv::fileio::read_file(result.string());
  fs::create_symlink(result, dir / "link.mp4");
  fs::create_hard_link(result, dir / "hard.mp4");
  const std::vector<std::vector<std::string>> cases = {
      {result.string(), logo, out.string()},
      {(dir / "link.mp4").string(), logo, out.string()},
      {(dir / "clip.mp4").string(), logo, out.string(), "--under", (dir / "hard.mp4").string()},
  };
  for (const auto& c : cases) {
    const auto r = feedscreen(c);
    EXPECT_EQ(r.status, 1) << c[0];
    const std::string input = c.size() > 3 ? c[4] : c[0];
    EXPECT_EQ(r.err, "feedscreen: " + input + " is " + result.string() +
                         ", an output of this run: it would be overwritten\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lv::fileio::read_file(result.string()), before);
  }
}

TEST_F(Clip, FailuresAreReported) {
  write_clip(dir / "clip.mp4", {320, 180}, 3);
  // No frame: a message, status 1, no video.
  std::ofstream(dir / "empty.mp4") << "not a video";
  auto r = feedscreen({(dir / "empty.mp4").string(), logo, (dir / "o1").string()});
  EXPECT_EQ(r.status, 1);
  const std::string msg = "feedscreen: no frame read from " + (dir / "empty.mp4").string() + "\n";
  ASSERT_GE(r.err.size(), msg.size());  // after whatever the video library printed
  EXPECT_EQ(r.err.substr(r.err.size() - msg.size()), msg);
  EXPECT_FALSE(fs::exists(dir / "o1" / "result_raw.mp4"));

  // A malformed centre: usage and status 2.
  for (const std::string bad : {"0.5", "0.5,0.2,0.1", "a,b", "nan,0.5"}) {
    r = feedscreen({(dir / "clip.mp4").string(), logo, (dir / "o2").string(), "--at", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.rfind("usage: feedscreen ", 0), 0u) << r.err;
  }

  // A centre off the picture: one line, status 2, nothing written.
  for (const std::string off : {"150,120", "-0.1,0.5", "0.5,1.5"}) {
    r = feedscreen({(dir / "clip.mp4").string(), logo, (dir / "o4").string(), "--at=" + off});
    EXPECT_EQ(r.status, 2) << off;
    EXPECT_EQ(r.err, "feedscreen: error: argument --at: x and y must lie in 0..1: '" + off + "'\n");
    EXPECT_FALSE(fs::exists(dir / "o4"));
  }
  r = feedscreen({(dir / "clip.mp4").string(), logo, (dir / "o5").string(), "--at", "1,0"});
  EXPECT_EQ(r.status, 0) << r.err;

  // The person fills every frame: no free wall spot after the wait. The
  // summary stays "spot None"; one line says how to place the sticker.
  write_solid_clip(dir / "person.mp4", {320, 180}, 20, cv::Scalar(179, 64, 26));
  r = feedscreen({(dir / "person.mp4").string(), logo, (dir / "o6").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "frames 20 spot None\n");
  EXPECT_EQ(r.err,
            "feedscreen: no free wall spot was found beside the person: --at X,Y places the "
            "sticker\n");
  // No person at all, and a sticker too tall for the wall band: the line says
  // no person was found rather than blaming one.
  write_solid_clip(dir / "wall.mp4", {320, 180}, 20, cv::Scalar(128, 128, 128));
  cv::imwrite((dir / "tall.png").string(), cv::Mat(400, 40, CV_8UC4, cv::Scalar(0, 0, 255, 255)));
  r = feedscreen({(dir / "wall.mp4").string(), (dir / "tall.png").string(), (dir / "o7").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "frames 20 spot None\n");
  EXPECT_EQ(r.err,
            "feedscreen: no person was found in the clip, and no free wall spot either: --at X,Y "
            "places the sticker\n");

  // A failing re-encode: the line, then the failure; the raw video stays.
  fs::create_directories(dir / "bin");
  {
    std::ofstream s(dir / "bin" / "ffmpeg");
    s << "#!/bin/sh\nexit 3\n";
  }
  fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
  std::map<std::string, std::string> saved = env;
  env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
  r = feedscreen({(dir / "clip.mp4").string(), logo, (dir / "o3").string(), "--at", "0.5,0.5"});
  env = saved;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "frames 3 spot (134, 64, 51, 51)\n");
  EXPECT_EQ(r.err, "feedscreen: re-encode failed (exit 3)\n");
  EXPECT_TRUE(fs::exists(dir / "o3" / "result_raw.mp4"));
}

// Ctrl-C at the terminal (SIGINT to the command's process group), or the
// terminal closed (SIGHUP), while the sticker is drawn: the temporary video
// goes, one line, exit 128 + the signal, and the earlier result stays byte
// for byte.
TEST_F(Clip, AnInterruptedRunLeavesOnlyTheEarlierResult) {
  write_clip(dir / "clip.mp4", {320, 180}, 120);
  const fs::path out = dir / "out";
  auto r = feedscreen({(dir / "clip.mp4").string(), logo, out.string(), "--max-frames", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = lv::fileio::read_file((out / "result.mp4").string());
  for (const int sig : {SIGINT, SIGHUP}) {
    process::Options o;
    o.argv = {LV_FEEDSCREEN_EXE, (dir / "clip.mp4").string(), logo, out.string()};
    o.env = env;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    o.own_group = true;
    process::Child c = process::spawn(o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out / "result_raw.mp4") && std::chrono::steady_clock::now() < deadline &&
           !c.try_wait())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(out / "result_raw.mp4")) << sig << ": the run never got under way";
    ASSERT_EQ(::kill(-c.pid(), sig), 0);
    EXPECT_EQ(c.read_all_out(), "") << sig;
    EXPECT_EQ(c.read_all_err(), "interrupted\n") << sig;
    EXPECT_EQ(c.wait(), 128 + sig);
    EXPECT_FALSE(fs::exists(out / "result_raw.mp4")) << sig;
    EXPECT_FALSE(fs::exists(out / "result.tmp.mp4")) << sig;
    EXPECT_EQ(lv::fileio::read_file((out / "result.mp4").string()), before) << sig;
  }
}

}  // namespace
}  // namespace lv::feedscreen
