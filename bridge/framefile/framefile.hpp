// Frame files: two processes hand pictures to each other through one shared
// memory-mapped file, without a pipe or a socket.
//
// Layout (little-endian): a 64-byte header, then two pixel slots of
// stride × height bytes each (8-bit B, G, R, A; rows top first).
//
//   0  "LVRN"   4 version (1)   8 width   12 height   16 stride   20 zero
//   24 seq (u64)   32 slot (u32)   36 time_ns (u64, unaligned)   44..63 zero
//
// One writer and one reader per file; nothing is locked. A writer fills the
// slot other than the one it published last, then stores slot and time_ns,
// and stores seq last with release ordering. Readers load seq with acquire
// ordering, copy the named slot and check seq again afterwards, so a copy the
// writer could have started to overwrite is never handed out.
//
// Two pairs of classes use the format:
//   camera.bin  CameraFile (the application's capture)  -> FrameFileReader (engine)
//   frames.bin  FrameFileWriter (engine)                -> FrameReader (application)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "support/frame_limit.hpp"

namespace lv::framefile {

inline constexpr size_t kHeaderSize = 64;
inline constexpr char kMagic[4] = {'L', 'V', 'R', 'N'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kOffVersion = 4, kOffWidth = 8, kOffHeight = 12, kOffStride = 16;
inline constexpr size_t kOffSeq = 24, kOffSlot = 32, kOffTime = 36;
// Largest width or height a frame file may announce: a header is outside
// input, and a bigger picture would only cost memory. Its area is bounded by
// the frame limit too.
inline constexpr uint32_t kMaxSide = frame_limit::kMaxSide;

// camera.bin is always 1920 × 1080 BGRA.
inline constexpr uint32_t kCameraWidth = 1920, kCameraHeight = 1080;
inline constexpr uint32_t kCameraStride = kCameraWidth * 4;
inline constexpr size_t kCameraSlotBytes = size_t{kCameraStride} * kCameraHeight;  // 8,294,400
inline constexpr size_t kCameraFileSize = kHeaderSize + 2 * kCameraSlotBytes;      // 16,588,864

// Picture geometry announced by a header.
struct Geometry {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  size_t slot_bytes() const { return size_t{stride} * height; }
  size_t slot_offset(uint32_t slot) const { return kHeaderSize + slot * slot_bytes(); }
};

// Bytes a file needs for this geometry (header and both slots), or nullopt
// when the geometry is unusable: zero width or height, a size beyond the
// frame limit, stride below 4 × width, sizes that overflow 64 bits.
std::optional<uint64_t> required_size(const Geometry& g);

// Reads bytes 0-19 of a mapped header; nullopt when the magic is not "LVRN".
std::optional<Geometry> read_geometry(const unsigned char* base);

// The three fields a writer publishes per frame.
struct Publication {
  uint64_t seq = 0;
  uint32_t slot = 0;
  uint64_t time_ns = 0;
};

// Writer side: slot, then time_ns, a full barrier, then seq (release).
void publish(unsigned char* base, const Publication& p);
// Reader side: seq (acquire), slot, time_ns, then seq again until both agree.
Publication snapshot(const unsigned char* base);
// For a snapshot about to be taken: our writers put frame n into slot n mod 2,
// so a slot of the other parity means the writer may stand between its slot
// and seq stores. The snapshot is then taken again for up to half a
// millisecond before it is believed as it is (a writer of another habit).
Publication settle(const unsigned char* base, Publication p);
// After a copy out of a slot: true when seq still reads `seq`, i.e. the writer
// has not published since and so has not begun to overwrite the slot copied.
bool still_current(const unsigned char* base, uint64_t seq);

// Copies pixels into a slot with streaming stores: the slot is read by the
// other process, so the bytes need not pass through this one's cache (and a
// write needs no read of the old line first). Ordered before a later publish.
void copy_to_slot(unsigned char* dst, const unsigned char* src, size_t n);

// Seconds as the nanosecond stamp of the header: negative and NaN give 0,
// values beyond 2^64 ns saturate.
uint64_t seconds_to_ns(double seconds);

// A shared mapping of a whole file; unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, size_t size) : addr_(addr), size_(size) {}
  Mapping(Mapping&& o) noexcept { swap(o); }
  Mapping& operator=(Mapping&& o) noexcept {
    Mapping(std::move(o)).swap(*this);
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  unsigned char* data() const { return static_cast<unsigned char*>(addr_); }
  size_t size() const { return size_; }
  explicit operator bool() const { return addr_ != nullptr; }
  void reset() { Mapping().swap(*this); }
  void swap_with(Mapping& o) noexcept { swap(o); }

 private:
  void swap(Mapping& o) noexcept {
    std::swap(addr_, o.addr_);
    std::swap(size_, o.size_);
  }
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// A read-only shared mapping of a file that another process may cut while it
// is read. A read beyond the file's end finds zero pages instead of raising
// SIGBUS (the rest of the mapping is replaced by them) and faulted() turns
// true: the picture read is then worthless and the mapping must be dropped.
class ReadMapping {
 public:
  ReadMapping() = default;
  ReadMapping(ReadMapping&& o) noexcept { swap(o); }
  ReadMapping& operator=(ReadMapping&& o) noexcept {
    ReadMapping(std::move(o)).swap(*this);
    return *this;
  }
  ReadMapping(const ReadMapping&) = delete;
  ReadMapping& operator=(const ReadMapping&) = delete;
  ~ReadMapping();

  // Maps the whole of a regular file of more than kHeaderSize bytes; nullopt
  // for anything else (missing, a FIFO or a folder, too short, unmappable).
  // Never blocks and never throws.
  static std::optional<ReadMapping> open(const std::string& path);

  const unsigned char* data() const { return map_.data(); }
  size_t size() const { return map_.size(); }
  explicit operator bool() const { return static_cast<bool>(map_); }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // True when a read has run past the file's end since the mapping was made.
  bool faulted() const;
  // The file still holds `bytes` bytes and no read has faulted: checked just
  // before each copy (the guard covers a cut during the copy).
  bool intact(uint64_t bytes) const;
  void reset() { ReadMapping().swap(*this); }

 private:
  void swap(ReadMapping& o) noexcept {
    map_.swap_with(o.map_);
    std::swap(fd_, o.fd_);
    std::swap(guard_, o.guard_);
    std::swap(dev_, o.dev_);
    std::swap(ino_, o.ino_);
  }
  Mapping map_;
  int fd_ = -1;
  int guard_ = -1;  // the guard's entry for this mapping, -1 when unguarded
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Opens `path` read-write (mode 0600 when new, parent folders created) with
// exactly `size` bytes and maps it shared. An existing file of that size is
// kept as it is; one of another size is replaced by a new file renamed over it,
// so a reader still mapping the old file never faults on a cut page.
// Throws std::system_error naming the path.
Mapping open_shared(const std::string& path, size_t size);

// ---------------------------------------------------------------------------
// Application side, camera.bin: the capture's writer.

class CameraFile {
 public:
  // Creates or reuses the file at exactly kCameraFileSize bytes, resets the
  // header (seq 0: nothing published) and keeps the slots' old bytes.
  // Throws std::system_error when the file cannot be opened, sized or mapped.
  explicit CameraFile(const std::string& path);

  const std::string& path() const { return path_; }
  // The slot the next frame goes to and where its pixels start
  // (kCameraHeight rows of kCameraStride bytes).
  uint32_t target_slot() const { return (slot_ + 1) % 2; }
  unsigned char* target() const;
  // Publishes the picture written into target(): seq + 1, slot = target.
  void publish(uint64_t time_ns);

  uint64_t seq() const { return seq_; }
  uint32_t slot() const { return slot_; }

 private:
  std::string path_;
  Mapping map_;
  uint64_t seq_ = 0;
  uint32_t slot_ = 0;
};

// Application side, frames.bin: the reader that feeds the virtual camera.
// Called from one thread.
class FrameReader {
 public:
  explicit FrameReader(std::string path) : path_(std::move(path)) {}

  // The newest frame whose seq differs from the last one taken: copied into
  // `picture` (made CV_8UC4 of the header's size when it is not already) and
  // answered with its time_ns; nullopt when there is none. Never throws and
  // never faults, whatever another process does to the file (missing, cut,
  // foreign, half-made, not a regular file): the next call tries again.
  // A file that was re-created or resized since it was mapped is mapped again.
  std::optional<uint64_t> read(cv::Mat& picture);

  uint64_t last_seq() const { return last_seq_; }
  bool mapped() const { return static_cast<bool>(map_); }

 private:
  bool ensure_mapped();
  std::optional<uint64_t> take(cv::Mat& picture);

  std::string path_;
  ReadMapping map_;
  uint64_t last_seq_ = 0;
};

// ---------------------------------------------------------------------------
// Engine side.

// Reads camera frames from camera.bin. read() and release() may be called
// from different threads; a read() running during or after release() answers
// (false, empty) and never touches the closed mapping.
class FrameFileReader {
 public:
  explicit FrameFileReader(std::string path, double timeout = 1.0)
      : path_(std::move(path)), timeout_(timeout) {}
  ~FrameFileReader() { release(); }
  FrameFileReader(const FrameFileReader&) = delete;
  FrameFileReader& operator=(const FrameFileReader&) = delete;

  // (true, H × W × 3 BGR picture owned by the caller) for the newest frame
  // with a seq greater than the last one returned, or (false, empty) when
  // none came within the time-out. Polls the header every 2 ms and retries a
  // missing, incomplete, cut or replaced file every 50 ms. Never throws: every
  // failure is "no frame".
  std::pair<bool, cv::Mat> read();
  void release();

  // Maps the file when it is a regular file, carries "LVRN" and is long
  // enough for its header's slots. Internal; public for tests.
  bool map_file();

  const std::string& path() const { return path_; }
  double timeout() const { return timeout_; }
  uint64_t seq() const;
  int W() const { return static_cast<int>(geo_.width); }
  int H() const { return static_cast<int>(geo_.height); }
  int row() const { return static_cast<int>(geo_.stride); }

 private:
  bool map_file_locked();
  // Drops a mapping whose file was cut, replaced or removed.
  void check_file_locked();
  std::optional<cv::Mat> take_locked();

  std::string path_;
  double timeout_;
  mutable std::mutex mu_;  // guards everything below
  ReadMapping mm_;
  Geometry geo_;
  uint64_t seq_ = 0;
  bool released_ = false;
  // Pictures handed out earlier, reused once their callers let go of them:
  // a fresh 6 MB allocation costs more in page faults than the conversion.
  std::vector<cv::Mat> spare_;
  size_t next_spare_ = 0;
};

// Writes the finished frames into frames.bin. Used from one thread.
class FrameFileWriter {
 public:
  static constexpr size_t HEADER_SIZE = kHeaderSize;

  // Creates or resizes the file to HEADER_SIZE + 2 × 4W × H bytes, maps it and
  // writes bytes 0-23; seq, slot and time_ns of a reused file stay until the
  // first put. Throws std::invalid_argument for an unusable size and
  // std::system_error when the folder, the file or the mapping cannot be made.
  FrameFileWriter(const std::string& path, int W, int H);

  // frame: H × W CV_8UC3 BGR of exactly the writer's size (else
  // std::invalid_argument, nothing written); t: capture time in seconds.
  void put(const cv::Mat& frame, double t);

  int W() const { return W_; }
  int H() const { return H_; }
  int row() const { return row_; }
  uint64_t seq() const { return seq_; }
  uint32_t slot() const { return slot_; }

 private:
  int W_, H_, row_;
  Mapping mm_;
  uint64_t seq_ = 0;
  uint32_t slot_ = 0;
};

}  // namespace lv::framefile
