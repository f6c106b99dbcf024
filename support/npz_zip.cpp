// .npz archives through libzip: members are .npy files named "<key>.npy".
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "support/npz.hpp"
#include "support/npz_internal.hpp"

namespace lv::npz {
namespace {

// NumPy's savez_compressed uses zlib's default level; libzip's own default is 9 (slow).
constexpr zip_uint32_t kDeflateLevel = 6;

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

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
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Array read_member(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) throw Error(zip_strerror(za));
  ZipFileSource src(f.get());
  Array a = detail::read_npy(src, st.size);
  // Read to the end so that libzip checks the CRC of the member.
  uint8_t rest[4096];
  while (src.read(rest, sizeof rest) == sizeof rest) {
  }
  return a;
}

// A member's bytes: the .npy header followed by the caller's array data, served
// to libzip without first copying them into one buffer.
struct MemberSource {
  std::string header;
  const uint8_t* data = nullptr;
  size_t data_len = 0;
  uint64_t pos = 0;
  time_t mtime = 0;
  zip_error_t error;

  uint64_t total() const { return header.size() + data_len; }

  static zip_int64_t callback(void* ud, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* m = static_cast<MemberSource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        m->pos = 0;
        return 0;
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
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&m->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

std::string temp_name_beside(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto tmp = dir / ("." + target.filename().string() + ".tmp" + std::to_string(rd()));
    std::error_code ec;
    if (!fs::exists(tmp, ec)) return tmp.string();
  }
  throw Error("cannot find a free temporary name beside " + path);
}

void fsync_path(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + p + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw Error("cannot flush " + p + ": " + std::strerror(err));
}

void write_archive(const std::string& tmp, const Archive& arrays, bool compressed) {
  if (arrays.empty()) {
    // libzip writes no file for an archive without members; NumPy writes the bare end record.
    static const unsigned char eocd[22] = {'P', 'K', 5, 6};
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw Error("cannot create " + tmp + ": " + std::strerror(errno));
    bool ok = ::write(fd, eocd, sizeof eocd) == static_cast<ssize_t>(sizeof eocd);
    int err = errno;
    ::close(fd);
    if (!ok) throw Error("cannot write " + tmp + ": " + std::strerror(err));
    return;
  }
  std::vector<std::unique_ptr<MemberSource>> members;
  members.reserve(arrays.size());
  const time_t now = std::time(nullptr);
  for (auto& [name, a] : arrays) {
    auto m = std::make_unique<MemberSource>();
    m->header = detail::npy_header(a);  // validates data size against shape
    m->data = a.data.data();
    m->data_len = a.data.size();
    m->mtime = now;
    zip_error_init(&m->error);
    members.push_back(std::move(m));
  }
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err));
  if (!za) throw Error("cannot create " + tmp + ": " + zip_error_text(err));
  for (size_t i = 0; i < arrays.size(); ++i) {
    const std::string entry = arrays[i].first + ".npy";
    zip_source_t* src = zip_source_function(za.get(), &MemberSource::callback, members[i].get());
    if (!src) throw Error(std::string("cannot add ") + entry + ": " + zip_strerror(za.get()));
    zip_int64_t idx = zip_file_add(za.get(), entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      throw Error("cannot add " + entry + ": " + zip_strerror(za.get()));
    }
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx),
                                 compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                 compressed ? kDeflateLevel : 0) != 0)
      throw Error("cannot set compression of " + entry + ": " + zip_strerror(za.get()));
  }
  if (zip_close(za.get()) != 0) throw Error(zip_strerror(za.get()));
  za.release();  // closed: nothing left to discard
  for (auto& m : members) zip_error_fini(&m->error);
}

}  // namespace

Archive load_npz(const std::string& path) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!za) throw Error("cannot read archive " + path + ": " + zip_error_text(err));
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
    if (!name.empty() && name.back() == '/') continue;  // a folder entry
    try {
      Array a = read_member(za.get(), index, st);
      if (name.ends_with(".npy")) name.resize(name.size() - 4);
      out.emplace_back(std::move(name), std::move(a));
    } catch (const Error& e) {
      throw Error(path + ": member '" + name + "': " + e.what());
    }
  }
  return out;
}

void save_npz(const std::string& path, const Archive& arrays, bool compressed) {
  std::set<std::string> seen;
  for (auto& [name, a] : arrays)
    if (!seen.insert(name).second)
      throw Error("archive " + path + ": duplicate array '" + name + "'");
  const std::string tmp = temp_name_beside(path);
  try {
    write_archive(tmp, arrays, compressed);
    fsync_path(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throw Error("cannot replace " + path + ": " + std::strerror(errno));
  } catch (const Error& e) {
    ::unlink(tmp.c_str());
    std::string msg = e.what();
    if (msg.find(path) == std::string::npos) msg = path + ": " + msg;
    throw Error(msg);
  }
}

}  // namespace lv::npz
