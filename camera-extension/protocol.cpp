/*
 * Implements the client end of a local packet-socket link that hands the service pictures through
 * shared memory. Messages are fixed-size structs that begin with a Header, and message_type
 * accepts one only when the magic matches and the length equals its type's size. SinkLink::open
 * connects, checks the peer runs as the same user, and reads a Hello naming the device and at most
 * two streams. start then maps a sealed one-frame memfd, passes it with Start and waits for
 * Started. submit announces one Frame at a time in that mapping, and poll drains Done replies so
 * the next submit can go.
 */
#include "camera-extension/protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "camera-extension/device.hpp"

namespace lv::camera::wire {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Retries when interrupted by a signal; returns true only if fd becomes readable within the
// timeout.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

std::string socket_path() {
  std::string run = env_or_empty("XDG_RUNTIME_DIR");
  // The runtime dir is used only if set and absolute. Otherwise the path goes under XDG_CACHE_HOME
  // if that is absolute, or else under $HOME/.cache.
  if (!run.empty() && run[0] == '/') return run + "/lumivarn-camera.sock";
  std::string cache = env_or_empty("XDG_CACHE_HOME");
  if (cache.empty() || cache[0] != '/') cache = env_or_empty("HOME") + "/.cache";
  return cache + "/LumivarnLive/camera.sock";
}

bool send_message(int fd, const void* data, size_t size, int pass_fd) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The control buffer is sized and aligned for one descriptor, and is attached only when pass_fd
  // is non-negative.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; success means the whole
  // message went as one packet.
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

ssize_t receive_message(int fd, void* buf, size_t cap, int* got_fd, bool wait) {
  if (got_fd) *got_fd = -1;
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for up to four passed descriptors in one message.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  // Received descriptors are close-on-exec; with wait false the call does not block.
  do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The number of descriptors is derived from the payload length of this control message.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int f;
      std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // Only the first descriptor is handed out, and only when got_fd is given; every other one is
      // closed.
      if (got_fd && *got_fd < 0)
        *got_fd = f;
      else
        ::close(f);
    }
  }
  // Truncated data or control rejects the whole message: the kept descriptor is closed and errno
  // set to EMSGSIZE.
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    if (got_fd && *got_fd >= 0) {
      ::close(*got_fd);
      *got_fd = -1;
    }
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

uint32_t message_type(const void* buf, ssize_t n) {
  // Returns 0 for input that is too short, has the wrong magic or an unknown type, or whose length
  // differs from its type's struct size.
  if (n < static_cast<ssize_t>(sizeof(Header))) return 0;
  Header h;
  std::memcpy(&h, buf, sizeof h);
  if (h.magic != kMagic) return 0;
  size_t want = 0;
  switch (h.type) {
    case kHello:
      want = sizeof(Hello);
      break;
    case kStart:
      want = sizeof(Start);
      break;
    case kStarted:
      want = sizeof(Started);
      break;
    case kFrame:
      want = sizeof(Frame);
      break;
    case kDone:
      want = sizeof(Done);
      break;
    default:
      return 0;
  }
  return static_cast<size_t>(n) == want ? h.type : 0;
}

bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  return cred.uid == ::getuid();
}

int make_picture_memfd(size_t bytes) {
  // Sealing is allowed so the size can be fixed: no shrink, no grow, and F_SEAL_SEAL stops further
  // seal changes.
  int fd = ::memfd_create("lumivarn-camera-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool memfd_holds(int fd, size_t bytes) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Requires the shrink seal and a regular file at least `bytes` long, so a mapping of that size
  // stays backed.
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size >= 0 && static_cast<uint64_t>(st.st_size) >= bytes;
}

std::unique_ptr<SinkLink> SinkLink::open(const std::string& path, int timeout_ms) {
  sockaddr_un addr{};
  // sun_path must hold the path plus its terminator.
  if (path.size() >= sizeof(addr.sun_path)) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::unique_ptr<SinkLink> link(new SinkLink);
  link->fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (link->fd_ < 0) return nullptr;
  // Each early return destroys link, whose destructor closes fd_.
  if (::connect(link->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  // The service must be ours too: a socket someone else made is not.
  if (!peer_is_own_user(link->fd_)) return nullptr;
  if (!wait_readable(link->fd_, timeout_ms)) return nullptr;
  Hello hello;
  ssize_t n = receive_message(link->fd_, &hello, sizeof hello, nullptr, false);
  if (message_type(&hello, n) != kHello) return nullptr;
  // strnlen bounds each copy to 64 bytes. At most two stream names are kept, whatever n_streams
  // says.
  link->hello_.device_uid.assign(hello.device_uid, strnlen(hello.device_uid, 64));
  for (uint32_t i = 0; i < hello.n_streams && i < 2; ++i)
    link->hello_.streams.emplace_back(hello.streams[i], strnlen(hello.streams[i], 64));
  return link;
}

SinkLink::~SinkLink() {
  close();
  if (pixels_) ::munmap(pixels_, map_bytes_);
}

void SinkLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SinkLink::start(uint32_t stream, int timeout_ms) {
  // Fails when not connected or when a mapping already exists from an earlier start.
  if (fd_ < 0 || pixels_) return false;
  const int mfd = make_picture_memfd(kFrameBytes);
  if (mfd < 0) return false;
  void* p = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
  if (p == MAP_FAILED) {
    ::close(mfd);
    return false;
  }
  pixels_ = static_cast<uint8_t*>(p);
  map_bytes_ = kFrameBytes;
  Start msg;
  msg.stream = stream;
  msg.width = kWidth;
  msg.height = kHeight;
  msg.stride = static_cast<uint32_t>(kStride);
  msg.bytes = kFrameBytes;
  const bool sent = send_message(fd_, &msg, sizeof msg, mfd);
  ::close(mfd);
  if (!sent || !wait_readable(fd_, timeout_ms)) return false;
  Started ans;
  ssize_t n = receive_message(fd_, &ans, sizeof ans, nullptr, false);
  return message_type(&ans, n) == kStarted && ans.status == 0;
}

bool SinkLink::poll() {
  while (fd_ >= 0) {
    Done ans;
    ssize_t n = receive_message(fd_, &ans, sizeof ans, nullptr, false);
    // Nothing left to read means the link is still up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // 0 means the peer closed; the link is then closed, so later calls fail.
    if (n <= 0) {  // closed or broken
      close();
      return false;
    }
    if (message_type(&ans, n) != kDone) continue;  // nothing else is expected now
    // Only a Done for the outstanding seq counts; other Done messages are ignored. A non-zero
    // status is counted as refused but still frees the link.
    if (busy_ && ans.seq == seq_) {
      busy_ = false;
      ++done_;
      if (ans.status != 0) ++refused_;
    }
  }
  return false;
}

bool SinkLink::submit(uint64_t seq, int64_t pts_ns, int64_t duration_ns) {
  // One frame at a time: refused until the previous frame's Done has arrived.
  if (fd_ < 0 || !pixels_ || busy_) return false;
  Frame msg;
  msg.seq = seq;
  msg.width = kWidth;
  msg.height = kHeight;
  msg.stride = static_cast<uint32_t>(kStride);
  msg.pts_ns = pts_ns;
  msg.duration_ns = duration_ns;
  // A failed send closes the link, so later calls fail at once.
  if (!send_message(fd_, &msg, sizeof msg)) {
    close();
    return false;
  }
  seq_ = seq;
  busy_ = true;
  return true;
}

}  // namespace lv::camera::wire
