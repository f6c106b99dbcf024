// The feed against a stand-in service that never lets it connect.
#include "bridge/feed.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "camera-extension/device.hpp"
#include "tests/testing/test_dir.hpp"

using namespace lv;
using namespace std::chrono_literals;

// Cases for sink_stream_index: a name holding "Input" wins wherever it stands, otherwise the
// second name is used, and a list of fewer than two names without "Input" gives none.
TEST(Feed, SinkStreamChoice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(bridge::sink_stream_index(V{"Tarvin Camera", "Tarvin Camera Input"}), 1u);
  EXPECT_EQ(bridge::sink_stream_index(V{"Input A", "B"}), 0u);
  EXPECT_EQ(bridge::sink_stream_index(V{"A", "B", "C"}), 1u);
  EXPECT_EQ(bridge::sink_stream_index(V{"Tarvin Camera"}), std::nullopt);
  EXPECT_EQ(bridge::sink_stream_index(V{}), std::nullopt);
}

namespace {

// Answers each connection with a hello: the right device with only one
// stream, whose name lacks "Input". Counts the connections.
struct OneStreamService {
  int fd = -1;
  // One per accepted connection; the retry test expects exactly 2 within 2.5 s.
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit OneStreamService(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms poll timeout lets the loop see stop between waits, so the destructor's join
        // returns soon.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted;
        camera::wire::Hello h;
        // A single stream named without "Input" gives sink_stream_index nothing to pick, so the
        // feed's connect never succeeds against this service.
        h.n_streams = 1;
        std::strcpy(h.device_uid, camera::kDeviceUid);
        std::strcpy(h.streams[0], "Tarvin Camera");
        camera::wire::send_message(c, &h, sizeof h);
        ::close(c);
      }
    });
  }
  ~OneStreamService() {
    // Set before join: the loop only ends once it reads stop.
    stop = true;
    thread.join();
    ::close(fd);
  }
};

}  // namespace

TEST(Feed, RetriesEveryTwoSecondsAndCountsFramesMeanwhile) {
  auto dir = lv::testing::fresh_test_dir("lv_feed");
  const std::string sock = (dir / "camera.sock").string(), frames = (dir / "frames.bin").string();
  OneStreamService service(sock);
  framefile::FrameFileWriter writer(frames, 64, 48);
  bridge::Bridge feed(frames, sock);
  feed.start();
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  const auto start = std::chrono::steady_clock::now();
  // A frame every 33 ms for 2.5 s gives roughly 75 puts, about 30 per second, well above the fps
  // bound checked below.
  for (int i = 0; std::chrono::steady_clock::now() - start < 2500ms; ++i) {
    writer.put(frame, 0.0);
    std::this_thread::sleep_for(33ms);
  }
  auto st = feed.stats();
  EXPECT_FALSE(st.connected) << "one stream without \"Input\" is not the sink";
  EXPECT_EQ(service.accepted.load(), 2) << "at once, then once more after 2 s";
  EXPECT_GT(st.fps, 15) << "frames are taken even without a sink";
  // The last put was at most about 33 ms before this read.
  EXPECT_LT(st.since_frame, 0.5);

  // No new frame: nothing taken, the age grows.
  std::this_thread::sleep_for(1100ms);
  st = feed.stats();
  // After 1.1 s with no new frame, the test expects every earlier frame to have left the fps
  // count.
  EXPECT_EQ(st.fps, 0);
  EXPECT_GT(st.since_frame, 1.0);
}

namespace {

// A sink that is busy while told so and records what it was handed.
struct FakeSink : bridge::SinkPort {
  // The same size as the shared picture free_picture() hands out: kHeight rows of kStride bytes.
  std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(camera::kStride) * camera::kHeight, 0);
  bool busy = false;
  int pushed = 0;
  cv::Vec4b last{};
  bool connect() override { return true; }
  bool check() override { return true; }
  // Null while busy, so a tick must keep its frame pending.
  uint8_t* free_picture() override { return busy ? nullptr : pixels.data(); }
  bool push() override {
    ++pushed;
    // Records the first BGRA pixel of whatever was written before push().
    last = *reinterpret_cast<const cv::Vec4b*>(pixels.data());
    return true;
  }
};

}  // namespace

TEST(Feed, AFrameThatArrivesWhileTheSinkIsBusyIsHandedOverWhenItIsFree) {
  auto dir = lv::testing::fresh_test_dir("lv_feed_busy");
  const std::string frames = (dir / "frames.bin").string();
  // The camera's own size (copied) and another size (scaled).
  for (const cv::Size size : {cv::Size(camera::kWidth, camera::kHeight), cv::Size(64, 48)}) {
    SCOPED_TRACE(size.width);
    // Each size starts from a new file, so the writer's first put meets a zeroed header.
    std::filesystem::remove(frames);
    framefile::FrameFileWriter writer(frames, size.width, size.height);
    auto owned = std::make_unique<FakeSink>();
    // Kept so the test can flip busy after ownership moves into the Bridge; valid while feed
    // lives.
    FakeSink& sink = *owned;
    bridge::Bridge feed(frames, std::move(owned));

    sink.busy = true;
    writer.put(cv::Mat(size, CV_8UC3, cv::Scalar(10, 20, 30)), 0.0);
    // Ticks are driven by hand; start() is never called, so no timer thread runs.
    feed.tick();  // read while the sink is busy
    EXPECT_EQ(sink.pushed, 0);
    EXPECT_EQ(feed.stats().fps, 1);

    sink.busy = false;
    feed.tick();  // no newer frame: the kept one goes
    EXPECT_EQ(sink.pushed, 1);
    // The BGR scalar (10, 20, 30) with alpha 255 added for the BGRA picture.
    EXPECT_EQ(sink.last, cv::Vec4b(10, 20, 30, 255));
    feed.tick();  // and only once
    EXPECT_EQ(sink.pushed, 1);
    auto st = feed.stats();
    EXPECT_EQ(st.delivered, 1);
    EXPECT_EQ(st.fps, 1) << "a frame is counted when it is read, not again when handed over";

    // Busy again; two frames arrive; the newest is the one handed over.
    sink.busy = true;
    writer.put(cv::Mat(size, CV_8UC3, cv::Scalar(1, 1, 1)), 0.0);
    // The (1, 1, 1) frame is read and kept pending; the put before the next tick replaces it with
    // a newer one.
    feed.tick();
    sink.busy = false;
    writer.put(cv::Mat(size, CV_8UC3, cv::Scalar(40, 50, 60)), 0.0);
    feed.tick();
    feed.tick();
    EXPECT_EQ(sink.pushed, 2);
    EXPECT_EQ(sink.last, cv::Vec4b(40, 50, 60, 255));
    st = feed.stats();
    EXPECT_EQ(st.delivered, 2);
    // Three frames were read in all, the (1, 1, 1) one included even though it was never handed
    // over.
    EXPECT_EQ(st.fps, 3);
  }
}
