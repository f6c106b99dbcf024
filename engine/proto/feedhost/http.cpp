/*
 * Reads request heads and writes reply heads for the local server's small HTTP/1.0 subset.
 * head_length gives the length of a complete head within a buffer, or 0 while more bytes are
 * needed; parse_head turns a complete head into a Request, splitting lines, checking the request
 * line and version and keeping headers in order, and reports through *status whether to answer
 * 400, 505 or nothing. reply_head always answers as HTTP/1.0 with Server and Date lines, and
 * text_reply adds a plain body with its length.
 */
#include "engine/proto/feedhost/http.hpp"

#include <cctype>
#include <cstdio>

namespace lv::feedhost::http {

namespace {

// Strips spaces and tabs at both ends but '\r' only at the end, so "  a \r" becomes "a".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// An empty part is not all digits, so "HTTP/1." and "HTTP/.1" fail.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Bytes go through unsigned char before tolower so non-ASCII bytes stay in its range; strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// When a name repeats, the first one wins; count says how many there are.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

size_t Request::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += iequals(h.first, name);
  return n;
}

size_t head_length(std::string_view buf) {
  // A bare "\n" ends a line as well as "\r\n"; the head ends at the first empty line.
  size_t line_start = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    std::string_view line = buf.substr(line_start, i - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // line_start > 0 keeps a blank first line from ending the head, so "\r\n\r\n" gives 4, not 2;
    // "GET / HTTP/1.0\n\n" meets its empty line at index 15 and gives 16.
    if (line.empty() && line_start > 0) return i + 1;
    line_start = i + 1;
  }
  return 0;
}

// *status starts at 400, so every early failure below reports a malformed request unless it sets
// another status.
std::optional<Request> parse_head(std::string_view head, int* status) {
  *status = 400;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  // A head whose first line is blank, such as "\r\n\r\n", gets status 0 and no reply.
  if (lines.empty() || trim(lines[0]).empty()) {
    *status = 0;
    return std::nullopt;
  }
  std::vector<std::string_view> words;
  std::string_view rl = lines[0];
  size_t i = 0;
  // Words are split on runs of spaces and tabs; exactly three are needed, so "GET / HTTP/1.0
  // extra" fails.
  while (i < rl.size()) {
    while (i < rl.size() && (rl[i] == ' ' || rl[i] == '\t')) ++i;
    size_t j = i;
    while (j < rl.size() && rl[j] != ' ' && rl[j] != '\t') ++j;
    if (j > i) words.emplace_back(rl.substr(i, j - i));
    i = j;
  }
  if (words.size() != 3) return std::nullopt;
  std::string_view version = words[2];
  if (!version.starts_with("HTTP/")) return std::nullopt;
  std::string_view num = version.substr(5);
  size_t dot = num.find('.');
  // Both major and minor must be all digits and at most ten of them: "HTTP/1" has no dot and fails
  // with 400, while "HTTP/9999999999.0" has exactly ten major digits and goes on to the 505 check.
  if (dot == std::string_view::npos || !all_digits(num.substr(0, dot)) ||
      !all_digits(num.substr(dot + 1)) || dot > 10 || num.size() - dot > 11)
    return std::nullopt;
  // The major version read digit by digit: any number of them, none converted.
  std::string_view major = num.substr(0, dot);
  while (major.size() > 1 && major.front() == '0') major.remove_prefix(1);
  // Leading zeros are gone, so "0000000001" reads as 1 and is accepted; two or more digits left
  // (as in "10") or a single digit of 2 or more answers 505.
  if (major.size() > 1 || major.front() >= '2') {
    *status = 505;
    return std::nullopt;
  }
  Request r;
  r.method = words[0];
  r.target = words[1];
  r.version = version;
  for (size_t k = 1; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (line.empty()) break;
    // A line starting with a space or tab extends the previous header with one space, so "a" then
    // "  b" gives "a b"; before any header it is checked as a header line and fails on the space
    // in its name.
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
      r.headers.back().second += " ";  // folded continuation line
      r.headers.back().second += trim(line);
      continue;
    }
    size_t colon = line.find(':');
    // No colon or an empty name gives 400, as does a name holding a space or tab.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    r.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  *status = 200;
  // Status 200 is set only here, on success.
  return r;
}

std::string reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_wday and tm_mon are taken modulo 7 and 12 so the table lookups stay in bounds.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string reply_head(int code, const Headers& headers) {
  // The reply always says HTTP/1.0, whatever version the request gave, and carries the current
  // time in GMT.
  std::string s = "HTTP/1.0 " + std::to_string(code) + " " + reason(code) +
                  "\r\nServer: feedhost\r\nDate: " + http_date(std::time(nullptr)) + "\r\n";
  for (const auto& [k, v] : headers) s += k + ": " + v + "\r\n";
  s += "\r\n";
  return s;
}

std::string text_reply(int code, std::string_view body) {
  // Content-Length counts the body's bytes, so "no\n" gives 3.
  std::string s = reply_head(code, {{"Content-Type", "text/plain; charset=utf-8"},
                                    {"Content-Length", std::to_string(body.size())}});
  s += body;
  return s;
}

}  // namespace lv::feedhost::http
