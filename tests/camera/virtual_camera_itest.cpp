// "Tarvin Camera" as camera programs see it: the service on a private
// PipeWire + WirePlumber, fed through frames.bin by the bridge's feed, read by
// GStreamer's pipewiresrc (a real camera client) and by the self-test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spa/debug/types.h>
#include <spa/param/video/color.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/feed.hpp"
#include "bridge/framefile/framefile.hpp"
#include "bridge/installer.hpp"
#include "bridge/lumivarn_bridge.h"
#include "bridge/selftest.hpp"
#include "camera-extension/device.hpp"
#include "camera-extension/protocol.hpp"
#include "camera-extension/service/convert.hpp"
#include "camera-extension/service/testing/pictures.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/pipewire_session.hpp"
#include "tests/testing/test_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace camera = lv::camera;
namespace wire = lv::camera::wire;
namespace host = lv::camera::host;

namespace {

const std::string kService = LV_BINARY_DIR "/camera-extension/service/lumivarn-camera-service";
const std::string kFeeder = LV_BINARY_DIR "/tests/camera/lv_camera_feeder";

lv::testing::PipeWireSession* session = nullptr;

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string pw_dump() {
  return lv::process::run({"pw-dump"}).out;
}

// The camera service as a child process.
struct Service {
  lv::process::Child child;
  void start() {
    lv::process::Options opt;
    opt.argv = {kService};
    opt.out = lv::process::Stdio::Null;
    child = lv::process::spawn(opt);
    // Up once its socket answers and its node is in the graph.
    ASSERT_TRUE(
        wait_until([] { return wire::SinkLink::open(wire::socket_path()) != nullptr; }, 10s));
    ASSERT_TRUE(
        wait_until([] { return pw_dump().find("\"Tarvin Camera\"") != std::string::npos; }, 10s));
  }
  void stop(int sig = SIGTERM) {
    if (!child.running()) return;
    child.kill(sig);
    child.wait();
    // Gone from the graph too, so the next service's node is the only one.
    EXPECT_TRUE(
        wait_until([] { return pw_dump().find("\"Tarvin Camera\"") == std::string::npos; }, 10s));
  }
  ~Service() { stop(); }
};

// Frame n of the feed: row 0 carries n (B = n mod 256, G = n / 256), the
// other rows change a lot from frame to frame and from row to row.
cv::Vec3b numbered_pixel(int n, int y) {
  if (y == 0) return {uint8_t(n & 255), uint8_t((n >> 8) & 255), 0};
  return {uint8_t((n * 67 + y) & 255), uint8_t((n * 29) & 255), uint8_t(y & 255)};
}
void draw_numbered(cv::Mat& m, int n) {
  m.create(camera::kHeight, camera::kWidth, CV_8UC3);
  for (int y = 0; y < m.rows; ++y) m.row(y).setTo(numbered_pixel(n, y));
}

// Writes frames into frames.bin at `fps` until stopped: numbered ones, or
// `still` over and over when given.
struct Writer {
  std::atomic<bool> stop{false};
  std::atomic<int> last{0};
  std::thread thread;
  Writer(const std::string& path, int first = 1, double fps = 30, cv::Mat still = {}) {
    thread = std::thread([this, path, first, fps, still] {
      lv::framefile::FrameFileWriter w(path, camera::kWidth, camera::kHeight);
      auto next = Clock::now();
      cv::Mat frame;
      for (int n = first; !stop; ++n) {
        if (still.empty()) draw_numbered(frame, n);
        w.put(still.empty() ? frame : still, 0.0);
        last = n;
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
        std::this_thread::sleep_until(next);
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~Writer() { finish(); }
};

// What a pipewiresrc client receives: each frame classified.
struct Seen {
  Clock::time_point at;
  enum Kind { kPlaceholder, kNumbered, kFed, kOther } kind;
  int n = 0;            // numbered frames
  int worst = -1;       // fed frames: largest level difference from the fed picture
  double over_two = 1;  // fed frames: share of pixels more than 2 levels off
};

// The fed picture of the YUV tests: flat 32 × 32 squares.
constexpr int kFedBlock = 32;
const camera::Image& fed_picture() {
  static const camera::Image img = host::testing::block_picture(38, kFedBlock);
  return img;
}
cv::Mat fed_bgr() {
  const camera::Image& img = fed_picture();
  cv::Mat bgra(img.height, img.width, CV_8UC4, const_cast<uint8_t*>(img.bytes.data()), img.stride);
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

// A pipewiresrc client asking for exactly `format` (no converter), its
// frames read whole from its output.
class Consumer {
 public:
  explicit Consumer(int fps = 30, host::PixelFormat format = host::PixelFormat::kBGRA)
      : format_(format), layout_(host::frame_layout(format, camera::kWidth, camera::kHeight)) {
    lv::process::Options opt;
    opt.argv = {"gst-launch-1.0",
                "-q",
                "pipewiresrc",
                "target-object=lumivarn-camera",
                "!",
                std::string("video/x-raw,format=") + gst_name(format) +
                    ",width=1920,height=1080,framerate=" + std::to_string(fps) + "/1",
                "!",
                "fdsink",
                "fd=1",
                "sync=false"};
    opt.out = lv::process::Stdio::Pipe;
    opt.err = lv::process::Stdio::Null;
    child_ = lv::process::spawn(opt);
    placeholder_.resize(layout_.bytes);
    const camera::Image ph = camera::make_placeholder();
    EXPECT_TRUE(host::convert_picture(ph.view(), format, placeholder_.data(), placeholder_.size()));
    reader_ = std::thread([this] { read_frames(); });
  }
  ~Consumer() { stop(); }
  void stop() {
    child_.kill(SIGKILL);
    if (reader_.joinable()) reader_.join();
    if (child_.pid() > 0) child_.wait();
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // Waits until `ok` holds for what was seen so far.
  bool wait(const std::function<bool(const std::vector<Seen>&)>& ok,
            std::chrono::milliseconds limit) {
    return wait_until([&] { return ok(seen()); }, limit);
  }

 private:
  static const char* gst_name(host::PixelFormat f) {
    return f == host::PixelFormat::kYUY2 ? "YUY2" : host::format_name(f);
  }
  void read_frames() {
    std::vector<uint8_t> frame(layout_.bytes);
    for (;;) {
      size_t got = 0;
      while (got < frame.size()) {
        size_t n = child_.read_out(reinterpret_cast<char*>(frame.data()) + got, frame.size() - got);
        if (n == 0) return;
        got += n;
      }
      Seen s{Clock::now(), Seen::kOther};
      classify(frame, s);
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
  }
  void classify(const std::vector<uint8_t>& f, Seen& s) {
    if (f == placeholder_) {
      s.kind = Seen::kPlaceholder;
    } else if (format_ != host::PixelFormat::kBGRA) {
      const camera::Image back =
          host::testing::to_bgra(format_, f.data(), f.size(), camera::kWidth, camera::kHeight);
      const auto d = host::testing::block_difference(back, fed_picture(), kFedBlock, 2);
      s.worst = d.worst;
      s.over_two = d.over_two;
      // Anything else is far off: another picture, or planes out of place.
      s.kind = s.worst <= 16 ? Seen::kFed : Seen::kOther;
    } else if (numbered(f, &s.n)) {
      s.kind = Seen::kNumbered;
    }
  }
  static bool numbered(const std::vector<uint8_t>& f, int* n_out) {
    const int n = f[0] | (f[1] << 8);
    std::vector<uint8_t> row(camera::kStride);
    for (int y = 0; y < camera::kHeight; ++y) {
      const cv::Vec3b want = numbered_pixel(n, y);
      for (int x = 0; x < camera::kWidth; ++x) {
        uint8_t* p = &row[size_t(x) * 4];
        p[0] = want[0], p[1] = want[1], p[2] = want[2], p[3] = 255;
      }
      if (std::memcmp(row.data(), &f[size_t(y) * camera::kStride], camera::kStride) != 0)
        return false;
    }
    *n_out = n;
    return true;
  }

  host::PixelFormat format_;
  host::FrameLayout layout_;
  lv::process::Child child_;
  std::vector<uint8_t> placeholder_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

size_t count_kind(const std::vector<Seen>& v, Seen::Kind k, size_t from = 0) {
  size_t c = 0;
  for (size_t i = from; i < v.size(); ++i) c += v[i].kind == k;
  return c;
}

class VirtualCamera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new lv::testing::PipeWireSession(fs::temp_directory_path() /
                                               ("lv_vcam_" + std::to_string(::getpid())));
    ASSERT_TRUE(session->ready()) << "private PipeWire + WirePlumber did not come up";
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    dir_ = lv::testing::fresh_test_dir("lv_vcam");
    frames_ = (dir_ / "frames.bin").string();
  }
  fs::path dir_;
  std::string frames_;
};

}  // namespace

TEST_F(VirtualCamera, NodeIsAVideoSourceCameraDescribedTarvinCamera) {
  Service svc;
  svc.start();
  const std::string dump = pw_dump();
  // The node's own property block.
  const size_t at = dump.find("\"node.description\": \"Tarvin Camera\"");
  ASSERT_NE(at, std::string::npos) << dump;
  const size_t begin = dump.rfind("\"props\"", at), end = dump.find('}', at);
  const std::string props = dump.substr(begin, end - begin);
  EXPECT_NE(props.find("\"media.class\": \"Video/Source\""), std::string::npos) << props;
  EXPECT_NE(props.find("\"media.role\": \"Camera\""), std::string::npos) << props;
}

namespace {

// pw-dump names an Id value through its key's table; colorMatrix and
// colorRange have none, so it prints the base type of the same number.
std::string dumped_id(uint32_t id) {
  const char* name = spa_debug_type_find_short_name(spa_types, id);
  return name ? name : std::to_string(id);
}

}  // namespace

// The camera node's params of kind `id` ("EnumFormat", "Format") as pw-dump
// shows them; null when the node or the kind is not there.
std::optional<lv::pyjson::Value> node_params(const std::string& id) {
  const auto all = lv::pyjson::loads(pw_dump());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto* info = all.at(i).find("info");
    const auto* props = info ? info->find("props") : nullptr;
    const auto* name = props ? props->find("node.name") : nullptr;
    const auto* params = info ? info->find("params") : nullptr;
    if (name && name->is_string() && name->as_string() == "lumivarn-camera" && params &&
        params->find(id))
      return *params->find(id);
  }
  return std::nullopt;
}

// "30/1" of a fixed rate; "" for anything else (a range, a list).
std::string fixed_rate(const lv::pyjson::Value& format) {
  const auto* r = format.find("framerate");
  if (!r || !r->find("num") || !r->find("denom")) return "";
  return std::to_string(r->at("num").as_int()) + "/" + std::to_string(r->at("denom").as_int());
}

TEST_F(VirtualCamera, NodeOffersEachFormatAt30Then60FpsBgraFirstYuvBt601LimitedRange) {
  Service svc;
  svc.start();
  const auto formats = node_params("EnumFormat");
  ASSERT_TRUE(formats) << pw_dump();
  std::vector<std::string> order;
  for (size_t i = 0; i < formats->size(); ++i) {
    const auto& f = formats->at(i);
    order.push_back(f.at("format").as_string() + "@" + fixed_rate(f));
    EXPECT_EQ(f.at("size").at("width").as_int(), 1920);
    EXPECT_EQ(f.at("size").at("height").as_int(), 1080);
    const bool yuv = f.at("format").as_string() != "BGRA";
    EXPECT_EQ(f.find("colorMatrix") ? f.at("colorMatrix").as_string() : "",
              yuv ? dumped_id(SPA_VIDEO_COLOR_MATRIX_BT601) : "");
    EXPECT_EQ(f.find("colorRange") ? f.at("colorRange").as_string() : "",
              yuv ? dumped_id(SPA_VIDEO_COLOR_RANGE_16_235) : "");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"BGRA@30/1", "BGRA@60/1", "I420@30/1", "I420@60/1",
                                             "NV12@30/1", "NV12@60/1", "YUY2@30/1", "YUY2@60/1"}));
}

// A client asking 60 fps gets 60 fps; one naming no rate gets the first, 30.
// The rate is the one the client's own caps settled on.
TEST_F(VirtualCamera, TheRateAClientAsksIsTheRateItGets) {
  Service svc;
  svc.start();
  struct Case {
    std::string caps, rate;
  };
  for (const Case& c : std::vector<Case>{
           {"video/x-raw,format=BGRA,framerate=60/1", "60/1"},
           {"video/x-raw,format=NV12,framerate=60/1", "60/1"},
           {"video/x-raw,format=BGRA,framerate=30/1", "30/1"},
           {"video/x-raw", "30/1"},
       }) {
    SCOPED_TRACE(c.caps);
    const auto r = lv::process::run({"timeout", "20", "gst-launch-1.0", "-v", "pipewiresrc",
                                     "target-object=lumivarn-camera", "num-buffers=3", "!", c.caps,
                                     "!", "fakesink"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The caps line of the filter's output: what the stream settled on.
    std::string settled;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (l.find("GstCapsFilter") != std::string::npos &&
          l.find(".GstPad:src: caps") != std::string::npos)
        settled = l;
    EXPECT_NE(settled.find("framerate=(fraction)" + c.rate), std::string::npos) << r.out;
  }
}

TEST_F(VirtualCamera, UnfedCameraShowsTheExactPlaceholderAt30Fps) {
  Service svc;
  svc.start();
  Consumer c;
  ASSERT_TRUE(c.wait([](auto& v) { return v.size() >= 40; }, 15s)) << c.count() << " frames";
  auto v = c.seen();
  EXPECT_EQ(count_kind(v, Seen::kPlaceholder), v.size()) << "every frame the exact placeholder";
  const double secs = std::chrono::duration<double>(v[39].at - v[9].at).count();
  const double fps = 30 / secs;
  EXPECT_GT(fps, 20.0);
  EXPECT_LT(fps, 40.0);
}

TEST_F(VirtualCamera, FedFramesArriveInOrderByteExactThenThePlaceholderReturns) {
  Service svc;
  svc.start();
  Consumer c;
  ASSERT_TRUE(c.wait([](auto& v) { return !v.empty(); }, 15s));
  lv::bridge::Bridge feed(frames_, wire::socket_path());
  feed.start();
  auto writer = std::make_unique<Writer>(frames_);
  ASSERT_TRUE(c.wait([](auto& v) { return count_kind(v, Seen::kNumbered) >= 30; }, 15s));
  EXPECT_TRUE(feed.stats().connected);
  EXPECT_GT(feed.stats().fps, 10);
  writer->finish();
  const size_t after = c.count();
  // More than 0.5 s without a picture: the placeholder again.
  ASSERT_TRUE(c.wait([&](auto& v) { return count_kind(v, Seen::kPlaceholder, after) >= 5; }, 5s));

  auto v = c.seen();
  EXPECT_EQ(count_kind(v, Seen::kOther), 0u) << "no torn or altered frame";
  int prev = 0;
  size_t last_numbered = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].kind != Seen::kNumbered) continue;
    EXPECT_GT(v[i].n, prev) << "frame " << i;
    prev = v[i].n;
    last_numbered = i;
  }
  // Between the last fed frame and the first placeholder about half a second passes.
  size_t first_ph = last_numbered + 1;
  while (first_ph < v.size() && v[first_ph].kind != Seen::kPlaceholder) ++first_ph;
  ASSERT_LT(first_ph, v.size());
  const double gap = std::chrono::duration<double>(v[first_ph].at - v[last_numbered].at).count();
  EXPECT_GT(gap, 0.4);
  EXPECT_LT(gap, 2.0);
  EXPECT_GT(feed.stats().since_frame, 0.4);
}

TEST_F(VirtualCamera, YuvClientsWithoutAConverterReadTheFedPicture) {
  Service svc;
  svc.start();
  Writer writer(frames_, 1, 30, fed_bgr());
  lv::bridge::Bridge feed(frames_, wire::socket_path());
  feed.start();
  ASSERT_TRUE(wait_until([&] { return feed.stats().connected; }, 5s));
  for (host::PixelFormat f :
       {host::PixelFormat::kI420, host::PixelFormat::kNV12, host::PixelFormat::kYUY2}) {
    SCOPED_TRACE(host::format_name(f));
    Consumer c(30, f);
    ASSERT_TRUE(c.wait([](auto& v) { return v.size() >= 30; }, 15s)) << c.count() << " frames";
    c.stop();
    const auto v = c.seen();
    EXPECT_EQ(count_kind(v, Seen::kOther), 0u) << "every frame the placeholder or the fed picture";
    EXPECT_GE(count_kind(v, Seen::kFed), 25u);
    // Away from the squares' edges the levels are off only by the matrix's rounding.
    for (const Seen& s : v) {
      if (s.kind != Seen::kFed) continue;
      EXPECT_LE(s.worst, host::testing::kRoundTripWorst);
      EXPECT_LE(s.over_two, host::testing::kRoundTripOverTwo);
    }
  }
}

TEST_F(VirtualCamera, AllConsumersShareOneFormatUntilTheLastHasLeft) {
  Service svc;
  svc.start();
  Consumer first(30, host::PixelFormat::kI420);
  ASSERT_TRUE(first.wait([](auto& v) { return v.size() >= 5; }, 15s));
  Consumer same(30, host::PixelFormat::kI420);
  EXPECT_TRUE(same.wait([](auto& v) { return v.size() >= 5; }, 15s)) << "a second I420 client";
  Consumer other(30, host::PixelFormat::kNV12);
  const size_t mark = first.count();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(other.count(), 0u) << "an NV12-only client does not link while I420 streams";
  EXPECT_GE(first.count(), mark + 45) << "and the first client is not disturbed";
  EXPECT_EQ(count_kind(first.seen(), Seen::kPlaceholder), first.count());
  other.stop();
  same.stop();
  first.stop();
  Consumer next(30, host::PixelFormat::kYUY2);
  EXPECT_TRUE(next.wait([](auto& v) { return v.size() >= 10; }, 15s))
      << "with everyone gone a YUY2 client settles its own format";
  EXPECT_EQ(count_kind(next.seen(), Seen::kPlaceholder), next.count());
}

// A client that names no format gets the first one offered, BGRA. (Without a
// media class of its own such a client is never linked by WirePlumber: its
// stream cannot tell it is video, so no camera is a target for it.)
TEST_F(VirtualCamera, AClientThatNamesNoFormatGetsBgra) {
  Service svc;
  svc.start();
  auto r = lv::process::run({"timeout", "20", "gst-launch-1.0", "-q", "pipewiresrc",
                             "target-object=lumivarn-camera", "num-buffers=3",
                             "stream-properties=props,media.class=Stream/Input/Video", "!",
                             "fdsink", "fd=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 3 * camera::kFrameBytes);
  const camera::Image ph = camera::make_placeholder();
  EXPECT_EQ(std::memcmp(r.out.data(), ph.bytes.data(), camera::kFrameBytes), 0)
      << "the BGRA placeholder";
}

TEST_F(VirtualCamera, AKilledSinkClientFreesTheSinkForTheNextOne) {
  Service svc;
  svc.start();
  Consumer c;
  Writer writer(frames_);
  auto feeder = [&] {
    lv::process::Options opt;
    opt.argv = {kFeeder, frames_};
    opt.out = lv::process::Stdio::Null;
    return lv::process::spawn(opt);
  };
  auto first = feeder();
  ASSERT_TRUE(c.wait([](auto& v) { return count_kind(v, Seen::kNumbered) >= 10; }, 15s));
  first.kill(SIGKILL);
  first.wait();
  size_t mark = c.count();
  ASSERT_TRUE(c.wait([&](auto& v) { return count_kind(v, Seen::kPlaceholder, mark) >= 3; }, 5s))
      << "the dead client's sink start ended";
  auto second = feeder();
  mark = c.count();
  EXPECT_TRUE(c.wait([&](auto& v) { return count_kind(v, Seen::kNumbered, mark) >= 10; }, 10s))
      << "a new client feeds the camera";
  EXPECT_EQ(count_kind(c.seen(), Seen::kOther), 0u);
}

TEST_F(VirtualCamera, TheFeedReconnectsToARestartedService) {
  Service svc;
  svc.start();
  Writer writer(frames_);
  lv::bridge::Bridge feed(frames_, wire::socket_path());
  feed.start();
  ASSERT_TRUE(wait_until([&] { return feed.stats().connected && feed.stats().fps > 5; }, 5s));
  svc.stop();
  EXPECT_TRUE(wait_until([&] { return !feed.stats().connected; }, 3s)) << "the loss is noticed";
  EXPECT_TRUE(wait_until([&] { return !feed.stats().connected && feed.stats().fps > 5; }, 3s))
      << "frames are still taken while unconnected";
  svc.start();
  Consumer c;
  EXPECT_TRUE(c.wait([](auto& v) { return count_kind(v, Seen::kNumbered) >= 10; }, 15s));
  EXPECT_TRUE(feed.stats().connected);
}

TEST_F(VirtualCamera, SinkSocketRefusesBadPicturesAndKeepsServing) {
  Service svc;
  svc.start();
  auto open = [] {
    auto link = wire::SinkLink::open(wire::socket_path());
    EXPECT_TRUE(link);
    return link;
  };
  auto raw_start = [](wire::SinkLink&, int fd, int memfd, uint32_t stream = 1) {
    wire::Start s;
    s.stream = stream;
    s.width = camera::kWidth;
    s.height = camera::kHeight;
    s.stride = camera::kStride;
    s.bytes = camera::kFrameBytes;
    EXPECT_TRUE(wire::send_message(fd, &s, sizeof s, memfd));
    wire::Started ans;
    ssize_t n = wire::receive_message(fd, &ans, sizeof ans, nullptr, true);
    EXPECT_EQ(wire::message_type(&ans, n), wire::kStarted);
    return ans.status;
  };
  // Raw connections for the malformed cases.
  auto connect_raw = [] {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, wire::socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    wire::Hello h;
    EXPECT_EQ(wire::message_type(&h, wire::receive_message(fd, &h, sizeof h, nullptr, true)),
              wire::kHello);
    EXPECT_STREQ(h.device_uid, camera::kDeviceUid);
    EXPECT_STREQ(h.streams[1], "Tarvin Camera Input");
    return fd;
  };
  {
    int fd = connect_raw();
    // Not sealed: the application could cut it under the service.
    int loose = ::memfd_create("loose", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(loose, camera::kFrameBytes), 0);
    auto dummy = open();
    EXPECT_NE(raw_start(*dummy, fd, loose), 0);
    // Sealed but too small.
    int small = wire::make_picture_memfd(camera::kFrameBytes - 1);
    EXPECT_NE(raw_start(*dummy, fd, small), 0);
    // The source stream is not ours to feed.
    int good = wire::make_picture_memfd(camera::kFrameBytes);
    EXPECT_NE(raw_start(*dummy, fd, good, 0), 0);
    // Garbage is ignored; the connection still answers a proper start.
    const char junk[7] = "junk!!";
    EXPECT_TRUE(wire::send_message(fd, junk, sizeof junk));
    EXPECT_EQ(raw_start(*dummy, fd, good), 0);
    // A picture of the wrong size is refused, and answered.
    wire::Frame f;
    f.seq = 7;
    f.width = 1280;
    f.height = 720;
    f.stride = 1280 * 4;
    ASSERT_TRUE(wire::send_message(fd, &f, sizeof f));
    wire::Done d;
    ssize_t n = wire::receive_message(fd, &d, sizeof d, nullptr, true);
    ASSERT_EQ(wire::message_type(&d, n), wire::kDone);
    EXPECT_EQ(d.seq, 7u);
    EXPECT_NE(d.status, 0);
    for (int m : {loose, small, good}) ::close(m);
    ::close(fd);
  }
  // A proper client still gets its pictures through.
  auto link = open();
  ASSERT_TRUE(link->start(1));
  std::memset(link->pixels(), 5, camera::kFrameBytes);
  ASSERT_TRUE(link->submit(1, 0, camera::kFrame30));
  EXPECT_TRUE(wait_until([&] { return link->poll() && !link->busy(); }, 3s));
  EXPECT_EQ(link->done(), 1u);
  EXPECT_EQ(link->refused(), 0u);
}

// Processor time (user + system) of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// A connection that never sends a Start; -1 when the connect did not go through.
int idle_connection() {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, wire::socket_path().c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service has closed the connection (after its hello, if any).
bool closed_by_service(int fd) {
  for (;;) {
    wire::Hello h;
    const ssize_t n = ::recv(fd, &h, sizeof h, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) return false;
  }
}

// Idle connections cost the service no processor time, hold at most 8
// places, go after 5 s, and never keep a real client out, also at a small
// descriptor limit; a newer supplier replaces the older one.
TEST_F(VirtualCamera, IdleConnectionsAreBoundedAndTheSinkStaysReachable) {
  for (bool small : {false, true}) {
    Service svc;
    svc.start();
    const pid_t pid = svc.child.pid();
    if (small) {
      // Room for three more descriptors than the running service holds.
      const auto held = std::distance(
          fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"), fs::directory_iterator{});
      const std::string limit = std::to_string(held + 3);
      ASSERT_EQ(lv::process::run(
                    {"prlimit", "--pid", std::to_string(pid), "--nofile=" + limit + ":" + limit})
                    .status,
                0);
    }
    const std::string limit_kind = small ? "small descriptor limit" : "usual descriptor limit";
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
      const int fd = idle_connection();
      if (fd >= 0) idle.push_back(fd);
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(500ms);
    const double cpu0 = cpu_seconds(pid);
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(cpu_seconds(pid) - cpu0, 0.5) << limit_kind;
    size_t open = 0;
    for (int fd : idle) open += !closed_by_service(fd);
    EXPECT_LE(open, size_t{8}) << limit_kind;
    std::this_thread::sleep_for(4s);
    open = 0;
    for (int fd : idle) open += !closed_by_service(fd);
    EXPECT_EQ(open, 0u) << "idle connections outlive their 5 s, " << limit_kind;
    for (int fd : idle) ::close(fd);

    // Clients still get through, and the newest started one supplies alone.
    auto first = wire::SinkLink::open(wire::socket_path(), 1000);
    ASSERT_TRUE(first) << limit_kind;
    ASSERT_TRUE(first->start(1, 1000));
    auto second = wire::SinkLink::open(wire::socket_path(), 1000);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->start(1, 1000));
    EXPECT_TRUE(wait_until([&] { return !first->poll(); }, 3s)) << "the older supplier stays";
    std::memset(second->pixels(), 5, camera::kFrameBytes);
    ASSERT_TRUE(second->submit(1, 0, camera::kFrame30));
    EXPECT_TRUE(wait_until([&] { return second->poll() && !second->busy(); }, 3s));
    EXPECT_EQ(second->done(), 1u);
    EXPECT_TRUE(svc.child.running()) << limit_kind;
  }
}

TEST_F(VirtualCamera, SelfTestWithoutServiceIdleAndFed) {
  const std::string png = (dir_ / "camera_selftest.png").string();
  EXPECT_EQ(lv::bridge::CameraSelfTest().open(png, 1).value_or("(opened)"),
            "selftest: Tarvin Camera is not in the camera list ([])");

  Service svc;
  svc.start();
  {
    // Through the C interface: "running" at once, the line 5 s later.
    lv_selftest_start(png.c_str());
    char* r = lv_selftest_result();
    EXPECT_STREQ(r, "running");
    lv_free(r);
    std::string line;
    ASSERT_TRUE(wait_until(
        [&] {
          char* t = lv_selftest_result();
          line = t;
          lv_free(t);
          return line != "running";
        },
        15s));
    int frames = -1, changed = -1, pairs = -1, placeholder = -1;
    char size[32] = {};
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "selftest: %d frames in 5 s (%*f fps) %31s changed %d/%d, placeholder %d",
                          &frames, size, &changed, &pairs, &placeholder),
              5)
        << line;
    EXPECT_GT(frames, 100) << line;
    EXPECT_STREQ(size, "1920x1080,");
    EXPECT_EQ(placeholder, frames) << line;
    EXPECT_EQ(changed, 0) << line;
    EXPECT_EQ(pairs, frames - 1);
    EXPECT_NE(line.find(", last frame camera_selftest.png"), std::string::npos) << line;
    cv::Mat img = cv::imread(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(img.type(), CV_8UC4);
    EXPECT_EQ(img.at<cv::Vec4b>(540, 100), cv::Vec4b(61, 255, 200, 255));
    EXPECT_EQ(img.at<cv::Vec4b>(100, 100), cv::Vec4b(28, 28, 28, 255));
  }
  {
    Writer writer(frames_);
    lv::bridge::Bridge feed(frames_, wire::socket_path());
    feed.start();
    // Fed steadily before the test opens the camera.
    ASSERT_TRUE(wait_until([&] { return feed.stats().connected && feed.stats().fps > 10; }, 10s));
    auto t = std::make_shared<lv::bridge::CameraSelfTest>();
    ASSERT_EQ(t->open(png, 1.5), std::nullopt);
    std::this_thread::sleep_for(1500ms);
    const std::string line = t->finish();
    int frames = -1, changed = -1, placeholder = -1;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "selftest: %d frames in 2 s (%*f fps) %*s changed %d/%*d, placeholder %d",
                          &frames, &changed, &placeholder),
              3)
        << line;
    EXPECT_GT(frames, 10) << line;
    EXPECT_EQ(changed, frames - 1) << line;
    EXPECT_EQ(placeholder, 0) << line;
  }
}

namespace {

// The pid of the process serving the camera socket.
pid_t service_pid() {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, wire::socket_path().c_str());
  ucred cred{};
  socklen_t len = sizeof cred;
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  int ppid = -1;
  std::sscanf(all.c_str() + all.rfind(')') + 1, " %*c %d", &ppid);
  return ppid;
}

bool service_answers() {
  return wire::SinkLink::open(wire::socket_path()) != nullptr;
}

}  // namespace

TEST_F(VirtualCamera, InstallerRunsTheServiceDetachedAndKeepsItRunning) {
  using namespace lv::bridge;
  LinuxExtensionManager::Options o;
  o.service_path = kService;
  o.record_path = (dir_ / "data" / "camera-service.json").string();
  o.socket_path = wire::socket_path();
  o.unit_folder = (dir_ / "units").string();
  o.try_systemd = false;
  const auto version = program_version(kService);
  ASSERT_TRUE(version);
  o.version = *version;
  LinuxExtensionManager manager(o);
  Installer inst(manager, "com.lumivarn.live.camera", [] { return program_version(kService); });

  inst.check();
  manager.drain();
  EXPECT_EQ(inst.state().state, "not_installed");
  ASSERT_FALSE(service_answers());

  inst.activate();
  manager.drain();
  EXPECT_EQ(inst.state().state, "enabled") << inst.state().message;
  ASSERT_TRUE(service_answers());
  pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(parent_of(pid), ::getpid()) << "detached: not our child";
  EXPECT_EQ(lv::pyjson::loads(lv::fileio::read_file(o.record_path)).at("version").as_string(),
            *version);

  // The next start finds it at the same version: nothing to do.
  inst.check();
  manager.drain();
  EXPECT_EQ(inst.state().state, "enabled");
  EXPECT_FALSE(inst.updating());
  EXPECT_EQ(service_pid(), pid);

  // A service that died is started again by the next check.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([] { return !service_answers(); }, 5s));
  inst.check();
  manager.drain();
  EXPECT_EQ(inst.state().state, "enabled");
  EXPECT_TRUE(service_answers());
  pid = service_pid();
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(
      wait_until([] { return pw_dump().find("\"Tarvin Camera\"") == std::string::npos; }, 10s));
}

namespace {

// Hands pictures first..last (numbered as the feed's writer draws them) to the
// sink at `fps`, each once the service has answered the one before.
void feed_numbered(wire::SinkLink& link, int first, int last, double fps) {
  auto next = Clock::now();
  for (int n = first; n <= last; ++n) {
    ASSERT_TRUE(wait_until([&] { return link.poll() && !link.busy(); }, 2s)) << "picture " << n;
    for (int y = 0; y < camera::kHeight; ++y) {
      const cv::Vec3b px = numbered_pixel(n, y);
      uint8_t* row = link.pixels() + size_t(y) * camera::kStride;
      for (int x = 0; x < camera::kWidth; ++x)
        row[4 * x] = px[0], row[4 * x + 1] = px[1], row[4 * x + 2] = px[2], row[4 * x + 3] = 255;
    }
    ASSERT_TRUE(link.submit(uint64_t(n), 0, camera::kFrame30));
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
    std::this_thread::sleep_until(next);
  }
}

std::string missing_numbers(const std::vector<Seen>& v, int first, int last) {
  std::vector<bool> got(size_t(last - first + 1), false);
  for (const Seen& s : v)
    if (s.kind == Seen::kNumbered && s.n >= first && s.n <= last) got[size_t(s.n - first)] = true;
  std::string out;
  for (int n = first; n <= last; ++n)
    if (!got[size_t(n - first)]) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

}  // namespace

// Each consumer holds a buffer when it is killed; the ones that come after it
// still get every picture fed at a steady rate, as the first one did, also
// once more consumers have died than the node has buffers.
TEST_F(VirtualCamera, ConsumersThatComeAfterOthersLeftGetEveryPicture) {
  Service svc;
  svc.start();
  auto link = wire::SinkLink::open(wire::socket_path(), 1000);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->start(1, 1000));
  constexpr int kPerConsumer = 15, kConsumers = 9;
  for (int round = 0; round < kConsumers; ++round) {
    SCOPED_TRACE("consumer " + std::to_string(round + 1));
    Consumer c;
    ASSERT_TRUE(c.wait([](auto& v) { return !v.empty(); }, 15s));
    const int first = round * kPerConsumer + 1, last = first + kPerConsumer - 1;
    feed_numbered(*link, first, last, 30);
    c.wait([&](auto& v) { return count_kind(v, Seen::kNumbered) > 0 && v.back().n == last; }, 2s);
    c.stop();
    const auto v = c.seen();
    EXPECT_EQ(missing_numbers(v, first, last), "");
    EXPECT_EQ(count_kind(v, Seen::kOther), 0u);
    // Its link is gone before the next consumer comes.
    std::this_thread::sleep_for(500ms);
  }
}

// A consumer killed while another streams leaves the buffer it held marked
// busy; the one still streaming gets every picture all the same.
TEST_F(VirtualCamera, AConsumerThatDiesBesideAnotherCostsItNoPicture) {
  Service svc;
  svc.start();
  auto link = wire::SinkLink::open(wire::socket_path(), 1000);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->start(1, 1000));
  Consumer stays;
  ASSERT_TRUE(stays.wait([](auto& v) { return !v.empty(); }, 15s));
  {
    Consumer dies;
    ASSERT_TRUE(dies.wait([](auto& v) { return v.size() >= 5; }, 15s));
  }
  // Its link is gone before the pictures come: the graph's change when a
  // link goes may cost a picture, the buffer left marked must not.
  std::this_thread::sleep_for(500ms);
  constexpr int kLast = 60;
  feed_numbered(*link, 1, kLast, 30);
  stays.wait([&](auto& v) { return count_kind(v, Seen::kNumbered) > 0 && v.back().n == kLast; },
             2s);
  EXPECT_EQ(missing_numbers(stays.seen(), 1, kLast), "");
}
