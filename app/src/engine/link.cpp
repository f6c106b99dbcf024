/*
 * Talks to the engine's server on the loopback address, opening a fresh socket for each call. Each
 * call connects within a 300 ms poll, sets the receive time-out, sends one GET with the token
 * header and reads until the peer closes. exchange_any yields the raw reply and exchange drops a
 * 403 reply; engine_get and engine_frame_poll cut the reply at its first blank line, while
 * engine_status_code keeps only the status. probe_engine_owner compares two status requests, one
 * with the run's token and one with a token known to differ. encode_query and query_number build
 * text for request paths.
 */
#include "app/src/engine/link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "app/src/engine/text.hpp"

namespace lv::app {

namespace {

// Owns one TCP descriptor for a single exchange and closes it when the scope ends; copying is
// deleted so the descriptor is closed only once. A failed socket() leaves fd_ negative, which the
// caller checks.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connect_loopback(int fd, int port) {
  if (port <= 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Any error other than an in-progress connect, such as a refused one, fails at once.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    // Poll is retried after a signal; a result of 0 means the 300 ms passed without the connect
    // finishing.
    do r = ::poll(&p, 1, 300);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Restores the original flags so that the later send and recv block, bounded by the receive
  // time-out; if this fails, the connect counts as failed.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Sends the whole buffer, resuming after partial sends and signals. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE, and a send of 0 bytes counts as failure so the
// loop cannot spin.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Steps shared by the calls: connect, time-out, request, read to the close.
std::optional<std::string> exchange_any(const EnginePeer& peer, std::string_view path,
                                        double timeout_s) {
  // Zero, negative, NaN (the comparison is false) and infinite time-outs give no answer without
  // connecting; SO_RCVTIMEO would read zero as no limit at all.
  if (!(timeout_s > 0) || !std::isfinite(timeout_s)) return std::nullopt;
  Socket sock;
  if (sock.fd() < 0 || !connect_loopback(sock.fd(), peer.port)) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_s);
  // Splits the seconds into the timeval after truncation: 2.5 gives 2 s and 500000 µs, and 0.3
  // gives 0 s and about 300000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout_s - static_cast<double>(tv.tv_sec)) * 1e6);
  // A positive time-out below one microsecond, such as 1e-9, truncates to all zeros, which would
  // mean wait forever, so it is raised to 1 µs.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  std::string req = "GET ";
  req.append(path);
  // The read below ends only when the server closes the connection, so a server that keeps it open
  // runs into the time-out.
  req += " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!peer.token.empty()) req += "X-Lumivarn-Token: " + peer.token + "\r\n";
  req += "\r\n";
  if (!send_all(sock.fd(), req)) return std::nullopt;

  std::string reply;
  char buf[65536];
  // Each recv waits at most the time-out, so the whole read can take longer when data keeps
  // arriving in pieces.
  for (;;) {
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // includes the receive time-out
    if (n == 0) break;
    // The size check comes before appending, so a reply of exactly kMaxReplyBytes is accepted and
    // one byte more is refused.
    if (reply.size() + static_cast<size_t>(n) > kMaxReplyBytes) return std::nullopt;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// Reads the three characters after "HTTP/1.x " as the status, so "HTTP/1.0 404 Not Found" gives
// 404. A reply under 12 bytes, another first line, or text there that from_chars does not read as
// a whole number gives nullopt.
std::optional<int> status_of(std::string_view reply) {
  if (reply.size() < 12 || !(reply.starts_with("HTTP/1.0 ") || reply.starts_with("HTTP/1.1 ")))
    return std::nullopt;
  int code = 0;
  const auto [p, ec] = std::from_chars(reply.data() + 9, reply.data() + 12, code);
  if (ec != std::errc() || p != reply.data() + 12) return std::nullopt;
  return code;
}

// A reply whose status cannot be read is still passed on; only a readable 403 is dropped.
std::optional<std::string> exchange(const EnginePeer& peer, std::string_view path,
                                    double timeout_s) {
  std::optional<std::string> reply = exchange_any(peer, path, timeout_s);
  if (!reply) return std::nullopt;
  // A 403 is the engine refusing this run's token: a request of an older run.
  if (status_of(*reply) == 403) return std::nullopt;
  return reply;
}

}  // namespace

// Any status other than 403 passes, so a 404 body comes back as text. The whole reply, head
// included, must be valid UTF-8. The body is everything after the first CRLFCRLF, so blank lines
// inside it stay.
std::optional<std::string> engine_get(const EnginePeer& peer, std::string_view path,
                                      double timeout_s) {
  std::optional<std::string> reply = exchange(peer, path, timeout_s);
  if (!reply || !valid_utf8(*reply)) return std::nullopt;
  const size_t end = reply->find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  return reply->substr(end + 4);
}

// Unlike engine_get, the body may hold any bytes; only the head is made readable with lossy_utf8
// before the 200 check.
std::optional<PreviewFrame> engine_frame_poll(const EnginePeer& peer, std::string_view path,
                                              double timeout_s) {
  std::optional<std::string> reply = exchange(peer, path, timeout_s);
  if (!reply || reply->size() < 4) return std::nullopt;
  const size_t end = reply->find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string head = lossy_utf8(std::string_view(*reply).substr(0, end));
  if (head.size() < 12 || !(head.starts_with("HTTP/1.0 200") || head.starts_with("HTTP/1.1 200")))
    return std::nullopt;
  PreviewFrame out;
  size_t pos = 0;
  // Walks the head line by line on LF and drops a trailing CR. The <= lets the last line, which
  // has no newline, be read; pos then passes the end and stops the loop.
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string::npos) nl = head.size();
    std::string_view line(head.data() + pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    // The name match is case-sensitive and needs exactly "X-Seq: ", so "x-seq: 9" is not seen.
    if (!line.starts_with("X-Seq: ")) continue;
    line.remove_prefix(7);
    const auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    // A leading plus is dropped before from_chars, so "+7" gives 7.
    if (line.starts_with('+')) line.remove_prefix(1);
    uint64_t seq = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), seq);
    // The whole trimmed text must parse. Trailing text, an empty value or overflow past UINT64_MAX
    // leaves seq at 0.
    if (ec == std::errc() && p == line.data() + line.size() && !line.empty()) out.seq = seq;
    // Only the first X-Seq line counts: if it is not a number, seq stays 0 even when a later X-Seq
    // line holds one.
    break;
  }
  out.jpeg = reply->substr(end + 4);
  return out;
}

// Uses exchange_any, so a 403 reaches the caller as a status; the probe needs that to tell
// ownership.
std::optional<int> engine_status_code(const EnginePeer& peer, std::string_view path,
                                      double timeout_s) {
  const std::optional<std::string> reply = exchange_any(peer, path, timeout_s);
  return reply ? status_of(*reply) : std::nullopt;
}

// Uses two /status requests. Our engine answers 200 to the run's token and 403 to the altered one,
// giving ours. A server answering 200 to both, or 404 to the first, gives foreign. A 403 to the
// first, no reply, or a 5xx gives unknown.
EngineOwner probe_engine_owner(const EnginePeer& peer, double timeout_s) {
  // A server too busy to answer, or one not listening yet, says nothing.
  const auto undecided = [](const std::optional<int>& code) { return !code || *code >= 500; };
  const std::optional<int> mine = engine_status_code(peer, "/status", timeout_s);
  // A 403 to this run's token is an engine of another run (ours going away,
  // or another application's, which keeps our engine from listening).
  if (undecided(mine) || *mine == 403 || peer.token.empty()) return EngineOwner::unknown;
  // Any other decided status, such as 404, means the server does not check tokens as the engine
  // does.
  if (*mine != 200) return EngineOwner::foreign;
  const EnginePeer wrong{peer.port, "not-" + peer.token};
  const std::optional<int> other = engine_status_code(wrong, "/status", timeout_s);
  if (undecided(other)) return EngineOwner::unknown;
  return *other == 403 ? EngineOwner::ours : EngineOwner::foreign;
}

// Percent-encodes byte by byte in upper-case hex: a space (0x20) becomes %20 and the UTF-8 bytes
// 0xC3 0xA9 become %C3%A9. '/' is kept, so paths keep their separators.
std::string encode_query(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.' || c == '/' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Writes the high nibble, then the low one: '+' (0x2B) gives '2' then 'B'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// to_chars in fixed format with no precision writes the shortest digits that read back as x, never
// in exponent form: 1e-7 gives "0.0000001" and 1e22 gives all 23 digits. If the text does not fit
// the buffer, "0" is returned.
std::string query_number(double x) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace lv::app
