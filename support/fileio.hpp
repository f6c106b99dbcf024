// Files whose loss hurts are replaced atomically: temp file in the same
// folder, flushed, then renamed over the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lv::fileio {

// One write of a file: write_atomic makes a new inode per write, and a file
// changed in place changes its size or modification time, so two writes of
// one path differ even when their bytes are equal.
struct FileId {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
  std::string text() const;  // "dev:inode:size:mtime_ns"
};

// The regular file at `path` (links followed); nothing for anything else.
std::optional<FileId> file_id(const std::string& path);

// Returns the written file's FileId (taken on its descriptor before the rename).
// Throws std::system_error naming the path; the old file is left intact on
// failure. The new file keeps the old one's permission bits (0644 for a new
// file, less the umask). A symbolic link is followed: its target is replaced
// and the link stays. Temp files that an earlier writer of the same target
// left behind when it was killed are removed first.
FileId write_atomic(const std::string& path, std::string_view bytes);
FileId write_atomic(const std::string& path, std::span<const unsigned char> bytes);

// The largest file read_file reads unless told otherwise.
inline constexpr size_t kMaxReadBytes = size_t{256} << 20;

// Whole file as bytes. Only a regular file is read (a FIFO, a device or a
// folder is refused without blocking), and at most `max_bytes` of it.
// Throws std::system_error naming the path; std::bad_alloc surfaces as itself.
std::string read_file(const std::string& path, size_t max_bytes = kMaxReadBytes);

// True when both paths name one existing file or folder (same device and
// inode, links followed): an input that a run would also write.
bool same_file(const std::string& a, const std::string& b);

// The first `max_bytes` of a regular file (all of a shorter one), opened
// without blocking and without following a symbolic link in its last
// component. Throws std::system_error naming the path.
std::string read_head(const std::string& path, size_t max_bytes);

// Which file a read of `path` by someone else met: the regular file the path
// names at construction is held open (so its inode cannot be reused), and
// `met()` gives its FileId when the path still names it, unchanged; nothing
// when the path was replaced or the file changed meanwhile.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  std::optional<FileId> met() const;

 private:
  std::string path_;
  int fd_ = -1;
  FileId id_;
};

}  // namespace lv::fileio
