/*
 * Drives LiveWebServer over raw sockets through the Conn, get and fetch helpers, each test on a
 * server bound to a free port. The tests pin the exact reply bytes of each route, the head rules
 * and refusals for malformed, foreign or tokenless requests, the bounds on connections, viewers,
 * head time and dumps, the long-poll sequence rules, the MJPEG part layout with viewer counts, and
 * the rounding in small_size. Pictures come from a Feeder thread or from direct put calls. Since
 * nothing is encoded while nobody watches or polls, tests start a poll or stream first and keep
 * putting until small_seq moves, through eventually.
 */
#include "engine/proto/feedhost/web_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <thread>

#include "engine/proto/feedhost/blackbox.hpp"
#include "engine/proto/feedhost/test_client.hpp"
#include "engine/proto/feedhost/test_context.hpp"
#include "engine/proto/feedhost/test_files.hpp"
#include "support/fileio.hpp"

namespace lv::feedhost {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::get;
using testing::status_of;
using testing::without_server_date;
using Clock = std::chrono::steady_clock;

// Replies are compared after without_server_date, which takes out the Server and Date lines seen
// at the top of every real reply.
const std::string kText = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
const std::string kHtml = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// Elapsed seconds as a double, used to check that a long poll really waited about its one second.
double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// OpenCV stores BGR, so shade sets the first channel and the other two stay 80 and 200.
cv::Mat picture(int w, int h, int shade) {
  return cv::Mat(h, w, CV_8UC3, cv::Scalar(shade, 80, 200));
}

// Puts a new pair every 20 ms until stopped.
class Feeder {
 public:
  Feeder(LiveWebServer& s, int w = 1920, int h = 1080) {
    // The server is held by reference, so it must outlive the Feeder; every test declares the
    // Feeder after its server, and the destructor joins first.
    thread_ = std::thread([this, &s, w, h] {
      for (int i = 0; !stop_; ++i) {
        // i % 256 keeps the shade in range while making each frame differ from the last.
        cv::Mat f = picture(w, h, i % 256);
        s.put(f, f);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Stopping and joining here ends all put calls before the server can go away.
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct Reply {
  std::string head, body;
};
// With no blank line, the whole text counts as head and the body is empty, as for a connection
// closed mid-head.
Reply split(const std::string& r) {
  size_t at = r.find("\r\n\r\n");
  if (at == std::string::npos) return {r, ""};
  return {r.substr(0, at + 4), r.substr(at + 4)};
}

class ServerTest : public ::testing::Test {
 protected:
  // No token, so every route is open to local requests; no command table exists until a test calls
  // attach or set_control.
  ServerTest() : server(0, std::nullopt) {}
  LiveWebServer server;
  TestEngineContext ctx;
  int port() const { return server.port(); }
};

TEST_F(ServerTest, EveryRouteAnswersWithItsExactBytes) {
  server.attach(ctx);
  const std::string status = R"({"starting": true})";
  struct Case {
    std::string path, reply;
  };
  // Routes match by prefix in table order and case-sensitively: "/logo_onward" runs logo_on,
  // "/dumpster" dumps, "/obs.html" gets the viewer page, and "/Status" or any unmatched path falls
  // to the main page.
  const std::vector<Case> cases = {
      {"/logo_on", kText + "logo on"},
      {"/logo_off?x=1", kText + "logo off"},
      {"/logo?path=%2Ftmp%2Fa.png", kText + "new placement"},
      {"/logo_onward", kText + "logo on"},  // prefix match, first key in table order
      {"/hide_on", kText + "hidden"},
      {"/wall_at?x=0.5&y=0.5", kText + "wall placed"},
      {"/tint?v=white", kText + "tinted"},
      {"/status", kText + status},
      {"/status?anything", kText + status},
      {"/dump", kText + "nothing recorded yet"},
      {"/dumpster", kText + "nothing recorded yet"},
      {"/", kHtml + std::string(LiveWebServer::PAGE)},
      {"/nothing/here?q=1", kHtml + std::string(LiveWebServer::PAGE)},
      {"/obs", kHtml + std::string(LiveWebServer::OBS_PAGE)},
      {"/obs.html", kHtml + std::string(LiveWebServer::OBS_PAGE)},
      {"/Status", kHtml + std::string(LiveWebServer::PAGE)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(without_server_date(get(port(), c.path)), c.reply) << c.path;

  // Handlers get the whole path, query included.
  auto calls = ctx.calls();
  // The third recorded call is logo, after logo_on and logo_off, and it got the query unparsed.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2], (std::pair<std::string, std::string>("logo", "/logo?path=%2Ftmp%2Fa.png")));
  // These byte counts pin both pages, so any edit to a page must update them.
  EXPECT_EQ(LiveWebServer::PAGE.size(), 209u);
  EXPECT_EQ(LiveWebServer::OBS_PAGE.size(), 235u);
}

TEST_F(ServerTest, BeforeTheTableIsAttachedCommandsFallThroughToThePage) {
  // With no table set, command paths reach the page fallback; set_control alone, without a
  // blackbox, is enough to route them.
  EXPECT_EQ(without_server_date(get(port(), "/logo_on")), kHtml + std::string(LiveWebServer::PAGE));
  server.set_control(ctx.control_table());
  EXPECT_EQ(without_server_date(get(port(), "/logo_on")), kText + "logo on");
}

TEST_F(ServerTest, HeadLinesAndMalformedRequests) {
  server.attach(ctx);
  // Server and Date lines, the date in the HTTP form.
  std::string r = get(port(), "/status");
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\nServer: feedhost\r\nDate: ")) << r;
  // An HTTP date is always 29 characters, and its last four, from offset 25, are " GMT".
  std::string date = r.substr(r.find("Date: ") + 6, 29);
  EXPECT_EQ(date.substr(25), " GMT") << date;

  // A request that arrives in pieces.
  {
    // One byte per send, with a pause after each line, makes the server build the head across many
    // reads.
    Conn c(port());
    std::string req = testing::get_request(port(), "/hide_off");
    for (char ch : req) {
      c.send(std::string(1, ch));
      if (ch == '\n') std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(without_server_date(c.read_all()), kText + "shown");
  }
  struct Case {
    std::string request;
    int status;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // POST and HEAD get 501 and run nothing; a missing or foreign protocol gets 400; other versions,
  // even one too long for any integer, get 505; a line without a colon gets 400 before any Host
  // check; bare LF line ends are accepted; a 70000-byte path gets 414.
  const std::vector<Case> cases = {
      {"POST /logo_on HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 501},
      {"HEAD / HTTP/1.0\r\n" + host + "\r\n", 501},
      {"GET /\r\n" + host + "\r\n", 400},
      {"GET / FTP/1.0\r\n" + host + "\r\n", 400},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"GET / HTTP/9999999999.0\r\n" + host + "\r\n", 505},
      {"GET / HTTP/1.0\r\nno colon here\r\n\r\n", 400},
      {"GET / HTTP/1.0\n" + std::string("Host: 127.0.0.1:") + std::to_string(port()) + "\n\n", 200},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n", 414},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_of(testing::fetch(port(), c.request)), c.status) << c.request.substr(0, 40);
  // The logo_on command was not run by the refused POST.
  for (auto& call : ctx.calls()) EXPECT_NE(call.first, "logo_on");
}

TEST_F(ServerTest, AFailingHandlerClosesWithoutReplyAndTheServerGoesOn) {
  // A throwing handler ends its connection with no bytes, the next request is served, and a
  // non-ASCII query reaches the handler as sent.
  server.set_control(
      {{"boom",
        [](const std::string&) -> std::string { throw std::runtime_error("handler failed"); }},
       {"ok", [](const std::string& p) { return "got " + p; }}});
  EXPECT_EQ(get(port(), "/boom"), "");
  EXPECT_EQ(without_server_date(get(port(), "/ok?x=é")), kText + "got /ok?x=é");
}

TEST_F(ServerTest, PortAlreadyTakenFailsTheConstructor) {
  // The fixture already holds this port, so a second bind fails inside the constructor.
  EXPECT_THROW(LiveWebServer(port(), std::nullopt), std::system_error);
}

TEST_F(ServerTest, LongPollBeforeAnyPictureAnswers204AfterOneSecond) {
  auto t0 = Clock::now();
  // With no picture ever encoded, the poll waits its full second and answers 204 with no other
  // head lines after date removal.
  EXPECT_EQ(without_server_date(get(port(), "/frame_small?after=0")),
            "HTTP/1.0 204 No Content\r\n\r\n");
  EXPECT_GE(since(t0), 0.95);
  t0 = Clock::now();
  // Without after, the poll still waits the full second while nothing is stored.
  EXPECT_EQ(status_of(get(port(), "/frame_small")), 204);
  EXPECT_GE(since(t0), 0.95);
}

// The small picture carries the status bar drawn at its own scale; no
// full-size view is needed for it.
TEST_F(ServerTest, SmallPictureGetsTheStatusBarWithoutAView) {
  cv::Mat clean(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
  std::string reply;
  // Up to three attempts, because on a loaded machine the poll can time out with 204 before the
  // encoder delivers.
  for (int attempt = 0; attempt < 3 && status_of(reply) != 200; ++attempt) {
    const uint64_t before = server.small_seq();
    // The poll starts first so the encoder has someone waiting; a put made before it registers is
    // dropped, so eventually repeats put until small_seq moves.
    std::thread poll([&] { reply = get(port(), "/frame_small?after=" + std::to_string(before)); });
    ASSERT_TRUE(eventually([&] {
      // An empty view shows the small picture needs only the clean frame and the bar text.
      server.put(cv::Mat(), clean, "camera 30 fps | shown 30 fps");
      return server.small_seq() > before;
    }));
    poll.join();
  }
  ASSERT_EQ(status_of(reply), 200);
  const Reply r = split(reply);
  const cv::Mat small =
      cv::imdecode(std::vector<unsigned char>(r.body.begin(), r.body.end()), cv::IMREAD_COLOR);
  // 960 * 720 / 1280 = 540, the same shape as the 1280x720 input.
  ASSERT_EQ(small.size(), cv::Size(960, 540));
  // The bar (rows 0..44 of the full frame) is rows 0..33 here, dark with light
  // text; below it, the picture.
  const double bar = cv::mean(small(cv::Rect(0, 0, 960, 33)))[0];
  EXPECT_LT(bar, 60);
  EXPECT_GT(cv::norm(small(cv::Rect(0, 0, 960, 33)), cv::NORM_INF), 150.0) << "the text";
  // Rows 33 to 35 are left unchecked; from row 36 on, the picture is the clean gray 200 within
  // JPEG error.
  EXPECT_NEAR(cv::mean(small(cv::Rect(0, 36, 960, 500)))[0], 200, 3);
  cv::Mat full = clean.clone();
  draw_status_bar(full, "x");
  // At scale 1 the bar is solid black over columns 200 to 1199, and the text "x" lies outside that
  // span.
  EXPECT_EQ(cv::mean(full(cv::Rect(200, 0, 1000, 45)))[0], 0.0);  // the full-size bar: rows 0..44
  EXPECT_EQ(full.at<cv::Vec3b>(45, 0), cv::Vec3b(200, 200, 200));
}

TEST_F(ServerTest, LongPollCarriesNewerPicturesAndKeepsTheCounterWhenNothingCame) {
  // A poll that waits for the first picture; the picture comes while it waits. On a loaded
  // machine the encoder can miss the poll's one second: that poll then answers 204 and a
  // fresh poll waits for the next picture.
  std::string first;
  // base keeps small_seq from before the successful attempt, so the expected X-Seq can be worked
  // out below.
  uint64_t base = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t before = base = server.small_seq();
    std::thread poll([&] { first = get(port(), "/frame_small?after=" + std::to_string(before)); });
    ASSERT_TRUE(eventually([&] {
      server.put(picture(1280, 720, 1), picture(1280, 720, 1));
      return server.small_seq() > before;
    }));
    poll.join();
    // The 200 ms wait lets an encode of a pair still queued finish, which is why X-Seq may be base
    // + 1 or base + 2.
    std::this_thread::sleep_for(200ms);  // the encoder finishes a pair still pending
    if (status_of(first) != 204) break;
  }
  Reply r = split(without_server_date(first));
  ASSERT_EQ(status_of(first), 200) << split(first).head;
  const std::string seq_line = r.head.substr(r.head.find("X-Seq: "));
  // The head lines come in this exact order; with no Origin sent, there is no
  // Access-Control-Allow-Origin line.
  EXPECT_EQ(r.head, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\n" + seq_line);
  const std::string tail =
      "\r\nAccess-Control-Expose-Headers: X-Seq\r\nCache-Control: no-store\r\n\r\n";
  const std::string one = std::to_string(base + 1), two = std::to_string(base + 2);
  EXPECT_TRUE(seq_line == "X-Seq: " + one + tail || seq_line == "X-Seq: " + two + tail) << seq_line;
  // The current sequence, read after the settling wait, is used for the next polls.
  const uint64_t seq = server.small_seq();
  cv::Mat small =
      cv::imdecode(std::vector<unsigned char>(r.body.begin(), r.body.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(small.size(), cv::Size(960, 540));

  // Nothing new within the second: the stored picture again, same X-Seq.
  auto t0 = Clock::now();
  // after equal to the current sequence with no new put: the full second passes, then the stored
  // picture goes out again under the same X-Seq.
  std::string same = get(port(), "/frame_small?after=" + std::to_string(seq) + "&t=5");
  EXPECT_GE(since(t0), 0.95);
  EXPECT_NE(same.find("\r\nX-Seq: " + std::to_string(seq) + "\r\n"), std::string::npos)
      << split(same).head;

  // A picture that comes during the wait is sent as soon as it is encoded, one higher.
  std::string next;
  // The poll starts, and 100 ms later one put arrives; that picture is sent as soon as it is
  // encoded, with the sequence one higher.
  std::thread poll2([&] { next = get(port(), "/frame_small?after=" + std::to_string(seq)); });
  std::this_thread::sleep_for(100ms);
  server.put(picture(1280, 720, 99), picture(1280, 720, 99));
  poll2.join();
  EXPECT_NE(next.find("\r\nX-Seq: " + std::to_string(seq + 1) + "\r\n"), std::string::npos)
      << split(next).head;

  // Empty after counts as 0, no after answers at once; a client from before a restart
  // (after far beyond) gets the stored picture after the full second.
  const std::string now = "\r\nX-Seq: " + std::to_string(server.small_seq()) + "\r\n";
  // An empty after counts as 0, so the stored picture is already newer and goes out at once, as it
  // does with no after at all.
  EXPECT_NE(get(port(), "/frame_small?after=").find(now), std::string::npos);
  EXPECT_NE(get(port(), "/frame_small").find(now), std::string::npos);
  t0 = Clock::now();
  // Digits beyond 64 bits are still taken as a number, one no stored sequence exceeds, so the
  // reply waits the full second and then carries the stored picture.
  EXPECT_NE(get(port(), "/frame_small?after=123456789012345678901234567890").find(now),
            std::string::npos);
  EXPECT_GE(since(t0), 0.95);
  // Not a number: no reply at all.
  EXPECT_EQ(get(port(), "/frame_small?after=12x"), "");
}

TEST_F(ServerTest, NothingIsEncodedWhileNobodyWatchesOrPolls) {
  // Five puts with no viewer or poll leave small_seq at 0, so nothing was encoded.
  for (int i = 0; i < 5; ++i) server.put(picture(640, 360, i), picture(640, 360, i));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.small_seq(), 0u);
}

// Reads the stream head, then `parts` parts; returns the decoded pictures.
std::vector<cv::Mat> read_parts(Conn& c, int parts) {
  // The stream head must match exactly; each part then holds the boundary, type and length lines,
  // a blank line, n JPEG bytes and a closing CRLF.
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_EQ(without_server_date(head),
            "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n"
            "Cache-Control: no-cache\r\n\r\n");
  std::vector<cv::Mat> out;
  for (int i = 0; i < parts; ++i) {
    std::string ph = c.read_until("\r\n\r\n");
    const std::string prefix = "--f\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    // On the first malformed part head, reading stops, so the caller sees fewer pictures than it
    // asked for.
    if (!ph.starts_with(prefix)) {
      ADD_FAILURE() << "bad part head: " << ph.substr(0, 80);
      break;
    }
    // stoul reads the digits and stops at the CRLF that follows them.
    size_t n = std::stoul(ph.substr(prefix.size()));
    std::string jpeg = c.read_exact(n);
    EXPECT_EQ(c.read_exact(2), "\r\n");
    out.push_back(
        cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR));
  }
  return out;
}

TEST_F(ServerTest, StreamsSendPartsOfTheirKindAndTheCountGoesBackWhenTheViewerLeaves) {
  struct Case {
    std::string path;
    LiveWebServer::Kind kind;
    cv::Size size;
  };
  // From a 1024x600 input, VIEW comes out 1280x720, CLEAN keeps 1024x600, and SMALL gets 960 x 562
  // (960 * 600 / 1024 = 562.5, rounded half to even); "/streamer" matches "/stream" by prefix.
  const std::vector<Case> cases = {{"/stream", LiveWebServer::VIEW, {1280, 720}},
                                   {"/stream_obs", LiveWebServer::CLEAN, {1024, 600}},
                                   {"/stream_small", LiveWebServer::SMALL, {960, 562}},
                                   {"/streamer", LiveWebServer::VIEW, {1280, 720}}};
  Feeder feed(server, 1024, 600);
  for (const Case& c : cases) {
    Conn conn(port());
    conn.send(testing::get_request(port(), c.path));
    std::vector<cv::Mat> parts = read_parts(conn, 3);
    ASSERT_EQ(parts.size(), 3u) << c.path;
    for (auto& m : parts) EXPECT_EQ(m.size(), c.size) << c.path;
    // While its connection is open, the viewer counts once for its kind.
    EXPECT_EQ(server.viewers(c.kind), 1) << c.path;
    conn.close();
    // After close, the count returns to 0 only once the server notices, hence eventually.
    EXPECT_TRUE(eventually([&] { return server.viewers(c.kind) == 0; })) << c.path;
  }
}

TEST_F(ServerTest, TheEncoderReportsABadPictureAndGoesOn) {
  Conn conn(port());
  conn.send(testing::get_request(port(), "/stream"));
  // Waiting until the viewer is counted makes sure the empty pair is actually handed to the
  // encoder and not dropped.
  ASSERT_TRUE(eventually([&] { return server.viewers(LiveWebServer::VIEW) == 1; }));
  server.put(cv::Mat(), cv::Mat());  // resizing an empty picture throws
  std::this_thread::sleep_for(50ms);
  Feeder feed(server, 320, 240);
  // The stream stays open after the failed encode and carries parts of the later pictures.
  EXPECT_EQ(read_parts(conn, 2).size(), 2u);
}

TEST_F(ServerTest, TwoViewersCountTwoAndAStoredPictureGoesOutAtOnce) {
  {
    Feeder feed(server, 640, 360);
    // Two viewers of one kind both get parts and count as two.
    Conn a(port()), b(port());
    a.send(testing::get_request(port(), "/stream"));
    b.send(testing::get_request(port(), "/stream"));
    EXPECT_EQ(read_parts(a, 2).size(), 2u);
    EXPECT_EQ(read_parts(b, 2).size(), 2u);
    EXPECT_EQ(server.viewers(LiveWebServer::VIEW), 2);
  }
  // Leaving the block stops the Feeder and closes both connections, so the count drains to 0.
  EXPECT_TRUE(eventually([&] { return server.viewers(LiveWebServer::VIEW) == 0; }));
  // No more frames: a new viewer still gets the stored picture at once.
  Conn c(port());
  c.send(testing::get_request(port(), "/stream"));
  // No Feeder runs now, yet the new viewer's first part comes from the picture already stored.
  EXPECT_EQ(read_parts(c, 1).size(), 1u);
}

TEST_F(ServerTest, DumpWritesTheBlackboxAndAnswersTheFolder) {
  testing::TempDir dir;
  auto box = std::make_shared<BlackBox>(30, dir.path().string());
  TestEngineContext with_box(box);
  server.attach(with_box);
  // With an empty blackbox, the dump route answers this text and writes no folder.
  EXPECT_EQ(without_server_date(get(port(), "/dump")), kText + "nothing recorded yet");
  box->add(1.0, picture(64, 48, 1), pyjson::Value::object({{"step", 1}}));
  box->add(1.5, picture(64, 48, 2), pyjson::Value::object({{"step", 2}}));
  // size is polled because the added entries reach the box's count only after some delay.
  ASSERT_TRUE(eventually([&] { return box->size() == 2; }));
  std::string r = without_server_date(get(port(), "/dump"));
  ASSERT_TRUE(r.starts_with(kText)) << r;
  std::string folder = r.substr(kText.size());
  // The answer is the new folder, named dump_ plus a suffix inside the box's directory, and it
  // holds states.json.
  EXPECT_TRUE(folder.starts_with((dir / "dump_").string())) << folder;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "states.json"));
}

TEST(ServerSecurity, OnlyLocalRequestsOfThisServerAreAnswered) {
  LiveWebServer server(0, std::nullopt);
  TestEngineContext ctx;
  server.attach(ctx);
  const int port = server.port();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;  // empty: no Host line
    std::vector<std::string> extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, {}, 200},
      {"localhost:" + p, {}, 200},
      {"LOCALHOST:" + p, {}, 200},
      {"", {}, 403},
      {"evil.example:" + p, {}, 403},
      {"127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1), {}, 403},
      {"127.0.0.1", {}, 200},  // what the core sends
      {"localhost", {}, 200},
      {"evil.example", {}, 403},
      {"127.0.0.1:", {}, 403},
      {"127.0.0.1:" + p, {"Host: 127.0.0.1:" + p}, 403},  // two Host lines
      {"127.0.0.1:" + p, {"Origin: http://evil.example"}, 403},
      {"127.0.0.1:" + p, {"Origin: null"}, 403},
      {"127.0.0.1:" + p, {"Origin: http://localhost:" + p}, 200},
      {"127.0.0.1:" + p, {"Origin: http://127.0.0.1:" + p}, 200},
      {"127.0.0.1:" + p, {"Sec-Fetch-Site: cross-site"}, 403},
      {"127.0.0.1:" + p, {"Sec-Fetch-Site: same-site"}, 403},
      {"127.0.0.1:" + p, {"Sec-Fetch-Site: same-origin"}, 200},
      {"127.0.0.1:" + p, {"Sec-Fetch-Site: none"}, 200},
      {"127.0.0.1:" + p, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}, 403},
  };
  for (const Case& c : cases) {
    // The same verdict holds for a control route, the page and a stream.
    for (const std::string path : {"/status", "/", "/stream_small"}) {
      std::string req = "GET " + path + " HTTP/1.1\r\n";
      if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
      for (auto& h : c.extra) req += h + "\r\n";
      req += "\r\n";
      Conn conn(port);
      conn.send(req);
      // Streams never end: read the status line only.
      std::string head = conn.read_until("\r\n\r\n");
      EXPECT_EQ(status_of(head), c.status)
          << path << " host=" << c.host << " " << (c.extra.empty() ? "" : c.extra[0]);
    }
  }
  // An allowed page origin may read the small picture; there is no wildcard.
  Feeder feed(server, 320, 240);
  // An allowed Origin is echoed in Access-Control-Allow-Origin; with no Origin, that header is
  // absent.
  std::string r = get(port, "/frame_small", {"Origin: http://localhost:" + p});
  EXPECT_NE(r.find("\r\nAccess-Control-Allow-Origin: http://localhost:" + p + "\r\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(get(port, "/frame_small").find("Access-Control-Allow-Origin"), std::string::npos);
}

// Streams need no token, but another user of this machine gets none of them.
TEST(ServerSecurity, StreamsRefuseConnectionsOfAnotherUser) {
  // Changing user in the child needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  LiveWebServer server(0, std::nullopt);
  const int port = server.port();
  for (const char* path : {"/stream", "/stream_obs", "/stream_small"}) {
    const std::string request = testing::get_request(port, path);
    // The child sends what it receives back through this pipe, since it must not run gtest
    // assertions.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls from here: the parent has threads.
      ::close(out[0]);
      // The group is dropped before the user, because once the user is no longer root setgid would
      // fail; each failure step exits with its own nonzero code.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
      const timeval wait{2, 0};  // a stream let through sends no part here: stop waiting
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        ::_exit(5);
      char buf[4096];
      ssize_t n;
      size_t total = 0;
      // The 64 KiB cap and the 2 s receive timeout end the read even if a stream was wrongly let
      // through.
      while (total < 65536 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        if (::write(out[1], buf, size_t(n)) != n) ::_exit(6);
        total += size_t(n);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent closed its write end above, so this read sees end of file once the child exits.
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    ::close(out[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    // A waitpid status of 0 means the child exited normally with code 0, so every step in it
    // succeeded.
    EXPECT_EQ(status, 0) << path;
    EXPECT_EQ(status_of(reply), 403) << path << ": " << reply.substr(0, 200);
    EXPECT_EQ(split(reply).body, "") << path;
  }
  // Refused connections were never counted as viewers of any kind.
  EXPECT_EQ(server.viewers(LiveWebServer::VIEW) + server.viewers(LiveWebServer::CLEAN) +
                server.viewers(LiveWebServer::SMALL),
            0);
  // This user's own viewer is let in.
  Conn own(port);
  // The same request from this process's own user is admitted.
  own.send(testing::get_request(port, "/stream_obs"));
  EXPECT_EQ(status_of(own.read_until("\r\n\r\n")), 200);
}

TEST(ServerSecurity, WithATokenCommandsDumpAndPollsNeedIt) {
  LiveWebServer server(0, std::string("s3cr3t"));
  TestEngineContext ctx;
  server.attach(ctx);
  const int port = server.port();
  const std::string ok = "X-Lumivarn-Token: s3cr3t";
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    int status;
  };
  // Only the exact token passes: a missing, wrong or prefix-only value gets 403 on commands, dump
  // and polls, while the pages stay open.
  const std::vector<Case> cases = {
      {"/status", {}, 403},
      {"/status", {"X-Lumivarn-Token: wrong!"}, 403},
      {"/status", {"X-Lumivarn-Token: s3cr3"}, 403},
      {"/status", {ok}, 200},
      {"/logo_on", {}, 403},
      {"/dump", {}, 403},
      {"/dump", {ok}, 200},
      {"/frame_small?after=0", {}, 403},
      {"/", {}, 200},
      {"/obs", {}, 200},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(get(port, c.path, c.extra)), c.status) << c.path;
  // Every recorded handler call is status, so the refused /logo_on ran nothing.
  for (auto& call : ctx.calls()) EXPECT_EQ(call.first, "status");
  // The streams stay open to local viewers.
  Conn conn(port);
  conn.send(testing::get_request(port, "/stream"));
  EXPECT_EQ(status_of(conn.read_until("\r\n\r\n")), 200);
}

// More viewers and more half-sent requests than the server takes: the extra
// viewers are turned away, the oldest half-sent requests make room, and a
// status request is still answered (its head deadline is far off here).
TEST(ServerLimits, StatusIsAnsweredBeyondTheViewerAndConnectionBounds) {
  // Only the listed fields change; the 60 s head time keeps the half-sent heads below from timing
  // out during the test.
  LiveWebServer server(0, std::nullopt, {.connections = 8, .viewers = 3, .head_time = 60s});
  TestEngineContext ctx;
  server.attach(ctx);
  const int port = server.port();
  std::vector<std::unique_ptr<Conn>> viewers, slow;
  std::map<int, int> statuses;
  // Streams alternate between VIEW and CLEAN, and the viewers bound counts them together: three
  // are admitted and two get 503.
  for (int i = 0; i < 5; ++i) {
    viewers.push_back(std::make_unique<Conn>(port));
    viewers.back()->send(testing::get_request(port, i % 2 ? "/stream_obs" : "/stream"));
    ++statuses[status_of(viewers.back()->read_until("\r\n\r\n"))];
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 3}, {503, 2}}));
  EXPECT_EQ(server.viewers(LiveWebServer::VIEW) + server.viewers(LiveWebServer::CLEAN), 3);
  // Twelve heads left unfinished push the open connections past 8, so the oldest half-sent ones
  // are closed to make room.
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Conn>(port));
    slow.back()->send("GET /status HTTP/1.0\r\nHost: 127.0");
  }
  // Each status request still gets 200 while the viewers and slow heads stay open.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(get(port, "/status")), 200) << i;
  // The first half-sent requests were closed without a reply to make room.
  EXPECT_EQ(slow.front()->read_all(), "");
}

// Dump requests whose clients wait or give up hold no connection the
// control requests need, and the ones that come while a dump is written
// take its answer instead of writing 70 dumps one after another.
TEST(ServerLimits, WaitingDumpsLeaveStatusAndHealthAnswerable) {
  testing::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path runs = dir / "runs.txt";
  {
    // A script named ffmpeg, placed first on PATH, appends a line to runs.txt, sleeps three
    // seconds and drains its input, so each dump that runs it leaves one line and takes that long.
    std::ofstream ffmpeg(bin / "ffmpeg");
    ffmpeg << "#!/bin/sh\necho run >> '" << runs.string() << "'\nsleep 3\ncat > /dev/null\n";
  }
  std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // PATH is restored when the test returns, including after a failed assertion.
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  auto box = std::make_shared<BlackBox>(30, (dir / "dumps").string());
  box->add(1.0, picture(64, 48, 1), pyjson::Value::object({{"step", 1}}));
  box->add(1.5, picture(64, 48, 2), pyjson::Value::object({{"step", 2}}));
  // The box must hold both entries before the server is attached, so the dump has something to
  // write.
  ASSERT_TRUE(eventually([&] { return box->size() == 2; }));
  LiveWebServer server(0, std::nullopt);
  TestEngineContext ctx(box);
  server.attach(ctx);
  const int port = server.port();
  std::vector<std::unique_ptr<Conn>> dumps;
  for (int i = 0; i < 70; ++i) {
    dumps.push_back(std::make_unique<Conn>(port, 10));
    dumps.back()->send(testing::get_request(port, "/dump"));
  }
  // runs.txt appears once the first dump has started its script, so the dump is in progress from
  // here on.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runs); }));
  // While 70 dump requests wait, both routes answer within a second, since a dump request stops
  // counting as a connection once its head is read.
  for (const char* path : {"/status", "/health"}) {
    const auto t0 = Clock::now();
    ASSERT_EQ(status_of(get(port, path)), 200) << path;
    ASSERT_LT(since(t0), 1.0) << path;
  }
  // Half the clients give up; the others get the one dump's folder.
  for (size_t i = 0; i < dumps.size(); i += 2) dumps[i]->close();
  std::map<std::string, int> answers;
  for (size_t i = 1; i < dumps.size(); i += 2) ++answers[without_server_date(dumps[i]->read_all())];
  // All 35 remaining clients read one identical answer, and runs.txt holds a single line: one dump
  // served every request.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.begin()->second, 35);
  EXPECT_TRUE(answers.begin()->first.starts_with(kText + (dir / "dumps" / "dump_").string()))
      << answers.begin()->first;
  EXPECT_EQ(lv::fileio::read_file(runs.string()), "run\n");
}

// The head has one deadline in all: a byte now and then does not extend it.
TEST(ServerLimits, AHeadSentByteByByteMeetsItsDeadline) {
  // 130 head bytes at one per 50 ms would take 6.5 s; with a 300 ms head time the server answers
  // 408 long before, and a send may fail once it closes.
  LiveWebServer server(0, std::nullopt, {.head_time = 300ms});
  Conn c(server.port());
  const std::string req = "GET /status HTTP/1.0\r\nX-Slow: " + std::string(100, 'a');
  const auto t0 = Clock::now();
  try {
    for (char ch : req) {
      c.send(std::string(1, ch));
      std::this_thread::sleep_for(50ms);
    }
  } catch (const std::runtime_error&) {
    // the server closed the connection
  }
  EXPECT_EQ(status_of(c.read_all()), 408);
  EXPECT_LT(since(t0), 4.0) << "not cut before the whole head was sent";
}

TEST(ServerSizes, SmallPictureHeightRoundsHalfToEven) {
  struct Case {
    int w, h, out;
  };
  // 960 * h / w, rounded half to even: 1920x5 gives 2.5, so 2; 1920x7 gives 3.5, so 4; 1920x3
  // gives 1.5, so 2; 1000x1001 gives 960.96, so 961; 640x480 gives 720.
  for (const Case& c : std::vector<Case>{{1920, 1080, 540},
                                         {1280, 720, 540},
                                         {1000, 1001, 961},
                                         {1920, 3, 2},
                                         {1920, 5, 2},
                                         {1920, 7, 4},
                                         {640, 480, 720}})
    EXPECT_EQ(LiveWebServer::small_size(c.w, c.h), cv::Size(960, c.out)) << c.w << "x" << c.h;
  // A zero width throws invalid_argument.
  EXPECT_THROW(LiveWebServer::small_size(0, 10), std::invalid_argument);
}

}  // namespace
}  // namespace lv::feedhost
