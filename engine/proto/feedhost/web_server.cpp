#include "engine/proto/feedhost/web_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/proto/feedhost/blackbox.hpp"
#include "engine/proto/feedhost/http.hpp"
#include "support/env.hpp"

namespace lv::feedhost {

const std::string_view LiveWebServer::PAGE =
    "<!doctype html><html><head><title>Lumivarn Live</title><style>html,body{margin:0;"
    "background:#000;height:100%}img{width:100%;height:100%;object-fit:contain}</style></head>"
    "<body><img src='/stream'></body></html>";

const std::string_view LiveWebServer::OBS_PAGE =
    "<!doctype html><html><head><title>Lumivarn Live (OBS)</title><style>html,body{margin:0;"
    "background:#000;height:100%;overflow:hidden}img{width:100%;height:100%;object-fit:contain}"
    "</style></head><body><img src='/stream_obs'></body></html>";

namespace {

using Jpeg = std::shared_ptr<const std::vector<unsigned char>>;
using Clock = std::chrono::steady_clock;

constexpr auto kPollWait = std::chrono::milliseconds(1000);
constexpr auto kStreamWait = std::chrono::milliseconds(2000);
constexpr int kIoTimeoutSeconds = 10;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One line on the engine's error output (what() of OpenCV spans several).
void report(const std::string& what) {
  std::string line = "feedhost server: " + what;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::cerr << line + "\n" << std::flush;
}

// Every byte or false when the peer has gone (or stalls past the send time-out).
bool send_all(int fd, const iovec* parts, int count) {
  std::vector<iovec> iov(parts, parts + count);
  size_t at = 0;
  while (at < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + at;
    msg.msg_iovlen = iov.size() - at;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (at < iov.size()) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

bool send_all(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  return send_all(fd, iov, b.empty() ? 1 : 2);
}

// The integer after "after=", read as Python's int() reads it; values beyond
// 64 bits saturate. Throws on anything that is not a decimal integer.
int64_t parse_after(std::string_view path) {
  size_t at = path.find("after=");
  std::string_view s = path.substr(at + 6);
  size_t end = std::min(s.find('&'), s.find("after="));
  s = s.substr(0, std::min(end, s.size()));
  if (s.empty()) return 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_')
    throw std::invalid_argument("after value is not an integer");
  uint64_t v = 0;
  bool big = false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') throw std::invalid_argument("after value is not an integer");
    } else if (c >= '0' && c <= '9') {
      if (v > (UINT64_MAX - 9) / 10) big = true;
      if (!big) v = v * 10 + uint64_t(c - '0');
    } else {
      throw std::invalid_argument("after value is not an integer");
    }
    prev = c;
  }
  if (big || v > uint64_t(INT64_MAX)) return neg ? INT64_MIN : INT64_MAX;
  return neg ? -int64_t(v) : int64_t(v);
}

// Compares without stopping at the first difference.
bool secure_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The user owning the client's end of a loopback connection: the kernel's
// table of TCP sockets holds it under the client's address as local and
// ours as remote (an IPv6 socket shows them v4-mapped). nullopt when absent.
std::optional<uid_t> peer_uid(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t a = sizeof ours, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 ||
      ours.sin_family != AF_INET || theirs.sin_family != AF_INET)
    return std::nullopt;
  auto v4 = [](const sockaddr_in& s) {
    char t[16];
    std::snprintf(t, sizeof t, "%08X:%04X", unsigned(s.sin_addr.s_addr),
                  unsigned(ntohs(s.sin_port)));
    return std::string(t);
  };
  auto v6 = [](const sockaddr_in& s) {
    char t[48];
    const unsigned char m[4] = {0, 0, 0xff, 0xff};
    uint32_t mapped;
    std::memcpy(&mapped, m, 4);
    std::snprintf(t, sizeof t, "0000000000000000%08X%08X:%04X", unsigned(mapped),
                  unsigned(s.sin_addr.s_addr), unsigned(ntohs(s.sin_port)));
    return std::string(t);
  };
  const std::pair<const char*, std::pair<std::string, std::string>> tables[] = {
      {"/proc/net/tcp", {v4(theirs), v4(ours)}},
      {"/proc/net/tcp6", {v6(theirs), v6(ours)}},
  };
  for (const auto& [file, want] : tables) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      if (http::iequals(local, want.first) && http::iequals(remote, want.second))
        return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

}  // namespace

void draw_status_bar(cv::Mat& picture, const std::string& bar, double scale) {
  const int h = std::max(1, int(std::lround(44 * scale)));
  cv::rectangle(picture, cv::Point(0, 0), cv::Point(picture.cols, h), cv::Scalar(0, 0, 0), -1);
  cv::putText(picture, bar, cv::Point(int(std::lround(14 * scale)), int(std::lround(31 * scale))),
              cv::FONT_HERSHEY_SIMPLEX, 0.9 * scale, cv::Scalar(255, 255, 255),
              std::max(1, int(std::lround(2 * scale))), cv::LINE_AA);
}

cv::Size LiveWebServer::small_size(int w, int h) {
  if (w <= 0 || h <= 0) throw std::invalid_argument("small preview of an empty picture");
  const int64_t num = int64_t{960} * h, den = w;
  int64_t q = num / den, r = num % den;
  if (2 * r > den || (2 * r == den && (q % 2) == 1)) ++q;
  return cv::Size(960, int(q));
}

struct LiveWebServer::Impl : std::enable_shared_from_this<LiveWebServer::Impl> {
  int listen_fd = -1;
  int port = 0;
  std::string token;  // empty: none needed
  Limits limits;

  // Guards jpg, small_seq and the waits on them (the wants are atomics).
  std::mutex cv_mu;
  std::condition_variable cv;
  Jpeg jpg[3];
  uint64_t small_seq = 0;
  std::atomic<int> viewers[3] = {0, 0, 0};
  std::atomic<int> all_viewers{0};
  std::atomic<double> small_until{0.0};

  std::mutex raw_mu;
  std::condition_variable raw_cv;
  struct Raw {
    cv::Mat view, clean;
    std::string bar;
  };
  std::optional<Raw> raw;

  std::mutex attach_mu;
  std::shared_ptr<const ControlTable> control = std::make_shared<const ControlTable>();
  std::shared_ptr<BlackBox> blackbox;

  std::atomic<bool> stopping{false};
  // Connections: each is served on a thread of its own. Idle threads wait in
  // accept() themselves, and one that takes a connection starts a successor
  // when it was the last one waiting; a thread that has served goes back to
  // waiting unless enough others already do. Starting a thread costs more
  // than answering a status request, and no hand-over between threads is left.
  // Past the connection bound, the connection longest in its head phase is
  // shut down to make room (it is counted until its thread has closed it).
  struct Conn {
    Clock::time_point since;
    bool in_head = true;
    bool evicted = false;
    bool parked = false;
  };
  std::mutex conn_mu;
  std::condition_variable conn_cv;  // active went down
  std::map<int, Conn> conns;
  int active = 0;     // connections accepted and not yet closed
  int evicted = 0;    // of these, shut down to make room
  int parked = 0;     // of these, dump requests (not counted against the bound)
  int acceptors = 0;  // threads waiting in accept()

  // The dump being written; requests that come meanwhile share its outcome.
  struct DumpRun {
    bool done = false;
    std::optional<std::string> folder;
    std::exception_ptr error;
  };
  std::mutex dump_mu;
  std::condition_variable dump_cv;
  std::shared_ptr<DumpRun> running_dump;
  int dump_requests = 0;

  std::thread encoder_thread;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);  // no thread can be in accept() any more
  }
  void connection_thread();
  bool admit(int fd);
  void head_done(int fd);
  void park(int fd);
  std::optional<std::string> shared_dump(const std::shared_ptr<BlackBox>& box);
  void start_acceptor();
  void finish(int fd);
  void jpeg_encoder();
  void serve(int fd);
  bool dispatch(int fd, const http::Request& req);
  bool frame_small(int fd, const http::Request& req);
  void stream(int fd, Kind key);
  std::optional<std::string> refusal(const http::Request& req) const;
  bool token_ok(const http::Request& req) const;
  void put(const cv::Mat& view, const cv::Mat& clean, const std::string& bar);
  void stop();
};

// Called with conn_mu held.
void LiveWebServer::Impl::start_acceptor() {
  ++acceptors;
  try {
    std::thread([self = shared_from_this()] { self->connection_thread(); }).detach();
  } catch (const std::system_error& e) {
    --acceptors;  // the thread that called goes back to accept() when it is done
    report("cannot start a connection thread: " + std::string(e.what()));
  }
}

void LiveWebServer::Impl::connection_thread() {
  constexpr int kMaxIdle = 16;
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) {
        std::lock_guard lock(conn_mu);
        --acceptors;
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: let the running requests finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!admit(fd)) {
      // Every connection is being answered: refuse this one at once.
      const std::string busy = http::text_reply(503, "too many connections\n");
      ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
    try {
      serve(fd);
    } catch (const std::exception& e) {
      // The request ends unanswered; the server and the other connections go on.
      report("request from " + peer + " failed: " + e.what());
    } catch (...) {
      report("request from " + peer + " failed");
    }
    finish(fd);
    std::lock_guard lock(conn_mu);
    if (stopping || acceptors >= kMaxIdle) return;
    ++acceptors;
  }
}

// Registers an accepted connection, making room past the bound; false when
// there is none to make.
bool LiveWebServer::Impl::admit(int fd) {
  std::lock_guard lock(conn_mu);
  if (active - evicted - parked >= limits.connections) {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it)
      if (it->second.in_head && !it->second.evicted &&
          (oldest == conns.end() || it->second.since < oldest->second.since))
        oldest = it;
    // Evicted connections still hold a thread until they notice: bounded too.
    if (oldest == conns.end() || active - parked >= 2 * limits.connections) return false;
    oldest->second.evicted = true;
    ++evicted;
    ::shutdown(oldest->first, SHUT_RDWR);
  }
  conns[fd] = Conn{Clock::now()};
  ++active;
  if (--acceptors == 0 && !stopping) start_acceptor();
  return true;
}

void LiveWebServer::Impl::head_done(int fd) {
  std::lock_guard lock(conn_mu);
  auto it = conns.find(fd);
  if (it != conns.end()) it->second.in_head = false;
}

void LiveWebServer::Impl::park(int fd) {
  std::lock_guard lock(conn_mu);
  auto it = conns.find(fd);
  if (it != conns.end() && !it->second.parked) {
    it->second.parked = true;
    ++parked;
  }
}

// Writes a dump, or when one is being written waits for it and takes its
// outcome; nullopt also when the server stops first.
std::optional<std::string> LiveWebServer::Impl::shared_dump(const std::shared_ptr<BlackBox>& box) {
  std::shared_ptr<DumpRun> run;
  bool mine = false;
  {
    std::lock_guard lock(dump_mu);
    if (!running_dump) {
      running_dump = std::make_shared<DumpRun>();
      mine = true;
    }
    run = running_dump;
  }
  if (mine) {
    std::optional<std::string> folder;
    std::exception_ptr error;
    try {
      folder = box ? box->dump() : std::nullopt;
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(dump_mu);
      run->done = true;
      run->folder = folder;
      run->error = error;
      running_dump.reset();
    }
    dump_cv.notify_all();
  } else {
    std::unique_lock lock(dump_mu);
    dump_cv.wait(lock, [&] { return run->done || stopping; });
    if (!run->done) return std::nullopt;
  }
  if (run->error) std::rethrow_exception(run->error);
  return run->folder;
}

void LiveWebServer::Impl::finish(int fd) {
  std::lock_guard lock(conn_mu);
  auto it = conns.find(fd);
  if (it != conns.end()) {
    evicted -= it->second.evicted;
    parked -= it->second.parked;
    conns.erase(it);
  }
  ::close(fd);
  --active;
  conn_cv.notify_all();
}

void LiveWebServer::Impl::serve(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // The whole head within one deadline: a client sending a byte now and then
  // must not hold its thread for longer.
  const auto head_deadline = Clock::now() + limits.head_time;
  std::string buf;
  size_t head = 0;
  char chunk[4096];
  while ((head = http::head_length(buf)) == 0) {
    if (buf.size() > http::kMaxHead) {
      send_all(fd, http::text_reply(buf.find('\n') == std::string::npos ? 414 : 431,
                                    "request head too large\n"));
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(head_deadline - Clock::now());
    if (left.count() <= 0) {
      send_all(fd, http::text_reply(408, "request head too slow\n"));
      return;
    }
    timeval wait{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // deadline: answered above
    if (n <= 0) return;  // gone, or shut down to make room: nothing to answer
    buf.append(chunk, size_t(n));
  }
  head_done(fd);
  if (head > http::kMaxHead) {
    send_all(fd, http::text_reply(431, "request head too large\n"));
    return;
  }
  int status = 0;
  std::optional<http::Request> req =
      http::parse_head(std::string_view(buf).substr(0, head), &status);
  if (!req) {
    if (status) send_all(fd, http::text_reply(status, "bad request\n"));
    return;
  }
  if (auto why = refusal(*req)) {
    send_all(fd, http::text_reply(403, *why));
    return;
  }
  if (req->method != "GET") {
    send_all(fd, http::text_reply(501, "unsupported method\n"));
    return;
  }
  if (dispatch(fd, *req)) ::shutdown(fd, SHUT_WR);
}

// Only this machine's own pages and programs may talk to the engine: a page of
// another site could otherwise steer it or read the camera picture.
std::optional<std::string> LiveWebServer::Impl::refusal(const http::Request& req) const {
  const std::string p = std::to_string(port);
  if (req.count("Host") != 1 || req.count("Origin") > 1) return "bad host\n";
  if (req.count("Sec-Fetch-Site") > 1) return "cross-site request\n";
  const std::string& host = *req.header("Host");
  // The core names the engine "127.0.0.1" without a port; a page names it with one.
  const bool host_ok = http::iequals(host, "127.0.0.1:" + p) ||
                       http::iequals(host, "localhost:" + p) || http::iequals(host, "127.0.0.1") ||
                       http::iequals(host, "localhost");
  if (!host_ok) return "bad host\n";
  if (const std::string* origin = req.header("Origin")) {
    const bool origin_ok = http::iequals(*origin, "http://127.0.0.1:" + p) ||
                           http::iequals(*origin, "http://localhost:" + p);
    if (!origin_ok) return "cross-site request\n";
  }
  if (const std::string* site = req.header("Sec-Fetch-Site")) {
    if (http::iequals(*site, "cross-site") || http::iequals(*site, "same-site"))
      return "cross-site request\n";
  }
  return std::nullopt;
}

bool LiveWebServer::Impl::token_ok(const http::Request& req) const {
  if (token.empty()) return true;
  const std::string* got = req.header("X-Lumivarn-Token");
  return got && secure_equal(*got, token);
}

// Answers one GET; true when the reply went out whole.
bool LiveWebServer::Impl::dispatch(int fd, const http::Request& req) {
  const std::string& path = req.target;
  std::shared_ptr<const ControlTable> table;
  std::shared_ptr<BlackBox> box;
  {
    std::lock_guard lock(attach_mu);
    table = control;
    box = blackbox;
  }
  for (const auto& [name, handler] : *table) {
    if (path.size() > name.size() && path[0] == '/' && path.compare(1, name.size(), name) == 0) {
      if (!token_ok(req)) return send_all(fd, http::text_reply(403, "token required\n"));
      std::string body = handler(path);
      return send_all(fd, http::reply_head(200, {{"Content-Type", "text/plain; charset=utf-8"}}),
                      body);
    }
  }
  if (path.starts_with("/dump")) {
    if (!token_ok(req)) return send_all(fd, http::text_reply(403, "token required\n"));
    {
      std::lock_guard lock(dump_mu);
      if (dump_requests >= limits.dumps)
        return send_all(fd, http::text_reply(503, "too many dump requests\n"));
      ++dump_requests;
    }
    struct Leave {
      Impl& s;
      ~Leave() {
        std::lock_guard lock(s.dump_mu);
        --s.dump_requests;
      }
    } leave{*this};
    park(fd);
    std::optional<std::string> folder = shared_dump(box);
    if (stopping && !folder) return false;
    std::string body = folder && !folder->empty() ? *folder : "nothing recorded yet";
    return send_all(fd, http::reply_head(200, {{"Content-Type", "text/plain; charset=utf-8"}}),
                    body);
  }
  if (path.starts_with("/frame_small")) {
    if (!token_ok(req)) return send_all(fd, http::text_reply(403, "token required\n"));
    return frame_small(fd, req);
  }
  if (!path.starts_with("/stream")) {
    return send_all(fd, http::reply_head(200, {{"Content-Type", "text/html"}}),
                    path.starts_with("/obs") ? OBS_PAGE : PAGE);
  }
  // The streams need no token (streaming programs open them by address), so
  // only this user's own programs may watch.
  if (peer_uid(fd) != ::geteuid()) return send_all(fd, http::reply_head(403));
  stream(fd, path.starts_with("/stream_obs")     ? CLEAN
             : path.starts_with("/stream_small") ? SMALL
                                                 : VIEW);
  return false;
}

bool LiveWebServer::Impl::frame_small(int fd, const http::Request& req) {
  const std::string& path = req.target;
  Jpeg jpeg;
  uint64_t seq = 0;
  {
    std::unique_lock lock(cv_mu);
    small_until = wall_now() + 1.0;
    const auto deadline = Clock::now() + kPollWait;
    if (!jpg[SMALL] || path.find("after=") == std::string::npos) {
      cv.wait_until(lock, deadline, [&] { return jpg[SMALL] || stopping; });
    } else {
      const int64_t after = parse_after(path);
      auto newer = [&] { return after < 0 || small_seq > uint64_t(after); };
      cv.wait_until(lock, deadline, [&] { return newer() || stopping; });
    }
    jpeg = jpg[SMALL];
    seq = small_seq;
  }
  if (!jpeg) return send_all(fd, http::reply_head(204));
  http::Headers h = {{"Content-Type", "image/jpeg"},
                     {"Content-Length", std::to_string(jpeg->size())},
                     {"X-Seq", std::to_string(seq)}};
  // The local page that asked may read the picture; no other site may.
  if (const std::string* origin = req.header("Origin"))
    h.emplace_back("Access-Control-Allow-Origin", *origin);
  h.emplace_back("Access-Control-Expose-Headers", "X-Seq");
  h.emplace_back("Cache-Control", "no-store");
  return send_all(fd, http::reply_head(200, h),
                  std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

void LiveWebServer::Impl::stream(int fd, Kind key) {
  struct Seat {
    std::atomic<int>& count;
    const int before;
    explicit Seat(std::atomic<int>& c) : count(c), before(c.fetch_add(1)) {}
    ~Seat() { --count; }
  };
  const Seat seat(all_viewers);
  if (seat.before >= limits.viewers) {
    send_all(fd, http::text_reply(503, "too many viewers\n"));
    return;
  }
  // A viewer may stop reading for a while (a hidden tab); it is not cut off for that.
  timeval no_limit{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof no_limit);
  if (!send_all(fd,
                http::reply_head(200, {{"Content-Type", "multipart/x-mixed-replace; boundary=f"},
                                       {"Cache-Control", "no-cache"}})))
    return;
  struct Viewer {
    std::atomic<int>& count;
    explicit Viewer(std::atomic<int>& c) : count(c) { ++count; }
    ~Viewer() { --count; }
  };
  Viewer viewer(viewers[key]);
  Jpeg last;
  while (!stopping) {
    {
      std::unique_lock lock(cv_mu);
      cv.wait_for(lock, kStreamWait, [&] { return jpg[key] != last || stopping; });
      if (stopping) return;
      last = jpg[key];
    }
    if (!last) continue;
    std::string head =
        "--f\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(last->size()) +
        "\r\n\r\n";
    iovec iov[3] = {{head.data(), head.size()},
                    {const_cast<unsigned char*>(last->data()), last->size()},
                    {const_cast<char*>("\r\n"), 2}};
    if (!send_all(fd, iov, 3)) return;  // the viewer has gone
  }
}

void LiveWebServer::Impl::put(const cv::Mat& view, const cv::Mat& clean, const std::string& bar) {
  if (viewers[VIEW] == 0 && viewers[CLEAN] == 0 && viewers[SMALL] == 0 && wall_now() >= small_until)
    return;
  {
    std::lock_guard lock(raw_mu);
    raw.emplace(Raw{view, clean, bar});
  }
  raw_cv.notify_one();
}

void LiveWebServer::Impl::jpeg_encoder() {
  for (;;) {
    Raw pair;
    {
      std::unique_lock lock(raw_mu);
      raw_cv.wait(lock, [&] { return raw.has_value() || stopping; });
      if (stopping) return;
      pair = std::move(*raw);
      raw.reset();
    }
    try {
      auto encode = [](const cv::Mat& m, int quality) -> Jpeg {
        std::vector<unsigned char> out;
        if (!cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, quality})) return nullptr;
        return std::make_shared<const std::vector<unsigned char>>(std::move(out));
      };
      Jpeg view, clean, small;
      if (viewers[VIEW] > 0 && !pair.view.empty()) {
        cv::Mat m;
        cv::resize(pair.view, m, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
        view = encode(m, 80);
      }
      if (viewers[CLEAN] > 0) clean = encode(pair.clean, 92);
      if (viewers[SMALL] > 0 || wall_now() < small_until) {
        cv::Mat m;
        cv::resize(pair.clean, m, small_size(pair.clean.cols, pair.clean.rows), 0, 0,
                   cv::INTER_AREA);
        if (!pair.bar.empty()) draw_status_bar(m, pair.bar, double(m.cols) / pair.clean.cols);
        small = encode(m, 85);
      }
      {
        std::lock_guard lock(cv_mu);
        if (small) {
          jpg[SMALL] = std::move(small);
          ++small_seq;
        }
        if (view) jpg[VIEW] = std::move(view);
        if (clean) jpg[CLEAN] = std::move(clean);
      }
      cv.notify_all();
    } catch (const std::exception& e) {
      // One bad picture must not end the previews: report it and take the next.
      report(std::string("preview encoder: ") + e.what());
    }
  }
}

void LiveWebServer::Impl::stop() {
  stopping = true;
  ::shutdown(listen_fd, SHUT_RDWR);  // wakes every thread waiting in accept()
  { std::lock_guard lock(raw_mu); }
  raw_cv.notify_all();
  if (encoder_thread.joinable()) encoder_thread.join();
  { std::lock_guard lock(cv_mu); }
  cv.notify_all();
  { std::lock_guard lock(dump_mu); }
  dump_cv.notify_all();
  std::unique_lock lock(conn_mu);
  for (const auto& c : conns) ::shutdown(c.first, SHUT_RDWR);
  // A command handler or a dump may still be running; it finishes on its own.
  conn_cv.wait_for(lock, std::chrono::seconds(5), [&] { return active == 0; });
}

LiveWebServer::LiveWebServer(int port) : LiveWebServer(port, lv::env::get("LIVE_TOKEN")) {}

LiveWebServer::LiveWebServer(int port, std::optional<std::string> token)
    : LiveWebServer(port, std::move(token), Limits{}) {}

LiveWebServer::LiveWebServer(int port, std::optional<std::string> token, Limits limits)
    : impl_(std::make_shared<Impl>()) {
  if (port < 0 || port > 65535)
    throw std::invalid_argument("port out of range: " + std::to_string(port));
  if (limits.connections < 1 || limits.viewers < 0 || limits.head_time.count() <= 0 ||
      limits.dumps < 1)
    throw std::invalid_argument("server limits must be positive");
  impl_->token = token.value_or("");
  impl_->limits = limits;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(),
                            "cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  {
    std::lock_guard lock(impl_->conn_mu);
    impl_->start_acceptor();
    if (impl_->acceptors == 0) throw std::runtime_error("cannot start the server's first thread");
  }
  impl_->encoder_thread = std::thread([impl = impl_.get()] { impl->jpeg_encoder(); });
}

LiveWebServer::~LiveWebServer() {
  impl_->stop();
}

int LiveWebServer::port() const {
  return impl_->port;
}

void LiveWebServer::set_control(ControlTable control) {
  auto table = std::make_shared<const ControlTable>(std::move(control));
  std::lock_guard lock(impl_->attach_mu);
  impl_->control = std::move(table);
}

void LiveWebServer::set_blackbox(std::shared_ptr<BlackBox> blackbox) {
  std::lock_guard lock(impl_->attach_mu);
  impl_->blackbox = std::move(blackbox);
}

void LiveWebServer::attach(EngineContext& ctx) {
  set_blackbox(ctx.blackbox());
  set_control(ctx.control_table());
}

void LiveWebServer::put(const cv::Mat& view, const cv::Mat& clean, const std::string& bar) {
  impl_->put(view, clean, bar);
}

int LiveWebServer::viewers(Kind k) const {
  return impl_->viewers[k];
}

uint64_t LiveWebServer::small_seq() const {
  std::lock_guard lock(impl_->cv_mu);
  return impl_->small_seq;
}

}  // namespace lv::feedhost
