#include "bridge/framefile/framefile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace lv::framefile {

static_assert(std::endian::native == std::endian::little, "frame files are little-endian");

namespace {

uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store_u32(unsigned char* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// The mapping starts on a page, so seq (24) and slot (32) are naturally aligned.
std::atomic_ref<uint64_t> seq_ref(const unsigned char* base) {
  return std::atomic_ref<uint64_t>(
      *reinterpret_cast<uint64_t*>(const_cast<unsigned char*>(base) + kOffSeq));
}
std::atomic_ref<uint32_t> slot_ref(const unsigned char* base) {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(const_cast<unsigned char*>(base) + kOffSlot));
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Mapping map_fd(int fd, size_t size, int prot, const std::string& path) {
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) fail("cannot map", path, errno);
  return Mapping(p, size);
}

// A new file of `size` zero bytes renamed over `path`.
void replace_with_sized(const std::string& path, size_t size) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp =
        (dir / ("." + target.filename().string() + ".new" + std::to_string(rd()))).string();
    Fd f{::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (f.fd < 0) {
      if (errno == EEXIST) continue;
      fail("cannot create", path, errno);
    }
    if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      fail("cannot size", path, err);
    }
    return;
  }
  fail("cannot create", path, EEXIST);
}

// SIGBUS guard. A page of a shared mapping that lies beyond the end of its
// file raises SIGBUS when touched, and another process may cut the file at
// any moment. The handler looks the faulting address up among the guarded
// mappings and maps zero pages over the rest of that mapping: the read (on
// whatever thread, OpenCV's workers included) goes on, and the reader, which
// checks faulted() after every copy, drops the frame. A fault anywhere else
// goes to the handler that was there before.
struct GuardEntry {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> hit{false};
};
constexpr int kGuardEntries = 64;
GuardEntry g_guard[kGuardEntries];
std::mutex g_guard_mu;  // entry allocation only; the handler takes no lock
struct sigaction g_previous {};

void on_sigbus(int sig, siginfo_t* info, void* ctx) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardEntry& e : g_guard) {
    const uintptr_t b = e.begin.load(std::memory_order_acquire);
    const uintptr_t end = e.end.load(std::memory_order_acquire);
    if (b == 0 || at < b || at >= end) continue;
    const int saved = errno;
    // The raw system call: async-signal-safe and past any interposed mmap.
    ::syscall(SYS_mmap, b, end - b, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    e.hit.store(true, std::memory_order_release);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, ctx);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  } else {
    // Back to the default action: the faulting access runs again and ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &dfl, nullptr);
  }
}

void install_sigbus_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

int guard_add(const unsigned char* p, size_t n) {
  install_sigbus_guard();
  std::lock_guard lk(g_guard_mu);
  for (int i = 0; i < kGuardEntries; ++i) {
    GuardEntry& e = g_guard[i];
    if (e.begin.load(std::memory_order_relaxed) != 0) continue;
    e.hit.store(false, std::memory_order_relaxed);
    e.end.store(reinterpret_cast<uintptr_t>(p) + n, std::memory_order_relaxed);
    e.begin.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    return i;
  }
  return -1;
}

void guard_remove(int i) {
  if (i < 0) return;
  std::lock_guard lk(g_guard_mu);
  g_guard[i].begin.store(0, std::memory_order_release);
  g_guard[i].end.store(0, std::memory_order_release);
}

}  // namespace

std::optional<uint64_t> required_size(const Geometry& g) {
  if (g.width == 0 || g.height == 0) return std::nullopt;
  if (frame_limit::refusal(g.width, g.height)) return std::nullopt;
  if (g.stride / 4 < g.width) return std::nullopt;  // stride below 4 × width
  if (g.width > INT_MAX / 4 || g.height > INT_MAX) return std::nullopt;
  uint64_t slot = 0, both = 0, total = 0;
  if (__builtin_mul_overflow(uint64_t{g.stride}, uint64_t{g.height}, &slot) ||
      __builtin_mul_overflow(slot, uint64_t{2}, &both) ||
      __builtin_add_overflow(both, uint64_t{kHeaderSize}, &total) || total > SIZE_MAX)
    return std::nullopt;
  return total;
}

std::optional<Geometry> read_geometry(const unsigned char* base) {
  if (std::memcmp(base, kMagic, 4) != 0) return std::nullopt;
  return Geometry{load_u32(base + kOffWidth), load_u32(base + kOffHeight),
                  load_u32(base + kOffStride)};
}

void publish(unsigned char* base, const Publication& p) {
  slot_ref(base).store(p.slot, std::memory_order_relaxed);
  std::memcpy(base + kOffTime, &p.time_ns, 8);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  seq_ref(base).store(p.seq, std::memory_order_release);
}

Publication snapshot(const unsigned char* base) {
  for (;;) {
    Publication p;
    p.seq = seq_ref(base).load(std::memory_order_acquire);
    p.slot = slot_ref(base).load(std::memory_order_acquire);
    std::memcpy(&p.time_ns, base + kOffTime, 8);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_ref(base).load(std::memory_order_relaxed) == p.seq) return p;
  }
}

Publication settle(const unsigned char* base, Publication p) {
  if (p.slot == (p.seq & 1)) return p;
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    Publication q = snapshot(base);
    if (q.seq != p.seq || q.slot != p.slot) {
      p = q;
      if (p.slot == (p.seq & 1)) return p;
    }
  }
  return p;
}

bool still_current(const unsigned char* base, uint64_t seq) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return seq_ref(base).load(std::memory_order_relaxed) == seq;
}

void copy_to_slot(unsigned char* dst, const unsigned char* src, size_t n) {
#if defined(__x86_64__)
  size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
  if (head > n) head = n;
  std::memcpy(dst, src, head);
  size_t i = head;
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  std::memcpy(dst + i, src + i, n - i);
  _mm_sfence();  // streaming stores are weakly ordered: finish them before seq
#else
  std::memcpy(dst, src, n);
#endif
}

uint64_t seconds_to_ns(double seconds) {
  if (!(seconds > 0)) return 0;  // negative and NaN
  double ns = seconds * 1e9;
  if (ns >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(ns);
}

Mapping::~Mapping() {
  if (addr_) ::munmap(addr_, size_);
}

ReadMapping::~ReadMapping() {
  guard_remove(guard_);  // before the pages go
  map_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ReadMapping> ReadMapping::open(const std::string& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= static_cast<off_t>(kHeaderSize))
    return std::nullopt;
  const auto size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  ReadMapping m;
  m.map_ = Mapping(p, size);
  m.fd_ = f.fd;
  f.fd = -1;
  m.dev_ = st.st_dev;
  m.ino_ = st.st_ino;
  m.guard_ = guard_add(m.map_.data(), size);
  return m;
}

bool ReadMapping::faulted() const {
  return guard_ >= 0 && g_guard[guard_].hit.load(std::memory_order_acquire);
}

bool ReadMapping::intact(uint64_t bytes) const {
  if (!map_ || bytes > map_.size() || faulted()) return false;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= bytes;
}

Mapping open_shared(const std::string& path, size_t size) {
  namespace fs = std::filesystem;
  fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);  // a failure shows in open below
  }
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail("cannot stat", path, errno);
  if (static_cast<uint64_t>(st.st_size) != size) {
    ::close(f.fd);
    f.fd = -1;
    replace_with_sized(path, size);
    f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) fail("cannot open", path, errno);
  }
  return map_fd(f.fd, size, PROT_READ | PROT_WRITE, path);
}

// ---------------------------------------------------------------------------

CameraFile::CameraFile(const std::string& path) : path_(path) {
  map_ = open_shared(path, kCameraFileSize);
  unsigned char* h = map_.data();
  // Nothing published yet: a reader must not see the old seq with the new
  // header, so seq is cleared first.
  seq_ref(h).store(0, std::memory_order_release);
  std::memset(h, 0, kHeaderSize);
  std::memcpy(h, kMagic, 4);
  store_u32(h + kOffVersion, kVersion);
  store_u32(h + kOffWidth, kCameraWidth);
  store_u32(h + kOffHeight, kCameraHeight);
  store_u32(h + kOffStride, kCameraStride);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

unsigned char* CameraFile::target() const {
  return map_.data() + kHeaderSize + target_slot() * kCameraSlotBytes;
}

void CameraFile::publish(uint64_t time_ns) {
  uint32_t s = target_slot();
  ++seq_;
  slot_ = s;
  framefile::publish(map_.data(), {seq_, s, time_ns});
}

// ---------------------------------------------------------------------------

bool FrameReader::ensure_mapped() {
  if (map_) {
    // The engine may have re-created or resized the file since it was mapped,
    // or a read may have met a cut file.
    struct stat st {};
    if (map_.faulted()) {
      map_.reset();
    } else if (::stat(path_.c_str(), &st) != 0) {
      return true;  // gone: keep what is mapped
    } else if (st.st_dev == map_.dev() && st.st_ino == map_.ino() &&
               static_cast<uint64_t>(st.st_size) == map_.size()) {
      return true;
    } else {
      if (st.st_dev != map_.dev() || st.st_ino != map_.ino()) last_seq_ = 0;  // a new file
      map_.reset();
    }
  }
  auto m = ReadMapping::open(path_);
  if (!m) return false;
  map_ = std::move(*m);
  return true;
}

std::optional<uint64_t> FrameReader::read(cv::Mat& picture) {
  try {
    if (!ensure_mapped()) return std::nullopt;
    return take(picture);
  } catch (...) {
    return std::nullopt;  // out of memory for the picture: no frame this time
  }
}

std::optional<uint64_t> FrameReader::take(cv::Mat& picture) {
  const unsigned char* base = map_.data();
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto geo = read_geometry(base);
    if (!geo) return std::nullopt;
    Publication pub = snapshot(base);
    if (pub.seq == last_seq_) return std::nullopt;
    pub = settle(base, pub);
    if (pub.seq == last_seq_) return std::nullopt;
    auto need = required_size(*geo);
    if (!need || !map_.intact(*need)) return std::nullopt;  // retried on the next call
    if (pub.slot >= 2) return std::nullopt;
    int w = static_cast<int>(geo->width), h = static_cast<int>(geo->height);
    if (picture.rows != h || picture.cols != w || picture.type() != CV_8UC4)
      picture.create(h, w, CV_8UC4);
    const unsigned char* src = base + geo->slot_offset(pub.slot);
    size_t row_bytes = size_t{geo->width} * 4;
    if (picture.isContinuous() && row_bytes == geo->stride) {
      std::memcpy(picture.data, src, geo->slot_bytes());
    } else {
      for (int y = 0; y < h; ++y)
        std::memcpy(picture.ptr(y), src + size_t(y) * geo->stride, row_bytes);
    }
    if (map_.faulted()) return std::nullopt;  // cut during the copy: mapped again next time
    if (still_current(base, pub.seq)) {
      last_seq_ = pub.seq;
      return pub.time_ns;
    }
    // The writer published again during the copy: take the newer frame.
  }
  return std::nullopt;
}

}  // namespace lv::framefile
