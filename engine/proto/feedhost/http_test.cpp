/*
 * Checks the HTTP helpers on fixed inputs: where a head ends with either line ending, which heads
 * parse or fail and with what status, and the exact text of dates and reply heads.
 */
#include "engine/proto/feedhost/http.hpp"

#include <gtest/gtest.h>

namespace lv::feedhost::http {
namespace {

TEST(Http, HeadLength) {
  struct Case {
    std::string buf;
    size_t len;
  };
  // Incomplete heads give 0; a complete head gives its full length (18 for the bare request line),
  // a body after it is not counted (27), and bare "\n\n" or a mixed "\n\r\n" also end the head.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"GET / HTTP/1.0\r\n", 0},
                                         {"GET / HTTP/1.0\r\nHost: a\r\n", 0},
                                         {"GET / HTTP/1.0\r\n\r\n", 18},
                                         {"GET / HTTP/1.0\r\nHost: a\r\n\r\nbody", 27},
                                         {"GET / HTTP/1.0\n\n", 16},
                                         {"GET / HTTP/1.0\r\nA: b\n\r\n", 23}})
    EXPECT_EQ(head_length(c.buf), c.len) << c.buf;
}

TEST(Http, ParseHead) {
  int status = 0;
  // The Host value loses its surrounding spaces, the folded X-Long line joins as "a b", and
  // lookups ignore case.
  auto r = parse_head(
      "GET /status?x=1 HTTP/1.1\r\nHost:  127.0.0.1:8090 \r\nX-Long: a\r\n  b\r\n\r\n", &status);
  ASSERT_TRUE(r);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/status?x=1");
  ASSERT_NE(r->header("host"), nullptr);
  EXPECT_EQ(*r->header("HOST"), "127.0.0.1:8090");
  EXPECT_EQ(*r->header("x-long"), "a b");
  EXPECT_EQ(r->header("Origin"), nullptr);
  EXPECT_EQ(r->count("Host"), 1u);

  struct Bad {
    std::string head;
    int status;
  };
  // Each call overwrites status, so every row checks its own call; leading zeros in the version
  // are dropped before the major check, which is why the ten-digit version 1 is accepted.
  for (const Bad& b : std::vector<Bad>{{"\r\n\r\n", 0},
                                       {"GET /\r\n\r\n", 400},
                                       {"GET / HTTP/1.0 extra\r\n\r\n", 400},
                                       {"GET / HTTX/1.0\r\n\r\n", 400},
                                       {"GET / HTTP/1\r\n\r\n", 400},
                                       {"GET / HTTP/a.b\r\n\r\n", 400},
                                       {"GET / HTTP/2.0\r\n\r\n", 505},
                                       {"GET / HTTP/9999999999.0\r\n\r\n", 505},
                                       {"GET / HTTP/0000000001.1\r\n\r\n", 200},
                                       {"GET / HTTP/0000000002.0\r\n\r\n", 505},
                                       {"GET / HTTP/10.0\r\n\r\n", 505},
                                       {"GET / HTTP/1.0\r\n: empty name\r\n\r\n", 400},
                                       {"GET / HTTP/1.0\r\nBad Name: x\r\n\r\n", 400}}) {
    EXPECT_EQ(parse_head(b.head, &status).has_value(), b.status == 200) << b.head;
    EXPECT_EQ(status, b.status) << b.head;
  }
}

TEST(Http, ReplyHeads) {
  // Epoch 0 pins the format and the weekday table.
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(1797235261), "Mon, 14 Dec 2026 08:01:01 GMT");
  std::string r = text_reply(403, "no\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.0 403 Forbidden\r\nServer: feedhost\r\nDate: ")) << r;
  EXPECT_TRUE(
      r.ends_with("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nno\n"))
      << r;
  // With no extra headers the head ends straight after the Date line with the empty line.
  EXPECT_TRUE(reply_head(204).starts_with("HTTP/1.0 204 No Content\r\n"));
  EXPECT_TRUE(reply_head(204).ends_with("GMT\r\n\r\n"));
}

}  // namespace
}  // namespace lv::feedhost::http
