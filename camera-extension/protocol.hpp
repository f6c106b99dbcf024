// The sink's wire: how our application reaches the camera service.
//
// A SOCK_SEQPACKET Unix socket (mode 0600) in $XDG_RUNTIME_DIR, else in the
// cache folder; only processes of our own user are served (SO_PEERCRED).
//   service -> app   Hello    device UID and stream names, on accept
//   app -> service   Start    stream index + one memfd holding a 1920 × 1080
//                             BGRA picture, sealed against shrinking
//   service -> app   Started  0 or an errno value
//   app -> service   Frame    the memfd holds a new picture
//   service -> app   Done     the picture went out (or was refused); the app
//                             writes the memfd again only after this answer
// The sink start ends with the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lv::camera::wire {

inline constexpr uint32_t kMagic = 0x53435654;  // "TVCS"
enum Type : uint32_t { kHello = 1, kStart = 2, kStarted = 3, kFrame = 4, kDone = 5 };

struct Header {
  uint32_t magic = kMagic;
  uint32_t type = 0;
};
struct Hello {
  Header h{kMagic, kHello};
  uint32_t n_streams = 0;
  uint32_t reserved = 0;
  char device_uid[64] = {};
  char streams[2][64] = {};
};
struct Start {
  Header h{kMagic, kStart};
  uint32_t stream = 0;
  uint32_t width = 0, height = 0, stride = 0;
  uint64_t bytes = 0;
};
struct Started {
  Header h{kMagic, kStarted};
  int32_t status = 0;
  uint32_t reserved = 0;
};
struct Frame {
  Header h{kMagic, kFrame};
  uint64_t seq = 0;
  uint32_t width = 0, height = 0, stride = 0, reserved = 0;
  int64_t pts_ns = 0;
  int64_t duration_ns = 0;
};
struct Done {
  Header h{kMagic, kDone};
  uint64_t seq = 0;
  uint64_t host_ns = 0;
  int32_t status = 0;  // 0 sent, else an errno value (EINVAL: wrong size)
  uint32_t reserved = 0;
};

// $XDG_RUNTIME_DIR/lumivarn-camera.sock, else <cache folder>/camera.sock
// ($XDG_CACHE_HOME/LumivarnLive, else ~/.cache/LumivarnLive).
std::string socket_path();

// One message, optionally carrying one descriptor. False on any failure.
bool send_message(int fd, const void* data, size_t size, int pass_fd = -1);
// One message into buf: its length (0 = peer closed), or -1 with errno set.
// A descriptor that came with it is stored in *got_fd (else -1); descriptors
// beyond one, or with no place to go, are closed.
ssize_t receive_message(int fd, void* buf, size_t cap, int* got_fd, bool wait);
// The type of a message of exactly the size its type has, else 0.
uint32_t message_type(const void* buf, ssize_t n);

// The peer runs as our own user.
bool peer_is_own_user(int fd);

// A memfd of `bytes`, sealed against shrinking; -1 on failure.
int make_picture_memfd(size_t bytes);
// A sealed-against-shrinking regular file of at least `bytes`.
bool memfd_holds(int fd, size_t bytes);

// The application's end of the sink: connect, read the hello, start a stream
// with one shared picture, then hand pictures over one at a time.
class SinkLink {
 public:
  struct HelloInfo {
    std::string device_uid;
    std::vector<std::string> streams;
  };
  // Connects and reads the hello (waiting at most `timeout_ms`: the feed's
  // timer waits meanwhile); null when no service answers.
  static std::unique_ptr<SinkLink> open(const std::string& path, int timeout_ms = 250);
  ~SinkLink();
  SinkLink(const SinkLink&) = delete;
  SinkLink& operator=(const SinkLink&) = delete;

  const HelloInfo& hello() const { return hello_; }
  // Starts `stream` with a fresh 1920 × 1080 BGRA memfd; true when accepted.
  bool start(uint32_t stream, int timeout_ms = 250);

  // Reads the service's answers without waiting; false once it is gone.
  bool poll();
  bool alive() const { return fd_ >= 0; }
  // A picture is handed over and not yet answered: the memfd is the service's.
  bool busy() const { return busy_; }
  // The shared picture (kStride × kHeight bytes); write only while !busy().
  uint8_t* pixels() const { return pixels_; }
  // Hands the picture in pixels() over; false when the service is gone.
  bool submit(uint64_t seq, int64_t pts_ns, int64_t duration_ns);
  // Answers seen: sent and refused pictures.
  uint64_t done() const { return done_; }
  uint64_t refused() const { return refused_; }

 private:
  SinkLink() = default;
  void close();
  int fd_ = -1;
  HelloInfo hello_;
  uint8_t* pixels_ = nullptr;
  size_t map_bytes_ = 0;
  bool busy_ = false;
  uint64_t seq_ = 0;
  uint64_t done_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace lv::camera::wire
