/*
 * Runs the local socket through which applications feed the sink stream. Each accepted connection
 * from the same user is greeted with a Hello naming the device and its two streams, and becomes a
 * Peer kept in arrival order. A peer sends Start with a memfd; once it is checked and mapped, the
 * peer becomes the one supplier, other supplying peers are destroyed, and the sink stream is
 * authorized and started. SinkStream then pulls pictures through request, which is answered from
 * the latest Frame message, and scheduled sends back the host time. A loop timer destroys peers
 * that do not start within kStartTime and resumes accepting after a pause forced by running out of
 * descriptors.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "camera-extension/service/host.hpp"

namespace lv::camera::host {

using namespace lv::camera::wire;

// One connected application. It supplies the sink stream once it started it.
class SinkServer::Peer : public SinkSupplier {
 public:
  // since_ns is the acceptance time; the server's timer uses it to expire a peer that never
  // starts.
  Peer(SinkServer& server, int fd, int64_t since_ns)
      : server_(server), fd_(fd), since_ns_(since_ns) {
    source_ = pw_loop_add_io(server.loop_, fd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                             &Peer::on_io, this);
  }
  // Detaching first clears this peer as the sink's client and switches the device sink off if it
  // was running. The loop source is removed before the descriptor is closed.
  ~Peer() override {
    server_.device_.sink().detach(this);
    if (source_) pw_loop_destroy_source(server_.loop_, source_);
    ::close(fd_);
    if (map_) ::munmap(map_, map_bytes_);
  }
  int fd() const { return fd_; }
  bool supplies() const { return supplies_; }
  int64_t since_ns() const { return since_ns_; }

  // A frame that arrived before the stream asked is answered at once. Otherwise the callback waits
  // in done_ for the next Frame message, and a later request replaces an earlier one.
  void request(Done done) override {
    if (pending_frame_) {
      Frame f = *pending_frame_;
      pending_frame_.reset();
      answer(done, f);
      return;
    }
    done_ = std::move(done);
  }

  // Acknowledges a picture the sink took: status 0 with the host time.
  void scheduled(uint64_t seq, uint64_t host_ns) override { reply(seq, host_ns, 0); }

 private:
  static void on_io(void* data, int, uint32_t mask) {
    auto* self = static_cast<Peer*>(data);
    // read_all runs before the mask is checked, so messages that arrived with a hang-up are still
    // handled. drop destroys this Peer, so nothing may touch self afterwards.
    if (!self->read_all() || (mask & (SPA_IO_HUP | SPA_IO_ERR) && !(mask & SPA_IO_IN)))
      self->server_.drop(self);  // deletes self
  }

  // False once the application is gone.
  bool read_all() {
    // Drains every queued message until the non-blocking socket reports EAGAIN.
    for (;;) {
      alignas(8) unsigned char buf[256];
      // Receives a descriptor passed with the message, or stays -1.
      int fd = -1;
      ssize_t n = receive_message(fd_, buf, sizeof buf, &fd, false);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EMSGSIZE) continue;  // oversized: dropped whole
      // n == 0 means the application closed its end; any other error also ends the peer.
      if (n <= 0) return false;
      switch (message_type(buf, n)) {
        case kStart: {
          Start s;
          std::memcpy(&s, buf, sizeof s);
          start(s, fd);
          fd = -1;
          break;
        }
        case kFrame: {
          Frame f;
          std::memcpy(&f, buf, sizeof f);
          frame(f);
          break;
        }
        default:
          break;  // unknown or mis-sized: ignored
      }
      // A descriptor sent with any other message is closed so it does not leak.
      if (fd >= 0) ::close(fd);
    }
  }

  // A Started reply goes out for every Start, failed or not. Stream 1 is the sink in the Hello
  // list, and the memfd must match the fixed frame layout exactly.
  void start(const Start& s, int fd) {
    int status = 0;
    if (s.stream != 1) {
      status = EINVAL;  // only the sink is fed through here
    } else if (fd < 0 || s.width != kWidth || s.height != kHeight || s.stride != kStride ||
               s.bytes != kFrameBytes || !memfd_holds(fd, kFrameBytes)) {
      status = EINVAL;
    } else {
      void* p = ::mmap(nullptr, kFrameBytes, PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        status = errno;
      } else {
        // A repeated Start replaces the earlier mapping.
        if (map_) ::munmap(map_, map_bytes_);
        map_ = static_cast<uint8_t*>(p);
        map_bytes_ = kFrameBytes;
      }
    }
    if (fd >= 0) ::close(fd);
    Started ans;
    ans.status = status;
    send_message(fd_, &ans, sizeof ans);
    // A failed Start leaves supplies_ as it was, so a waiting peer still expires at its deadline.
    if (status != 0) return;
    supplies_ = true;
    // started runs before authorize, so a previous supplier's destructor still finds itself as the
    // sink's client and switches the sink off. authorize and start then hand the sink to this peer
    // under a new chain.
    server_.started(this);
    SinkStream& sink = server_.device_.sink();
    if (sink.authorize(this)) sink.start();
  }

  void frame(const Frame& f) {
    // A Frame before a successful Start is refused with EINVAL.
    if (!map_) {
      reply(f.seq, 0, EINVAL);
      return;
    }
    if (done_) {
      Done d = std::move(done_);
      done_ = nullptr;
      answer(d, f);
    } else {
      // Only the latest frame is kept; an unclaimed earlier one is overwritten without any reply.
      pending_frame_ = f;  // asked for at the next request
    }
  }

  void answer(const Done& done, const Frame& f) {
    // Returning error true makes SinkStream retry after kRetryDelay rather than at once.
    if (f.width != kWidth || f.height != kHeight || f.stride != kStride) {
      reply(f.seq, 0, EINVAL);  // the application scales; a wrong size is refused
      done(std::nullopt, true);
      return;
    }
    // pic lives on this stack frame, so the sample's pointer is valid only during the done call.
    // SinkStream::completed uses it synchronously through sinkFrame.
    const Picture pic{map_, kWidth, kHeight, kStride};
    done(SinkSample{&pic, f.seq}, false);
  }

  void reply(uint64_t seq, uint64_t host_ns, int status) {
    wire::Done d;
    d.seq = seq;
    d.host_ns = host_ns;
    d.status = status;
    send_message(fd_, &d, sizeof d);
  }

  SinkServer& server_;
  int fd_;
  int64_t since_ns_;
  // Set once Start succeeds. The server counts peers without it as waiting and gives them a start
  // deadline.
  bool supplies_ = false;
  spa_source* source_ = nullptr;
  uint8_t* map_ = nullptr;
  size_t map_bytes_ = 0;
  // Non-empty while the sink stream waits for the next Frame message.
  Done done_;
  std::optional<Frame> pending_frame_;
};

SinkServer::SinkServer(pw_loop* loop, DeviceSource& device) : loop_(loop), device_(device) {}

SinkServer::~SinkServer() {
  // Peers go first because their destructors still use loop_ and device_.
  peers_.clear();
  if (timer_) pw_loop_destroy_source(loop_, timer_);
  if (source_) pw_loop_destroy_source(loop_, source_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

bool SinkServer::listen(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = "socket path too long: " + path;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::error_code ec;
  const auto folder = std::filesystem::path(path).parent_path();
  if (!std::filesystem::exists(folder, ec)) {
    // The folder gets mode 0700 only when created here; an existing folder keeps its mode.
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  // A service already answering keeps its socket; a stale file is replaced.
  if (wire::SinkLink::open(path, 1000)) {
    *why = "another camera service is running at " + path;
    return false;
  }
  ::unlink(path.c_str());
  // SOCK_SEQPACKET keeps message boundaries, so each receive yields one whole message.
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd_, 8) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  // A reserved descriptor, given up when accept fails for lack of descriptors.
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  timer_ = pw_loop_add_timer(loop_, &SinkServer::on_timer, this);
  source_ = pw_loop_add_io(loop_, fd_, SPA_IO_IN, false, &SinkServer::on_accept, this);
  // On failure fd_ and path_ stay set, so the destructor still closes and unlinks the socket.
  return source_ != nullptr && timer_ != nullptr;
}

void SinkServer::on_accept(void* data, int, uint32_t) {
  auto* self = static_cast<SinkServer*>(data);
  for (;;) {
    int fd = ::accept4(self->fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Without this, the pending connection would keep the listening socket readable and wake the
      // loop endlessly.
      if ((errno == EMFILE || errno == ENFILE) && self->spare_fd_ >= 0) {
        // Take the waiting connection with the spare descriptor and close it,
        // so the loop does not wake for it again and again.
        ::close(self->spare_fd_);
        self->spare_fd_ = -1;
        int taken = ::accept4(self->fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) ::close(taken);
        self->spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The loop carries on only if the connection was taken and the spare reopened; otherwise
        // accepting pauses.
        if (taken >= 0 && self->spare_fd_ >= 0) continue;
      }
      self->pause_accepting();  // no spare to use: listen again a little later
      break;
    }
    // Connections failing peer_is_own_user are closed before any greeting.
    if (!peer_is_own_user(fd)) {
      ::close(fd);
      continue;
    }
    Hello hello;
    // Index 0 is the source and index 1 the sink, which is why Start accepts only stream 1.
    hello.n_streams = 2;
    std::strncpy(hello.device_uid, kDeviceUid, sizeof(hello.device_uid) - 1);
    std::strncpy(hello.streams[0], self->device_.source().name(), sizeof(hello.streams[0]) - 1);
    std::strncpy(hello.streams[1], self->device_.sink().name(), sizeof(hello.streams[1]) - 1);
    if (!send_message(fd, &hello, sizeof hello)) {
      ::close(fd);
      continue;
    }
    // Room for the newcomer among the peers that have not started.
    size_t waiting = 0;
    for (const auto& p : self->peers_) waiting += !p->supplies();
    // With the cap reached, the oldest waiting peer is destroyed, closing its socket, before the
    // newcomer is added.
    if (waiting >= kMaxWaiting) {
      for (auto it = self->peers_.begin(); it != self->peers_.end(); ++it)
        if (!(*it)->supplies()) {
          self->peers_.erase(it);  // the oldest: peers_ is in order of arrival
          break;
        }
    }
    self->peers_.push_back(std::make_unique<Peer>(*self, fd, self->clock_.now_ns()));
  }
  // Rearms so that a new peer's start deadline is covered.
  self->arm_timer();
}

void SinkServer::on_timer(void* data, uint64_t) {
  auto* self = static_cast<SinkServer*>(data);
  const int64_t now = self->clock_.now_ns();
  self->peers_.remove_if([now](const std::unique_ptr<Peer>& p) {
    return !p->supplies() && now - p->since_ns() >= kStartTime;
  });
  if (self->paused_ && now >= self->resume_ns_) {
    self->paused_ = false;
    if (self->spare_fd_ < 0) self->spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pw_loop_update_io(self->loop_, self->source_, SPA_IO_IN);
  }
  self->arm_timer();
}

void SinkServer::pause_accepting() {
  // 200'000'000 ns is 0.2 s.
  constexpr int64_t kPause = 200'000'000;
  paused_ = true;
  resume_ns_ = clock_.now_ns() + kPause;
  // A mask of 0 stops accept wake-ups until on_timer restores SPA_IO_IN.
  pw_loop_update_io(loop_, source_, 0);
}

void SinkServer::arm_timer() {
  // The next wake-up is the earliest of the resume time and each waiting peer's deadline.
  // Supplying peers have no deadline.
  int64_t next = paused_ ? resume_ns_ : INT64_MAX;
  for (const auto& p : peers_)
    if (!p->supplies()) next = std::min(next, p->since_ns() + kStartTime);
  timespec value{0, 0};  // all zero: disarmed
  if (next != INT64_MAX) {
    // The floor of 1 ms keeps a deadline already past from producing an all-zero value, which
    // would disarm the timer. If next was 3 ms ago, wait is 1'000'000, giving tv_sec 0 and tv_nsec
    // 1'000'000. A wait of 2'500'000'000 gives 2 s and 500'000'000 ns.
    const int64_t wait = std::max<int64_t>(next - clock_.now_ns(), 1'000'000);
    value.tv_sec = time_t(wait / 1'000'000'000);
    value.tv_nsec = long(wait % 1'000'000'000);
  }
  pw_loop_update_timer(loop_, timer_, &value, nullptr, false);
}

void SinkServer::started(Peer* peer) {
  // Destroys every other supplying peer, so only one application feeds the sink at a time.
  peers_.remove_if(
      [peer](const std::unique_ptr<Peer>& p) { return p.get() != peer && p->supplies(); });
  arm_timer();
}

void SinkServer::drop(Peer* peer) {
  // Destroys the peer; the caller must not use it afterwards.
  peers_.remove_if([peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
}

}  // namespace lv::camera::host
