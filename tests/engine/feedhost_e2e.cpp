// The engine program on the synthetic person clip with the stand-in models:
// the headless run with its recordings and frame file, the control commands
// through the local server, tween, the exits and the parent watch.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bridge/framefile/framefile.hpp"
#include "support/pyjson.hpp"
#include "tests/engine/engine_harness.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::engine_test {
namespace {

Workspace& ws() {
  static Workspace w(lv::testing::fresh_test_dir("feedhost_e2e"));
  return w;
}

std::vector<cv::Mat> frames_of(const fs::path& video) {
  std::vector<cv::Mat> out;
  cv::VideoCapture cap(video.string());
  cv::Mat f;
  while (cap.read(f)) out.push_back(f.clone());
  return out;
}

int probe_count(const fs::path& video) {
  const auto r = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                               process::ffmpeg_path(video.string())});
  return std::atoi(r.out.c_str());
}

TEST(Feedhost, HeadlessRunRecordsSourceAndPrintedResult) {
  Workspace& w = ws();
  const fs::path save = w.dir / "save";
  const fs::path shm = w.dir / "frames.bin";
  const int port = free_port();
  process::Options o;
  o.argv = engine_argv({"--video", w.clip.string(), "--headless", "6", "--save", save.string(),
                        "--shm", shm.string(), "--web", std::to_string(port)});
  o.env = w.env;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  process::Child c = process::spawn(o);
  // The headless run never renews the status.
  ASSERT_TRUE(wait_for([&] { return get(port, "/status").has_value(); }, 20));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(get(port, "/status").value_or(""), "{\"starting\": true}");
  const std::string out = c.read_all_out(), err = c.read_all_err();
  ASSERT_EQ(c.wait(), 0) << err;
  const std::regex summary(
      "shown \\d+\\.\\d fps \\| latency p50 \\d+ ms p95 \\d+ ms \\| analyse p50 \\d+\\.\\d ms \\| "
      "render p50 \\d+\\.\\d ms \\| analysed \\d+\\.\\d/s( \\| tween p50 \\d+\\.\\d ms)?\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, summary)) << out;

  const int n = probe_count(save / "source.mp4");
  EXPECT_GT(n, 10);
  EXPECT_EQ(probe_count(save / "result.mp4"), n);

  // Outside the shirt the result is the source; on the chest the logo is printed.
  const auto src = frames_of(save / "source.mp4"), res = frames_of(save / "result.mp4");
  ASSERT_EQ(src.size(), res.size());
  const cv::Mat last_src = src.back(), last_res = res.back();
  cv::Mat diff, grey;
  cv::absdiff(last_src, last_res, diff);
  cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
  fixtures::SceneOptions so;
  so.pose_marks = 7;
  fixtures::PersonScene scene(so);
  cv::Mat shirt = scene.frame(0).person.clone();
  cv::dilate(shirt, shirt, cv::Mat(), cv::Point(-1, -1), 60);
  // Both videos are encoded lossily: allow the codec a few stray pixels.
  const int outside = cv::countNonZero((grey > 2) & ~shirt);
  EXPECT_LE(outside, cv::countNonZero(~shirt) / 1000) << "pixels off by more than 2 levels";
  // Printed on the chest once placed: in most pictures of the second half and the last.
  auto printed = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
    return cv::countNonZero(d > 40) > 500;
  };
  int n_printed = 0;
  for (size_t i = src.size() / 2; i < src.size(); ++i) n_printed += printed(src[i], res[i]);
  EXPECT_GE(2 * n_printed, int(src.size() - src.size() / 2));
  EXPECT_TRUE(printed(last_src, last_res));
  fs::create_directories(fs::path(LV_BINARY_DIR) / "tests/artifacts");
  cv::Mat side;
  cv::hconcat(last_src, last_res, side);
  cv::imwrite((fs::path(LV_BINARY_DIR) / "tests/artifacts/feedhost_headless.png").string(), side);

  // The frame file holds a finished picture (the render thread may finish a
  // few more after the run's last): one of the clip's, the print included.
  framefile::FrameReader reader(shm.string());
  cv::Mat bgra, bgr;
  ASSERT_TRUE(reader.read(bgra).has_value());
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  ASSERT_EQ(bgr.size(), last_res.size());
  double best = 1e9;
  cv::Mat best_frame;
  for (const cv::Mat& f : frames_of(w.clip)) {
    cv::absdiff(bgr, f, diff);
    const double d = cv::mean(diff, ~shirt)[0];
    if (d < best) best = d, best_frame = f;
  }
  EXPECT_LT(best, 1.0);
  EXPECT_TRUE(printed(best_frame, bgr));
}

}  // namespace
}  // namespace lv::engine_test
