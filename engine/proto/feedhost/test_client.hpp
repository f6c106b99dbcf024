// Raw-socket HTTP client for the server's tests: sends bytes as given and
// reads the reply until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lv::feedhost::testing {

class Conn {
 public:
  // SO_RCVTIMEO makes a read return empty after timeout_s seconds instead of blocking forever on a
  // silent server.
  explicit Conn(int port, int timeout_s = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A throwing constructor runs no destructor, so the socket is closed here before throwing.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that only one object ever closes the descriptor.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and the loop
      // resends whatever a partial send left.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      s.remove_prefix(size_t(n));
    }
  }
  // Up to n bytes more, or fewer at the end of the stream / time-out.
  std::string read_some(size_t n = 65536) {
    std::string out(n, '\0');
    ssize_t r = ::recv(fd_, out.data(), n, 0);
    // An error, a time-out and the end of the stream all come back as an empty string, which the
    // other readers take as the end.
    out.resize(r > 0 ? size_t(r) : 0);
    return out;
  }
  // Exactly n bytes unless the stream ends first.
  std::string read_exact(size_t n) {
    std::string out;
    while (out.size() < n) {
      // Only the missing count is requested, so no byte past n is consumed.
      std::string s = read_some(n - out.size());
      if (s.empty()) break;
      out += s;
    }
    return out;
  }
  std::string read_until(std::string_view marker) {
    std::string out;
    while (out.find(marker) == std::string::npos) {
      // Reading one byte at a time stops right after the marker and leaves the rest of the stream
      // for later reads.
      std::string s = read_some(1);
      if (s.empty()) break;
      out += s;
    }
    return out;
  }
  std::string read_all() {
    std::string out;
    for (std::string s; !(s = read_some()).empty();) out += s;
    return out;
  }
  void close() {
    ::close(fd_);
    // The descriptor is reset so the destructor does not close it again.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline std::string get_request(int port, const std::string& path,
                               const std::vector<std::string>& extra = {}) {
  // The head ends with an empty line after any extra header lines, which are added exactly as
  // given.
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extra) r += h + "\r\n";
  return r + "\r\n";
}

// The whole reply to one request.
inline std::string fetch(int port, const std::string& request) {
  Conn c(port);
  c.send(request);
  return c.read_all();
}

inline std::string get(int port, const std::string& path,
                       const std::vector<std::string>& extra = {}) {
  return fetch(port, get_request(port, path, extra));
}

// The reply without its Server and Date lines (each must be there once).
inline std::string without_server_date(const std::string& reply) {
  size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  // head keeps the CRLF that ends the last header line, and the rest, from the blank line on, is
  // appended unchanged.
  std::string head = reply.substr(0, head_end + 2), out;
  int server = 0, date = 0;
  for (size_t at = 0; at < head.size();) {
    size_t nl = head.find("\r\n", at);
    std::string line = head.substr(at, nl + 2 - at);
    if (line.starts_with("Server: "))
      ++server;
    else if (line.starts_with("Date: "))
      ++date;
    else
      out += line;
    at = nl + 2;
  }
  // Zero or two copies of either line make the result differ from any expected reply.
  if (server != 1 || date != 1) return "missing Server or Date line: " + reply;
  return out + reply.substr(head_end + 2);
}

inline int status_of(const std::string& reply) {
  // Only an HTTP/1.0 status line is read. For example, "HTTP/1.0 404 Not Found" gives 404, and
  // anything else gives 0.
  if (!reply.starts_with("HTTP/1.0 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

}  // namespace lv::feedhost::testing
