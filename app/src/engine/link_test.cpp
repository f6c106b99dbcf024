/*
 * Tests the engine link against FakeEngine, a local server that sends whatever reply its handler
 * returns and records each request head. The tests cover connect and receive time-outs, the exact
 * request text, and how engine_get and engine_frame_poll treat each kind of reply. They also cover
 * the 64 MiB limit, the ownership probe with EngineLink's token-bound verdicts, and the two query
 * encoders.
 */
#include "app/src/engine/link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/testing/fake_engine.hpp"

namespace lv::app {
namespace {

using testing::FakeEngine;
using testing::SeenRequest;
using Clock = std::chrono::steady_clock;

// Elapsed time in seconds on the steady clock, checked against the time limits below.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A handler that sends the same raw bytes whatever the request asks.
FakeEngine::Handler answer(std::string raw) {
  return [raw](const SeenRequest&) { return raw; };
}

// The FakeEngine is destroyed at the end of the block, leaving its port with no listener, so both
// calls must fail at connect, far inside the 2 s receive time-out.
TEST(EngineLink, NoListenerGivesNoAnswerAtOnce) {
  int port;
  {
    FakeEngine gone(answer(""));
    port = gone.port();
  }
  const auto t0 = Clock::now();
  EXPECT_FALSE(engine_get({port, ""}, "/status", 2.0));
  EXPECT_FALSE(engine_frame_poll({port, ""}, "/frame_small?after=0", 2.0));
  EXPECT_LT(seconds_since(t0), 0.5);
}

// The handler sleeps 900 ms before answering, so the 0.3 s receive time-out fires first. The call
// must take at least about 0.28 s and end well before the late reply.
TEST(EngineLink, SilentPeerRunsIntoTheReceiveTimeOut) {
  FakeEngine silent([](const SeenRequest&) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    return FakeEngine::ok("late");
  });
  const auto t0 = Clock::now();
  EXPECT_FALSE(engine_get({silent.port(), ""}, "/status", 0.3));
  const double took = seconds_since(t0);
  EXPECT_GE(took, 0.28);
  EXPECT_LT(took, 0.8);
  EXPECT_FALSE(engine_get({silent.port(), ""}, "/status", 0.0));  // cannot be set: nothing sent
}

TEST(EngineLink, SendsOneGetWithHostAndToken) {
  FakeEngine engine(answer(FakeEngine::ok("x")));
  ASSERT_EQ(engine_get({engine.port(), "t0k"}, "/size?v=1.2", 1.0), "x");
  ASSERT_EQ(engine_get({engine.port(), ""}, "/status", 1.0), "x");
  const auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The recorded head stops before the final blank line; the token header follows Host only when a
  // token is given, as the second request shows.
  EXPECT_EQ(seen[0].head, "GET /size?v=1.2 HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Lumivarn-Token: t0k");
  EXPECT_EQ(seen[1].head, "GET /status HTTP/1.0\r\nHost: 127.0.0.1");
}

TEST(EngineLink, GetRepliesTable) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  };
  // A 404 still yields its body, since only 403 is filtered. A truncated two-byte sequence at the
  // end of the body fails the UTF-8 check of the whole reply.
  const Case cases[] = {
      {"empty body", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", ""},
      {"status ignored", "HTTP/1.0 404 Not Found\r\n\r\nno such thing", "no such thing"},
      {"204", "HTTP/1.0 204 No Content\r\n\r\n", ""},
      {"no blank line", "HTTP/1.0 200 OK\r\nServer: x\r\n", std::nullopt},
      {"bad utf-8 in head", "HTTP/1.0 200 OK\r\nX: \xff\r\n\r\nok", std::nullopt},
      {"bad utf-8 in body", "HTTP/1.0 200 OK\r\n\r\nok\xc3", std::nullopt},
      {"refused token", "HTTP/1.0 403 Forbidden\r\n\r\ntoken required\n", std::nullopt},
      {"body keeps blank lines", "HTTP/1.0 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
      {"nothing at all", "", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEngine engine(answer(c.raw));
    EXPECT_EQ(engine_get({engine.port(), ""}, "/x", 1.0), c.want) << c.name;
  }
}

// What a server on the port proves about itself: only one that takes this
// run's token and refuses another with 403 is ours.
TEST(EngineLink, ProbeTellsOurEngineFromAnotherProgram) {
  // checks_token answers 200 only when the head ends with the token header holding exactly "tok"
  // and 403 otherwise, so the probe's second request, with "not-tok", is refused.
  const std::string ok = FakeEngine::ok("{}");
  const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\ntoken required\n";
  const auto checks_token = [&](const SeenRequest& r) -> std::optional<std::string> {
    return r.head.ends_with("\r\nX-Lumivarn-Token: tok") ? ok : forbidden;
  };
  struct Case {
    const char* name;
    FakeEngine::Handler handler;
    EngineOwner want;
  };
  // answer(ok) gives 200 to both requests and so is foreign, and a 404 on the first request is
  // foreign too. A 403 on the first, a 503, text that is not HTTP and an empty reply all stay
  // unknown.
  const Case cases[] = {
      {"our token only", checks_token, EngineOwner::ours},
      {"every token (an engine without one)", answer(ok), EngineOwner::foreign},
      {"another web server", answer("HTTP/1.1 404 Not Found\r\n\r\nnope"), EngineOwner::foreign},
      {"another run's engine", answer(forbidden), EngineOwner::unknown},
      {"busy", answer("HTTP/1.0 503 Service Unavailable\r\n\r\n"), EngineOwner::unknown},
      {"not HTTP", answer("hello\n"), EngineOwner::unknown},
      {"closes at once", answer(""), EngineOwner::unknown},
  };
  for (const Case& c : cases) {
    FakeEngine engine(c.handler);
    EXPECT_EQ(probe_engine_owner({engine.port(), "tok"}, 1.0), c.want) << c.name;
    // Without a token of its own a run proves nothing.
    EXPECT_EQ(probe_engine_owner({engine.port(), ""}, 1.0), EngineOwner::unknown) << c.name;
  }
  // A listener gone before the probe gives no status at all, so the verdict is unknown.
  int port;
  {
    FakeEngine gone(answer(ok));
    port = gone.port();
  }
  EXPECT_EQ(probe_engine_owner({port, "tok"}, 1.0), EngineOwner::unknown);

  // The link hands out its peer only once proved ours, and only for the run
  // that was probed.
  EngineLink link(port);
  // set_token starts run "a" with an unknown owner, so there is no owned peer yet.
  link.set_token("a");
  EXPECT_FALSE(link.owned_peer());
  // A verdict for a token other than the current one is ignored.
  link.settle("old", EngineOwner::ours);
  EXPECT_FALSE(link.owned_peer());
  link.settle("a", EngineOwner::ours);
  ASSERT_TRUE(link.owned_peer());
  EXPECT_EQ(link.owned_peer()->token, "a");
  // disown clears only an ours verdict; the foreign one set next survives it.
  link.disown();
  EXPECT_FALSE(link.owned_peer());
  link.settle("a", EngineOwner::foreign);
  link.disown();  // a verdict of another program stays
  EXPECT_EQ(link.owner(), EngineOwner::foreign);
  // A new token resets the owner even from foreign.
  link.set_token("b");
  EXPECT_EQ(link.owner(), EngineOwner::unknown);
}

// The body alone is kMaxReplyBytes, so the head pushes the reply past the limit. The 5 s time-out
// leaves time to receive 64 MiB before the read is refused.
TEST(EngineLink, ReplyBeyond64MiBGivesNoAnswer) {
  std::string big = "HTTP/1.0 200 OK\r\n\r\n";
  big.append(kMaxReplyBytes, 'a');
  FakeEngine engine(answer(big));
  EXPECT_FALSE(engine_get({engine.port(), ""}, "/status", 5.0));
}

TEST(EngineLink, FramePollTable) {
  // The picture holds 0xFF bytes, which would fail engine_get's UTF-8 check, and a blank line of
  // its own inside the body.
  const std::string jpeg = "\xff\xd8jpeg\r\n\r\nmore\xff\xd9";
  struct Case {
    const char* name;
    std::string head;
    std::optional<uint64_t> seq;  // nullopt: no answer
  };
  // Only the first X-Seq line counts, the header name is case-sensitive and UINT64_MAX still
  // parses. A 204, a head under 12 bytes and a 500 give no answer.
  const Case cases[] = {
      {"seq", "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nX-Seq: 5", 5},
      {"blanks trimmed", "HTTP/1.0 200 OK\r\nX-Seq:    42 ", 42},
      {"plus sign", "HTTP/1.1 200 OK\r\nX-Seq: +7", 7},
      {"letters", "HTTP/1.0 200 OK\r\nX-Seq: abc\r\nX-Seq: 9", 0},
      {"lower-case name", "HTTP/1.0 200 OK\r\nx-seq: 9", 0},
      {"no header", "HTTP/1.0 200 OK", 0},
      {"largest", "HTTP/1.0 200 OK\r\nX-Seq: 18446744073709551615", UINT64_MAX},
      {"204", "HTTP/1.0 204 No Content", std::nullopt},
      {"short head", "HTTP/1.0 20", std::nullopt},
      {"not 200", "HTTP/1.0 500 Internal Server Error\r\nX-Seq: 3", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEngine engine(answer(c.head + "\r\n\r\n" + jpeg));
    const auto got = engine_frame_poll({engine.port(), ""}, "/frame_small?after=0", 1.0);
    ASSERT_EQ(got.has_value(), c.seq.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->seq, *c.seq) << c.name;
    EXPECT_EQ(got->jpeg, jpeg) << c.name;  // cut only at the first blank line
  }
  // A 200 head with no blank line still gives no answer.
  FakeEngine broken(answer("HTTP/1.0 200 OK\r\nX-Seq: 1\r\n"));
  EXPECT_FALSE(engine_frame_poll({broken.port(), ""}, "/frame_small", 1.0));
}

// Space, multibyte UTF-8 and the query's reserved characters are escaped, while letters, digits
// and - _ . ~ / pass through.
TEST(EngineLink, EncodeQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"white", "white"},
      {"/home/a b/logo.png", "/home/a%20b/logo.png"},
      {"\xc3\xa9", "%C3%A9"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {"A-Z_a.z~0", "A-Z_a.z~0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_query(in), want) << in;
}

// 0.1 + 0.2 is not exactly 0.3 in binary, so its shortest text needs 17 significant digits; 1e22
// shows that large values never switch to exponent form.
TEST(EngineLink, QueryNumbersArePositionalAndShortest) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {-0.2, "-0.2"},
      {0.0, "0"},
      {0.16, "0.16"},
      {1e-7, "0.0000001"},
      {1.0000001, "1.0000001"},
      {1e22, "10000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(query_number(x), want) << want;
}

}  // namespace
}  // namespace lv::app
