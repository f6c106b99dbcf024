// Frame files between two real processes: a peer program writes at 60 fps
// while this process reads, through the same classes the products use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "bridge/framefile/framefile.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace lv::framefile;

namespace {

const std::string kPeer = LV_BINARY_DIR "/bridge/framefile/peer/lv_framefile_peer";

fs::path temp_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("lv_ff_itest_" + std::to_string(::getpid()) + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

lv::process::Child spawn_peer(std::vector<std::string> args) {
  args.insert(args.begin(), kPeer);
  lv::process::Options opt;
  opt.argv = args;
  opt.out = lv::process::Stdio::Pipe;
  return lv::process::spawn(opt);
}

// Frame number and run of a uniform picture; -1 when it is not uniform (torn).
std::pair<int, int> decode(const cv::Mat& pic) {
  cv::Mat bgr;
  if (pic.channels() == 4)
    cv::cvtColor(pic, bgr, cv::COLOR_BGRA2BGR);
  else
    bgr = pic;
  cv::Vec3b p0 = bgr.at<cv::Vec3b>(0, 0);
  cv::Mat diff;
  cv::compare(bgr, cv::Mat(bgr.size(), bgr.type(), cv::Scalar(p0[0], p0[1], p0[2])), diff,
              cv::CMP_NE);
  if (cv::countNonZero(diff.reshape(1)) != 0) return {-1, -1};
  return {p0[0] | p0[1] << 8, p0[2]};
}

}  // namespace

TEST(FrameFileProcesses, EngineReaderFollowsACaptureWritingAt60Fps) {
  fs::path dir = temp_dir("cam");
  std::string path = (dir / "cache" / "camera.bin").string();
  auto child = spawn_peer({"write-camera", path, "60", "3"});
  FrameFileReader reader(path, 0.2);
  int last = 0, frames = 0;
  bool exited = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto [ok, frame] = reader.read();
    if (!ok) {
      // Done once a read after the writer's end found nothing more.
      if (exited || std::chrono::steady_clock::now() > give_up) break;
      exited = child.try_wait().has_value();
      continue;
    }
    ASSERT_EQ(frame.size(), cv::Size(1920, 1080));
    auto [n, run] = decode(frame);
    ASSERT_GE(n, 0) << "torn frame after frame " << last;
    ASSERT_GT(n, last) << "repeated or older frame";
    EXPECT_EQ(static_cast<uint64_t>(n), reader.seq()) << "pixels belong to the seq taken";
    last = n;
    ++frames;
  }
  EXPECT_EQ(child.wait(), 0);
  // The last frame stays in the file, so the reader ends on it.
  EXPECT_EQ("wrote " + std::to_string(last) + "\n", child.read_all_out())
      << "the reader followed to the last frame";
  EXPECT_GE(frames, 2);
  fs::remove_all(dir);
}

TEST(FrameFileProcesses, AppReaderFollowsAnEngineRestart) {
  fs::path dir = temp_dir("frames");
  std::string path = (dir / "frames.bin").string();
  FrameReader reader(path);
  cv::Mat pic;
  // Two engine runs one after the other; the second one writes another size,
  // so it replaces the file.
  struct Run {
    int run, w, h;
  };
  for (Run r : {Run{1, 640, 360}, Run{2, 800, 448}}) {
    SCOPED_TRACE(r.run);
    auto child = spawn_peer({"write-frames", path, std::to_string(r.w), std::to_string(r.h), "60",
                             "2", std::to_string(r.run)});
    int last = 0, frames = 0;
    std::optional<std::chrono::steady_clock::time_point> exited;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (!exited && child.try_wait()) exited = now;
      // Done 300 ms after the writer's end (or at the give-up time).
      if ((exited && now - *exited > std::chrono::milliseconds(300)) || now > give_up) break;
      if (reader.read(pic)) {
        auto [n, run] = decode(pic);
        ASSERT_GE(n, 0) << "torn frame after frame " << last;
        if (run != r.run) continue;  // the earlier run's last frame, left in the file
        ASSERT_EQ(pic.size(), cv::Size(r.w, r.h));
        ASSERT_GT(n, last) << "repeated or older frame";
        last = n;
        ++frames;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(8333));  // the feed's 120 Hz tick
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ("wrote " + std::to_string(last) + "\n", child.read_all_out())
        << "the reader followed to the last frame";
    EXPECT_GE(frames, 2);
  }
  fs::remove_all(dir);
}

TEST(FrameFileProcesses, CaptureWriterToAPeerReader) {
  fs::path dir = temp_dir("peerread");
  std::string path = (dir / "camera.bin").string();
  CameraFile cam(path);
  auto child = spawn_peer({"read-camera", path, "2"});
  std::string out;
  for (uint32_t n = 1; n <= 30; ++n) {
    auto* px = reinterpret_cast<uint32_t*>(cam.target());
    std::fill(px, px + kCameraSlotBytes / 4, (n & 0xFF) | 0xFF000000u);
    cam.publish(n);
    if (n == 1) out = child.read_line().value_or("") + "\n";  // the peer is reading
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  out += child.read_all_out();
  EXPECT_EQ(child.wait(), 0);
  std::istringstream lines(out);
  std::string line;
  int last = 0, count = 0;
  while (std::getline(lines, line)) {
    int seq = 0, b = 0, g = 0, rr = 0;
    char size[32], kind[16];
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %31s %15s %d %d %d", &seq, size, kind, &b, &g, &rr), 6)
        << line;
    EXPECT_STREQ(kind, "uniform") << line;
    EXPECT_EQ(b, seq) << line;
    EXPECT_GT(seq, last);
    last = seq;
    ++count;
  }
  EXPECT_EQ(last, 30) << "the peer followed to the last frame";
  EXPECT_GE(count, 2);
  fs::remove_all(dir);
}
