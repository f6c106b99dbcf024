// The feed against a stand-in service that never lets it connect.
#include "bridge/feed.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "camera-extension/device.hpp"
#include "tests/testing/test_dir.hpp"

using namespace lv;
using namespace std::chrono_literals;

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
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted;
        camera::wire::Hello h;
        h.n_streams = 1;
        std::strcpy(h.device_uid, camera::kDeviceUid);
        std::strcpy(h.streams[0], "Tarvin Camera");
        camera::wire::send_message(c, &h, sizeof h);
        ::close(c);
      }
    });
  }
  ~OneStreamService() {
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
  for (int i = 0; std::chrono::steady_clock::now() - start < 2500ms; ++i) {
    writer.put(frame, 0.0);
    std::this_thread::sleep_for(33ms);
  }
  auto st = feed.stats();
  EXPECT_FALSE(st.connected) << "one stream without \"Input\" is not the sink";
  EXPECT_EQ(service.accepted.load(), 2) << "at once, then once more after 2 s";
  EXPECT_GT(st.fps, 15) << "frames are taken even without a sink";
  EXPECT_LT(st.since_frame, 0.5);

  // No new frame: nothing taken, the age grows.
  std::this_thread::sleep_for(1100ms);
  st = feed.stats();
  EXPECT_EQ(st.fps, 0);
  EXPECT_GT(st.since_frame, 1.0);
}
