// .npz archives through libzip: members are .npy files named "<key>.npy".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "support/npz_internal.hpp"

namespace lv::npz {
namespace {

// NumPy's savez_compressed uses zlib's default level (6); libzip would pick its own.
constexpr zip_uint32_t kDeflateLevel = 6;

// Gives detail::read_npy a pull interface over one open archive member. zip_fread may return fewer
// bytes than asked, so read loops until n bytes arrive or the member ends. A count below n
// therefore means end of member, and libzip errors, a CRC mismatch included, become Error with
// libzip's text.
class ZipFileSource : public detail::Source {
 public:
  explicit ZipFileSource(zip_file_t* f) : f_(f) {}
  size_t read(uint8_t* dst, size_t n) override {
    size_t got = 0;
    while (got < n) {
      zip_int64_t r = zip_fread(f_, dst + got, n - got);
      if (r < 0) throw Error(zip_file_strerror(f_));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  zip_file_t* f_;
};

struct ZipCloser {
  // zip_discard frees the archive without writing, which suits archives opened for reading and
  // writes that were abandoned.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive as libzip reads it: pread through a read-ahead block, since
// libzip asks for a few KiB at a time (with a seek before each) when it
// inflates; large reads of stored data go straight to the caller's buffer.
class ArchiveInput {
 public:
  // O_NONBLOCK keeps open on a FIFO from waiting for a writer, and fstat then refuses anything
  // that is not a regular file. The constructor cleans up by hand on that path because a throwing
  // constructor gets no destructor call. The size is read once and reported to libzip through
  // STAT.
  explicit ArchiveInput(const std::string& path) : path_(path) {
    zip_error_init(&error_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Error("cannot read archive " + path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      zip_error_fini(&error_);
      throw Error("cannot read archive " + path + ": not a regular file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~ArchiveInput() {
    ::close(fd_);
    zip_error_fini(&error_);
  }
  ArchiveInput(const ArchiveInput&) = delete;
  ArchiveInput& operator=(const ArchiveInput&) = delete;

  uint64_t size() const { return size_; }

  // libzip's source function for reading. ud is this object, and failures are recorded in error_
  // so that ZIP_SOURCE_ERROR can hand them back to libzip.
  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* in = static_cast<ArchiveInput*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        in->pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return in->read(static_cast<uint8_t*>(data), len);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // The macro checks that libzip's buffer can hold a zip_stat_t and sets error_ if it
        // cannot.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &in->error_);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = in->size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t off =
            zip_source_seek_compute_offset(in->pos_, in->size_, data, len, &in->error_);
        if (off < 0) return -1;
        in->pos_ = static_cast<uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(in->pos_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive (NumPy refuses it too)
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&in->error_, data, len);
      case ZIP_SOURCE_SUPPORTS:
        // Announcing ACCEPT_EMPTY makes libzip ask about an empty file, and the 0 above refuses
        // it.
        return ZIP_SOURCE_SUPPORTS_SEEKABLE |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
      default:
        zip_error_set(&in->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // Read-ahead block size: 1 MiB.
  static constexpr size_t kBlock = size_t{1} << 20;

  // `want` is clipped to the bytes left before size_, so a read at or past the end returns 0.
  // Bytes come from the cached block when pos_ lies inside it. A request of 1 MiB or more goes
  // straight to dst, and anything smaller refills the block at pos_. For example, 4 KiB asked at
  // offset 10000 loads 10000..10000+1 MiB, and later small reads in that range, even after seeking
  // back, cost no system call. A zero-byte pread ends the loop early.
  zip_int64_t read(uint8_t* dst, uint64_t len) {
    const uint64_t want = std::min<uint64_t>(len, pos_ < size_ ? size_ - pos_ : 0);
    uint64_t done = 0;
    while (done < want) {
      if (pos_ >= block_at_ && pos_ < block_at_ + block_.size()) {
        const uint64_t k = std::min<uint64_t>(want - done, block_at_ + block_.size() - pos_);
        std::memcpy(dst + done, block_.data() + (pos_ - block_at_), k);
        done += k;
        pos_ += k;
      } else if (want - done >= kBlock) {
        const uint64_t k = pread_some(dst + done, want - done, pos_);
        if (k == 0) break;
        done += k;
        pos_ += k;
      } else {
        block_.resize(kBlock);
        const uint64_t k = pread_some(block_.data(), kBlock, pos_);
        block_.resize(k);
        block_at_ = pos_;
        if (k == 0) break;
      }
    }
    // failed_ makes the whole call report an error, even when part of the data was copied.
    if (failed_) return -1;
    return static_cast<zip_int64_t>(done);
  }

  // Each pread is capped at 1 GiB and may return fewer bytes, which the caller's loop handles.
  // Interrupted calls are retried. Other errors are stored for libzip and return 0 so the caller
  // stops.
  uint64_t pread_some(uint8_t* dst, uint64_t n, uint64_t at) {
    for (;;) {
      ssize_t r =
          ::pread(fd_, dst, std::min<uint64_t>(n, uint64_t{1} << 30), static_cast<off_t>(at));
      if (r >= 0) return static_cast<uint64_t>(r);
      if (errno == EINTR) continue;
      zip_error_set(&error_, ZIP_ER_READ, errno);
      failed_ = true;
      return 0;
    }
  }

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0, pos_ = 0;
  std::vector<uint8_t> block_;
  // File offset of block_[0].
  uint64_t block_at_ = 0;
  bool failed_ = false;
  zip_error_t error_;
};

// Deflate cannot expand data more than about 1032 times.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The central directory's sizes bound the allocation, so a size that its
// member's compressed bytes cannot hold is refused before anything is read.
// Only stored and deflated members are read: NumPy writes no other kind, and
// for those two the compressed size bounds the real one.
void check_sizes(const zip_stat_t& st, uint64_t archive_size) {
  if (!(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_COMP_METHOD))
    throw Error("the archive does not give the member's compressed size and method");
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    throw Error("compression method " + std::to_string(st.comp_method) +
                " is not one NumPy writes (stored or deflate)");
  // No member can take more bytes than the whole file holds.
  if (st.comp_size > archive_size)
    throw Error("compressed size " + std::to_string(st.comp_size) + " is larger than the archive");
  // A stored member's two sizes must match. For deflate, comp_size 1000 allows a size up to
  // 1034063 (size / 1032 at most 1001). liar.npz's 0xFFFFFFF0 divides to 4161790, so it is
  // refused. The +1 leaves slack for very small members.
  const bool impossible =
      st.comp_method == ZIP_CM_STORE
          ? st.size != st.comp_size
          : st.comp_method == ZIP_CM_DEFLATE && st.size / kMaxDeflateRatio > st.comp_size + 1;
  if (impossible)
    throw Error("declared size " + std::to_string(st.size) + " does not fit its " +
                std::to_string(st.comp_size) + " compressed bytes");
}

Array read_member(zip_t* za, zip_uint64_t index, const zip_stat_t& st, uint64_t archive_size) {
  check_sizes(st, archive_size);
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) throw Error(zip_strerror(za));
  ZipFileSource src(f.get());
  // st.size has passed check_sizes, so it can bound what read_npy allocates.
  Array a = detail::read_npy(src, st.size);
  // Read to the end so that libzip checks the CRC of the member.
  uint8_t rest[4096];
  // The loop ends at the first read shorter than the buffer, which is the end of the member.
  while (src.read(rest, sizeof rest) == sizeof rest) {
  }
  return a;
}

// A member's bytes: the .npy header followed by the caller's array data, served
// to libzip without first copying them into one buffer.
struct MemberSource {
  std::string header;
  // Borrowed from the caller's Array, which must stay alive until zip_close in write_archive has
  // read it.
  const uint8_t* data = nullptr;
  size_t data_len = 0;
  uint64_t pos = 0;
  // One timestamp per save, set by write_archive, so every entry carries the same time.
  time_t mtime = 0;
  zip_error_t error;

  MemberSource() { zip_error_init(&error); }
  ~MemberSource() { zip_error_fini(&error); }
  MemberSource(const MemberSource&) = delete;
  MemberSource& operator=(const MemberSource&) = delete;

  uint64_t total() const { return header.size() + data_len; }

  static zip_int64_t callback(void* ud, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* m = static_cast<MemberSource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        m->pos = 0;
        return 0;
      // Header bytes are served before data bytes, and a request crossing the boundary takes two
      // rounds. For example, with a 128-byte header, pos 100 and len 4096, the request gets 28
      // header bytes, then 4068 data bytes.
      case ZIP_SOURCE_READ: {
        auto* out = static_cast<uint8_t*>(buf);
        uint64_t done = 0;
        while (done < len && m->pos < m->total()) {
          const uint8_t* from;
          uint64_t avail;
          if (m->pos < m->header.size()) {
            from = reinterpret_cast<const uint8_t*>(m->header.data()) + m->pos;
            avail = m->header.size() - m->pos;
          } else {
            from = m->data + (m->pos - m->header.size());
            avail = m->total() - m->pos;
          }
          uint64_t n = std::min<uint64_t>(avail, len - done);
          std::memcpy(out + done, from, n);
          done += n;
          m->pos += n;
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(buf);
        // Refused rather than written past libzip's buffer.
        if (len < sizeof(*st)) {
          zip_error_set(&m->error, ZIP_ER_INVAL, 0);
          return -1;
        }
        zip_stat_init(st);
        st->size = m->total();
        st->mtime = m->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&m->error, buf, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // No SEEK is listed, so libzip reads each member once, straight from the start.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&m->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The archive's output for libzip: a temp file beside the target, written in
// large blocks (libzip hands over a few KiB at a time), flushed to disk and
// renamed over the target on commit, removed on rollback.
class AtomicTarget {
 public:
  explicit AtomicTarget(std::string path) : path_(std::move(path)) { zip_error_init(&error_); }
  ~AtomicTarget() {
    discard();
    zip_error_fini(&error_);
  }
  const std::string& failure() const { return failure_; }

  // Exceptions must not cross libzip's C code, so they become -1. An Error's text is kept in
  // failure_ so that write_archive can report the system's reason instead of libzip's generic
  // write error.
  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<AtomicTarget*>(ud);
    try {
      return t->handle(data, len, cmd);
    } catch (const Error& e) {
      t->failure_ = e.what();
      zip_error_set(&t->error_, ZIP_ER_WRITE, 0);
      return -1;
    } catch (const std::bad_alloc&) {
      zip_error_set(&t->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  static constexpr size_t kBlock = size_t{8} << 20;

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_STAT:
        // A new archive: libzip then reads nothing from here.
        zip_error_set(&error_, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_REMOVE:
        return 0;
      case ZIP_SOURCE_READ:
        return 0;
      case ZIP_SOURCE_SEEK:
        return 0;
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        begin();
        return 0;
      case ZIP_SOURCE_WRITE:
        append(static_cast<const uint8_t*>(data), len);
        return static_cast<zip_int64_t>(len);
      // buf_ holds only bytes that follow pos_, so it is written out before pos_ moves. end_
      // serves seeks that are relative to the end.
      case ZIP_SOURCE_SEEK_WRITE: {
        flush();
        zip_int64_t off = zip_source_seek_compute_offset(pos_, end_, data, len, &error_);
        if (off < 0) return -1;
        pos_ = static_cast<uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        // The logical position includes bytes still in buf_.
        return static_cast<zip_int64_t>(pos_ + buf_.size());
      case ZIP_SOURCE_COMMIT_WRITE:
        commit();
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        discard();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // The temporary file goes in the target's directory, so rename can replace the target in one
  // step, for example ".a.npz.tmp123456" for "a.npz". O_EXCL never reuses an existing file. Up to
  // 16 random names are tried on EEXIST, and any other error throws at once. Mode 0666 is reduced
  // by the umask.
  void begin() {
    namespace fs = std::filesystem;
    discard();
    fs::path target(path_);
    fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      tmp_ = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(rd()))).string();
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) fail("cannot create " + tmp_);
    }
    if (fd_ < 0) fail("cannot create a temporary file beside " + path_);
    pos_ = end_ = 0;
    buf_.clear();
    buf_.reserve(kBlock);
  }

  [[noreturn]] void fail(const std::string& what) {
    throw Error(what + ": " + std::strerror(errno));
  }

  void write_at(const uint8_t* p, size_t n, uint64_t at) {
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, std::min<size_t>(n, size_t{1} << 30), static_cast<off_t>(at));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write " + tmp_);
      }
      p += w;
      n -= static_cast<size_t>(w);
      at += static_cast<uint64_t>(w);
    }
  }

  void flush() {
    if (buf_.empty()) return;
    // Bytes go to pos_. start_writeback then only hints, and pos_ moves past what was written.
    write_at(buf_.data(), buf_.size(), pos_);
    start_writeback(pos_, buf_.size());
    pos_ += buf_.size();
    buf_.clear();
  }

  // Lets the disk work while the next blocks are produced, so that the final
  // fsync has little left to wait for. Only a hint: errors surface at fsync.
  void start_writeback(uint64_t at, uint64_t n) {
    ::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }

  // If the new piece would push buf_ past 8 MiB, buf_ is flushed first. A piece of 8 MiB or more
  // then goes straight to the file at pos_, which keeps the bytes in order. end_ records the
  // furthest byte written or buffered.
  void append(const uint8_t* p, size_t n) {
    if (fd_ < 0) throw Error("archive written before it was opened");
    if (buf_.size() + n > kBlock) flush();
    if (n >= kBlock) {
      write_at(p, n, pos_);
      start_writeback(pos_, n);
      pos_ += n;
    } else {
      buf_.insert(buf_.end(), p, p + n);
    }
    end_ = std::max(end_, pos_ + buf_.size());
  }

  // fsync comes before rename, so the name never points at data that is not yet on disk. fd_ is
  // cleared before a close error is thrown so that discard does not close it again. tmp_ is
  // cleared only after a successful rename, so if rename fails discard still unlinks the temporary
  // file.
  void commit() {
    flush();
    if (::fsync(fd_) != 0) fail("cannot flush " + tmp_);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) fail("cannot close " + tmp_);
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) fail("cannot replace " + path_);
    tmp_.clear();
  }

  // Runs on rollback, at the start of begin and in the destructor. After a commit tmp_ is empty,
  // so the renamed target is never unlinked.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }

  std::string path_, tmp_, failure_;
  int fd_ = -1;
  uint64_t pos_ = 0, end_ = 0;  // pos_: file offset where buf_ starts
  std::vector<uint8_t> buf_;
  zip_error_t error_;
};

void write_empty_archive(const std::string& path) {
  // libzip writes no file for an archive without members; NumPy writes the bare end record.
  static const unsigned char eocd[22] = {'P', 'K', 5, 6};
  try {
    // system_error becomes Error so that save_npz's handler adds the path and callers catch one
    // type.
    fileio::write_atomic(path, std::span<const unsigned char>(eocd, sizeof eocd));
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

// Every header is built before the output exists, so a data size that does not match its shape
// throws while no temporary file has been created. members and target are declared before za, so
// they outlive the archive whose zip_close or discard calls back into them.
void write_archive(const std::string& path, const Archive& arrays, bool compressed) {
  std::vector<std::unique_ptr<MemberSource>> members;
  members.reserve(arrays.size());
  const time_t now = std::time(nullptr);
  for (auto& [name, a] : arrays) {
    auto m = std::make_unique<MemberSource>();
    m->header = detail::npy_header(a);  // validates data size against shape
    m->data = a.data.data();
    m->data_len = a.data.size();
    m->mtime = now;
    members.push_back(std::move(m));
  }
  AtomicTarget target(path);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_function_create(&AtomicTarget::callback, &target, &err);
  if (!out) throw Error(zip_error_strerror(&err));
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) {
    // zip_open_from_source failed, so the source still belongs to this function and must be freed
    // here.
    zip_source_free(out);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error(msg);
  }
  zip_error_fini(&err);
  // Prefers AtomicTarget's recorded reason, for example a pwrite errno, over libzip's message.
  auto failed = [&](const std::string& what) {
    std::string msg = what + ": " + zip_strerror(za.get());
    if (!target.failure().empty()) msg = what + ": " + target.failure();
    return Error(msg);
  };
  for (size_t i = 0; i < arrays.size(); ++i) {
    const std::string entry = arrays[i].first + ".npy";
    // Nothing is read yet: libzip pulls member bytes through MemberSource only during zip_close.
    zip_source_t* src = zip_source_function(za.get(), &MemberSource::callback, members[i].get());
    if (!src) throw failed("cannot add " + entry);
    zip_int64_t idx = zip_file_add(za.get(), entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // Once zip_file_add succeeds the archive owns src. On failure it is still this function's to
      // free.
      zip_source_free(src);
      throw failed("cannot add " + entry);
    }
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx),
                                 compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 compressed ? kDeflateLevel : 0) != 0)
      throw failed("cannot set compression of " + entry);
  }
  // All reading, compressing and writing happen here. If it fails, za still holds the archive and
  // ZipCloser discards it, and target's destructor then removes the temporary file.
  if (zip_close(za.get()) != 0) throw failed("cannot write");
  za.release();  // closed: nothing left to discard
}

Archive load_archive(const std::string& path) {
  // Declared before za, so it outlives the libzip archive that reads through it.
  ArchiveInput input(path);
  const uint64_t archive_size = input.size();
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&ArchiveInput::callback, &input, &err);
  // A null src leaves opened null, so one error path covers both failures.
  zip_t* opened = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!opened) {
    if (src) zip_source_free(src);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error("cannot read archive " + path + ": " + msg);
  }
  zip_error_fini(&err);
  std::unique_ptr<zip_t, ZipCloser> za(opened);
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n < 0) throw Error("cannot read archive " + path + ": " + zip_strerror(za.get()));
  Archive out;
  out.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      throw Error("cannot read archive " + path + ": " + zip_strerror(za.get()));
    std::string name = st.name;
    // Only names ending in '/' are skipped. Names with an inner slash, such as "dir/hé.npy", are
    // kept.
    if (!name.empty() && name.back() == '/') continue;  // a folder entry
    try {
      Array a = read_member(za.get(), index, st, archive_size);
      // ".npy" is stripped only after a successful read, so error messages keep the full entry
      // name, for example "member 'a.npy'".
      if (name.ends_with(".npy")) name.resize(name.size() - 4);
      out.emplace_back(std::move(name), std::move(a));
    } catch (const Error& e) {
      throw Error(path + ": member '" + name + "': " + e.what());
    }
  }
  return out;
}

}  // namespace

// Memory failures, such as a huge reserve or allocation driven by the archive's declared counts
// and sizes, become Error with the path, so callers handle a single exception type.
Archive load_npz(const std::string& path) {
  try {
    return load_archive(path);
  } catch (const std::bad_alloc&) {
    throw Error(path + ": not enough memory to read the archive");
  } catch (const std::length_error&) {
    throw Error(path + ": not enough memory to read the archive");
  }
}

// Duplicate names are refused before any file is touched. An empty archive takes
// write_empty_archive because libzip writes no file for it. The path is added to any message that
// does not already contain it.
void save_npz(const std::string& path, const Archive& arrays, bool compressed) {
  std::set<std::string> seen;
  for (auto& [name, a] : arrays)
    if (!seen.insert(name).second)
      throw Error("archive " + path + ": duplicate array '" + name + "'");
  try {
    if (arrays.empty()) {
      write_empty_archive(path);
    } else {
      write_archive(path, arrays, compressed);
    }
  } catch (const Error& e) {
    std::string msg = e.what();
    if (msg.find(path) == std::string::npos) msg = path + ": " + msg;
    throw Error(msg);
  }
}

}  // namespace lv::npz
