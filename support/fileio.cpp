/*
 * Replaces files atomically and reads files without blocking on anything but a regular file.
 * write_atomic resolves links, clears temps left by writers that no longer run, writes and flushes
 * a uniquely named temp beside the target, takes its FileId from the descriptor, then renames it
 * over the target. read_file and read_head open through open_regular and close through a Closer.
 * HeldFile keeps a descriptor and compares the FileId seen through it with the one the path names
 * now.
 */
#include "support/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <random>
#include <system_error>

namespace lv::fileio {
namespace {

namespace fs = std::filesystem;

FileId id_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

// write may take fewer bytes than asked, so the loop moves past each partial write until n reaches
// zero; an interrupted call is simply retried.
void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The file a write to `path` lands on: symbolic links followed, as open() follows them.
fs::path resolve_links(const std::string& path) {
  fs::path p(path);
  // At most 40 links are followed before ELOOP. A relative target is taken from the link's own
  // folder: links/b.json -> a.json -> ../secret.json ends at links/../secret.json.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that cannot be examined, such as the missing target of a dangling link, ends the walk
    // there, so a dangling link yields the file a write would create.
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  fail("cannot replace", path, ELOOP);
}

// Temp names carry the writer's process id: ".<name>.tmp<pid>.<random>".
std::string temp_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp";
}

// Removes temp files of `target` whose writer process no longer runs.
void remove_stale_temps(const fs::path& dir, const fs::path& target) {
  const std::string prefix = temp_prefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // Only names of the form prefix, positive pid, then a dot count; ".a.json.tmpx" or
    // ".a.json.tmp12" is left alone.
    if (ec != std::errc() || end == rest.data() || *end != '.' || pid <= 0) continue;
    // The file goes only when kill(pid, 0) fails with ESRCH; a live process, or one the caller may
    // not signal (EPERM), keeps its temp.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::string FileId::text() const {
  return std::to_string(dev) + ":" + std::to_string(ino) + ":" + std::to_string(size) + ":" +
         std::to_string(mtime_ns);
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return id_of(st);
}

FileId write_atomic(const std::string& path, std::string_view bytes) {
  const fs::path target = resolve_links(path);
  // The temp is made in the target's folder so the rename never crosses filesystems.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_stale_temps(dir, target);
  struct stat old {};
  // Only an existing regular file passes its mode on; otherwise the temp keeps 0644 less the
  // umask.
  const bool had_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses any existing name; up to 16 random names are tried on EEXIST, and any other
  // error fails at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / (temp_prefix(target) + std::to_string(::getpid()) + "." + std::to_string(rd())))
              .string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) fail("cannot create", tmp, errno);
  }
  if (fd < 0) fail("cannot create", tmp, EEXIST);
  FileId written;
  try {
    if (had_old && ::fchmod(fd, old.st_mode & 07777) != 0)
      fail("cannot set the mode of", tmp, errno);
    write_all(fd, bytes.data(), bytes.size(), tmp);
    // Flushing before the rename keeps the target from naming a file whose bytes are not yet on
    // disk.
    if (::fsync(fd) != 0) fail("cannot flush", tmp, errno);
    // After the last write: the rename keeps the inode and its modification time.
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot stat", tmp, errno);
    written = id_of(st);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    // The rename has not happened, so the old target is untouched and only the temp is removed.
    throw;
  }
  // A failing close can report a delayed write error, so the temp is discarded rather than
  // renamed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot replace", path, err);
  }
  return written;
}

FileId write_atomic(const std::string& path, std::span<const unsigned char> bytes) {
  return write_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Non-blocking open: a FIFO would otherwise wait here for a writer. Only a
// regular file is kept open; its size comes back in `st`.
int open_regular(const std::string& path, int extra_flags, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) fail("cannot open", path, errno);
  Closer closer{fd};
  if (::fstat(fd, &st) != 0) fail("cannot stat", path, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(),
                            "cannot read " + path + ": not a regular file");
  closer.fd = -1;
  return fd;
}

}  // namespace

// The buffer holds the smaller of max_bytes and the size at open: an 11-byte file with max 4 gives
// "0123". A file that shrinks meanwhile ends the loop at r == 0 and the result is cut to what
// arrived.
std::string read_head(const std::string& path, size_t max_bytes) {
  struct stat st {};
  Closer closer{open_regular(path, O_NOFOLLOW, st)};
  std::string out(std::min(max_bytes, static_cast<size_t>(st.st_size)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(closer.fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string read_file(const std::string& path, size_t max_bytes) {
  struct stat st {};
  Closer closer{open_regular(path, 0, st)};
  const int fd = closer.fd;
  auto too_big = [&] {
    return std::system_error(
        EFBIG, std::generic_category(),
        "cannot read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // The size at open is checked first, so an oversized file fails before any allocation.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw too_big();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (r == 0) break;
    if (out.size() + static_cast<size_t>(r) > max_bytes) throw too_big();  // it grew meanwhile
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

HeldFile::HeldFile(const std::string& path) : path_(path) {
  // Only a regular file is opened: opening a device can act on it.
  if (!file_id(path)) return;
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  // The path check and the open are separate steps, so the descriptor is checked again; anything
  // but a regular file leaves fd_ at -1 and met() empty.
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) id_ = id_of(st);
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileId> HeldFile::met() const {
  struct stat st {};
  // Three checks: the descriptor is open, the held file is unchanged (size and time included), and
  // the path still names that same file.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || id_of(st) != id_ || file_id(path_) != id_)
    return std::nullopt;
  return id_;
}

}  // namespace lv::fileio
