// Real HTTP clients against the server with the test engine context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/proto/feedhost/test_context.hpp"
#include "engine/proto/feedhost/web_server.hpp"
#include "support/process.hpp"

namespace lv::feedhost {
namespace {

using namespace std::chrono_literals;

// Result of one curl run: status is curl's exit code (0 on success, 28 when --max-time runs out),
// and head and body are cut from its standard output.
struct Curl {
  int status;
  std::string head, body;
};

// curl with its own Host line from the URL; -D - puts the head before the body.
Curl curl(const std::string& url, std::vector<std::string> extra = {}) {
  // -sS keeps curl quiet except for errors, and --max-time 5 bounds every request, so a route that
  // never answers fails the test instead of hanging it.
  std::vector<std::string> argv = {"curl", "-sS", "-D", "-", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = lv::process::run(argv);
  // Head and body stay empty unless a blank line is found, so a connection closed without any
  // reply shows up as an empty head.
  Curl c{r.status, r.out, ""};
  // The blank line is kept at the end of head: for "HTTP/1.0 200 OK\r\n\r\nx", at is 15, head is
  // the first 19 bytes and body is "x".
  size_t at = r.out.find("\r\n\r\n");
  if (at != std::string::npos) {
    c.head = r.out.substr(0, at + 4);
    c.body = r.out.substr(at + 4);
  }
  return c;
}

class CurlTest : public ::testing::Test {
 protected:
  // The server takes a free port and requires the token "tok" on control, dump and poll requests;
  // base is only known once port() has the bound port.
  CurlTest() : server(0, std::string("tok")) {
    server.attach(ctx);
    ctx.set_status(TestEngineContext::sample_status());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    // The feeder puts the same 1280x720 frame every 20 ms, so polls and streams always find a
    // fresh pair to encode once someone asks.
    feeder = std::thread([this] {
      cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(20, 140, 60));
      while (!stop) {
        server.put(f, f);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~CurlTest() override {
    // The thread uses server and stop, so it is stopped and joined here, before any member is
    // destroyed.
    stop = true;
    feeder.join();
  }
  // Declared before server, so the context is built before the server and destroyed after it.
  TestEngineContext ctx;
  LiveWebServer server;
  std::string base;
  std::atomic<bool> stop{false};
  std::thread feeder;
  // Passed to curl with -H; it carries the same token the fixture gave the server.
  const std::string token = "X-Lumivarn-Token: tok";
};

TEST_F(CurlTest, CommandsStatusAndPages) {
  Curl c = curl(base + "/status", {"-H", token});
  ASSERT_EQ(c.status, 0);
  EXPECT_TRUE(c.head.starts_with("HTTP/1.0 200 OK\r\n")) << c.head;
  EXPECT_NE(c.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(c.body, lv::pyjson::dumps(TestEngineContext::sample_status()));

  c = curl(base + "/size?v=1.2", {"-H", token});
  EXPECT_EQ(c.body, "new placement");
  EXPECT_EQ(ctx.calls().back(), (std::pair<std::string, std::string>("size", "/size?v=1.2")));

  // Without the token header, a control route is refused even from this machine.
  EXPECT_TRUE(curl(base + "/status").head.starts_with("HTTP/1.0 403 Forbidden\r\n"));
  EXPECT_EQ(curl(base + "/").body, LiveWebServer::PAGE);
  EXPECT_EQ(curl(base + "/obs").body, LiveWebServer::OBS_PAGE);
  EXPECT_EQ(curl(base + "/dump", {"-H", token}).body, "nothing recorded yet");
  // -I makes curl send HEAD, which the server answers with 501.
  EXPECT_TRUE(curl(base + "/", {"-I"}).head.starts_with("HTTP/1.0 501 Not Implemented\r\n"));
  // A browser request from another site.
  EXPECT_TRUE(curl(base + "/obs", {"-H", "Origin: http://evil.example"})
                  .head.starts_with("HTTP/1.0 403 Forbidden\r\n"));
  // localhost in place of the address.
  std::string local = "http://localhost:" + std::to_string(server.port());
  EXPECT_EQ(curl(local + "/obs",
                 {"--resolve", "localhost:" + std::to_string(server.port()) + ":127.0.0.1"})
                .body,
            LiveWebServer::OBS_PAGE);
}

TEST_F(CurlTest, LongPollAndStreams) {
  // after=0 accepts any picture, so the first one the feeder gets encoded answers this poll.
  Curl c = curl(base + "/frame_small?after=0", {"-H", token});
  ASSERT_TRUE(c.head.starts_with("HTTP/1.0 200 OK\r\n")) << c.head;
  size_t at = c.head.find("\r\nX-Seq: ");
  ASSERT_NE(at, std::string::npos);
  // at + 9 skips "\r\nX-Seq: ", and stol stops at the \r that ends the value.
  const long seq = std::stol(c.head.substr(at + 9));
  EXPECT_GE(seq, 1);
  EXPECT_NE(c.head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(c.body.starts_with("\xff\xd8"));
  // Asking after the sequence just returned waits for a newer picture, so the second X-Seq must be
  // higher.
  Curl next = curl(base + "/frame_small?after=" + std::to_string(seq), {"-H", token});
  EXPECT_GT(std::stol(next.head.substr(next.head.find("\r\nX-Seq: ") + 9)), seq);

  // A stream never ends by itself: curl reads for a while and gives up (status 28).
  for (const char* path : {"/stream", "/stream_obs", "/stream_small"}) {
    // Exit status 28 is curl giving up at --max-time, which shows the stream was still open after
    // one second.
    auto r = lv::process::run({"curl", "-sS", "--max-time", "1", base + path});
    EXPECT_EQ(r.status, 28) << path << r.err;
    EXPECT_TRUE(r.out.starts_with("--f\r\nContent-Type: image/jpeg\r\nContent-Length: ")) << path;
    int parts = 0;
    // Each boundary-and-type line marks one JPEG part; ++at moves past the last match so the next
    // find cannot return it again.
    for (size_t at = 0;
         (at = r.out.find("--f\r\nContent-Type: image/jpeg\r\n", at)) != std::string::npos; ++at)
      ++parts;
    EXPECT_GE(parts, 2) << path;
  }
  for (auto k : {LiveWebServer::VIEW, LiveWebServer::CLEAN, LiveWebServer::SMALL}) {
    // A viewer is counted down only after the server sees its connection closed, so the count is
    // polled for up to three seconds.
    for (int i = 0; i < 300 && server.viewers(k) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.viewers(k), 0);
  }
}

}  // namespace
}  // namespace lv::feedhost
