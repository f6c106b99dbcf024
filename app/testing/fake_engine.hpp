// A stand-in for the engine's local server in tests: it records every request
// and answers each with the raw bytes its handler gives (nullopt: close
// without a reply). One thread per connection, as the engine serves them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lv::app::testing {

// A request line such as "GET /status HTTP/1.0" gives the path "/status", the text between the
// first two spaces; with fewer spaces the path stays empty.
struct SeenRequest {
  std::string head;  // request line and headers, without the blank line
  std::string path;
};

// An accept thread hands each connection to its own thread, which reads one head, records it, asks
// the handler and closes; seen_, handler_ and conns_ are shared under mu_.
class FakeEngine {
 public:
  using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;

  // On a free port, or on `port` (another program holding the engine's).
  explicit FakeEngine(Handler handler, int port = 0) : handler_(std::move(handler)) {
    // CLOEXEC keeps this socket out of any program a child process execs.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      ::close(fd_);
      throw std::runtime_error("fake engine: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeEngine() {
    stop_ = true;
    // accept_loop sees stop_ within its 20 ms poll, so this join ends soon, and the socket is
    // closed only after it.
    accept_thread_.join();
    ::close(fd_);
    std::vector<Conn> conns;
    {
      std::lock_guard lock(mu_);
      // The list is swapped out under the lock and joined outside it, since each serving thread
      // takes mu_ in serve.
      conns.swap(conns_);
    }
    for (Conn& k : conns) k.thread.join();
  }

  int port() const { return port_; }
  // A connection that has already copied the old handler keeps using it.
  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : requests()) out.push_back(r.path);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // There is no Content-Length: under HTTP/1.0 the body ends when serve closes the connection.
  static std::string ok(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The flag is shared by the thread and its Conn, so it lives as long as either of them.
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mu_);
      // Finished connections are joined as new ones come, so a long run
      // does not pile up threads.
      std::erase_if(conns_, [](Conn& k) {
        if (!*k.done) return false;
        k.thread.join();
        return true;
      });
      conns_.push_back({std::thread([this, c, done] {
                          serve(c);
                          *done = true;
                        }),
                        done});
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    // Reads until the blank line; if the peer closes first, the partial head is still recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    req.head = head.substr(0, head.find("\r\n\r\n"));
    const size_t sp = req.head.find(' ');
    const size_t sp2 = req.head.find(' ', sp + 1);
    if (sp != std::string::npos && sp2 != std::string::npos)
      req.path = req.head.substr(sp + 1, sp2 - sp - 1);
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      // The handler is copied under the lock and called outside it, so a slow handler does not
      // hold up other connections or set_handler.
      h = handler_;
    }
    if (std::optional<std::string> reply = h(req)) {
      std::string_view rest = *reply;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, and
        // send may write only part, hence the loop.
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Conn> conns_;
  std::vector<SeenRequest> seen_;
};

}  // namespace lv::app::testing
