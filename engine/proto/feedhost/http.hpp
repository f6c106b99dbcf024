// The small part of HTTP/1.0 the engine's local server speaks: reading one
// request head and writing reply heads with the server's own header lines.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lv::feedhost::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string version;
  Headers headers;  // names as sent, values trimmed
  // The header's value (names compare without case); nullptr when absent.
  const std::string* header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

inline constexpr size_t kMaxHead = 65536;

// Length of the request head in `buf` up to and including the empty line
// ("\r\n\r\n" or "\n\n"), or 0 while incomplete.
size_t head_length(std::string_view buf);

// Parses a complete head. On failure returns nullopt with the status to
// answer in *status (400 malformed, 505 version), or 0 for an empty request
// that gets no answer.
std::optional<Request> parse_head(std::string_view head, int* status);

std::string reason(int code);          // the standard reason phrase
std::string http_date(std::time_t t);  // "Mon, 14 Dec 2026 08:01:01 GMT"

// "HTTP/1.0 <code> <reason>", the Server and Date lines, `headers`, empty line.
std::string reply_head(int code, const Headers& headers = {});

// A reply with a short text/plain body and its length (refusals and errors).
std::string text_reply(int code, std::string_view body);

bool iequals(std::string_view a, std::string_view b);

}  // namespace lv::feedhost::http
