// The updater. Nothing is extracted or installed unless the archive matches
// the manifest's SHA-256 and "<version>\n<that digest in hex>" carries a valid
// Ed25519 signature, so a signed archive cannot be offered as another version.
#include "bridge/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "bridge/appinfo/appinfo.hpp"
#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"
#include "support/fileio.hpp"
#include "support/process.hpp"

// The process environment, passed as is to the relaunch shell by posix_spawn, so the new program
// starts with the same variables, LV_RELAUNCH_MARK in the tests included.
extern char** environ;

#ifndef LV_UPDATE_BASE_URL
#define LV_UPDATE_BASE_URL ""
#endif
#ifndef LV_UPDATE_CA_FILE
#define LV_UPDATE_CA_FILE ""
#endif
#ifndef LV_UPDATE_PUBLIC_KEY
// Builds that leave these undefined get empty strings; an empty public key fails decode_base64, so
// verify_signature then refuses every archive.
#define LV_UPDATE_PUBLIC_KEY ""
#endif

namespace lv::bridge::update {

namespace fs = std::filesystem;

namespace {

// States in which check() returns without starting a thread; "idle", "latest", "available" and
// "failed" accept a new check, while "ready" stays until the process is replaced.
constexpr const char* kBusy[] = {"checking", "downloading", "installing", "ready"};
// 1 MiB ceiling on the manifest body, enforced by append_capped while the body arrives.
constexpr size_t kMaxManifestBytes = 1 << 20;
// File at the top of the extracted folder; its trimmed text must equal the running bundle's id
// before the old folder is touched.
constexpr const char* kIdentifierFile = "identifier";

// call_once makes the global libcurl setup run once per process, whichever worker thread reaches
// it first.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets CurlPtr call curl_easy_cleanup on every return path once a handle leaves scope.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Common options: https only, also after redirects; no cached answers.
CurlPtr make_curl(const std::string& url, const Settings& s, curl_slist* headers) {
  curl_once();
  CurlPtr c(curl_easy_init());
  // A null handle goes back unchanged; callers test it in an if and their rc keeps
  // CURLE_FAILED_INIT.
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // The first request and every redirect target are both limited to https, so a 302 to an http
  // address ends the transfer with a curl error instead of fetching it.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which matters because these handles run on
  // worker threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 20L);
  // With an empty ca_file libcurl keeps its default certificate store.
  if (!s.ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, s.ca_file.c_str());
  // libcurl keeps a pointer to this list rather than a copy, so run_check frees it only after
  // curl_easy_perform has returned.
  if (headers) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  return c;
}

// Write callback for the manifest. Returning anything other than size*n makes curl_easy_perform
// stop with CURLE_WRITE_ERROR, so run_check sees a failed transfer and goes back to idle. Example:
// with 1,040,000 bytes kept, a 16,384-byte chunk would reach 1,056,384, above 1,048,576, so 0 is
// returned and none of that chunk is kept.
size_t append_capped(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t bytes = size * n;
  if (out->size() + bytes > kMaxManifestBytes) return 0;  // aborts the transfer
  out->append(data, bytes);
  return bytes;
}

// True only when libcurl parses the whole URL and its scheme is exactly "https"; text with no
// scheme, such as "not a url", fails curl_url_set and gives false.
bool https_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
    ok = std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  curl_url_cleanup(u);
  return ok;
}

// ASCII-only lowering, so a manifest digest written in capitals still equals the lowercase hex
// that file_sha256_hex produces.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips spaces, tabs, CR and LF at both ends; a string made only of them becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Spaces and line breaks are dropped first, and the rest must be a non-zero multiple of 4
// characters long. EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included, so the
// trailing '=' signs are subtracted afterwards. Example: a 44-character key ending in one '='
// decodes to 33, minus 1 gives 32; an 88-character signature ending in "==" gives 66 minus 2, that
// is 64.
bool decode_base64(const std::string& in, std::vector<unsigned char>& out) {
  std::string s;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ') s += c;
  if (s.empty() || s.size() % 4 != 0) return false;
  out.assign(s.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

// What a .tar.gz (or plain .tar) holds may expand to at most this.
uint64_t expansion_cap(uint64_t download) {
  constexpr uint64_t kMax = uint64_t{2} << 30;
  // The test before multiplying keeps 8*download from overflowing: 40 kB gives 320 kB, while 1 GiB
  // would give 8 GiB and is clamped to 2 GiB.
  return std::min(download > kMax / 8 ? kMax : 8 * download, kMax);
}

// Bytes of the tar stream inside `archive` (gzip, possibly several members,
// or plain tar), counted no further than `bound`; nullopt for another format,
// a damaged stream or more than `bound`.
std::optional<uint64_t> tar_stream_size(const std::string& archive, uint64_t bound) {
  std::ifstream in(archive, std::ios::binary);
  unsigned char magic[2] = {0, 0};
  if (!in.read(reinterpret_cast<char*>(magic), 2)) return std::nullopt;
  in.seekg(0);
  // Without the gzip magic, the file must carry "ustar" at offset 257 of its first tar header; its
  // stream size is then simply the file size.
  if (magic[0] != 0x1f || magic[1] != 0x8b) {
    char head[262];
    if (!in.read(head, sizeof head) || std::memcmp(head + 257, "ustar", 5) != 0)
      return std::nullopt;
    std::error_code ec;
    const uint64_t size = fs::file_size(archive, ec);
    if (ec || size > bound) return std::nullopt;
    return size;
  }
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<unsigned char> buf(1 << 16), out(1 << 16);
  uint64_t total = 0;
  int rc = Z_OK;
  bool ended = false;
  // Stops as soon as the count passes bound, so a stream that would expand far beyond the cap is
  // never inflated to its end.
  while (total <= bound) {
    if (z.avail_in == 0) {
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      z.avail_in = static_cast<uInt>(in.gcount());
      z.next_in = buf.data();
      // Input is used up; the result then counts only if the last inflate call finished a gzip
      // member, which ended records.
      if (z.avail_in == 0) break;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    // Input left after a member stays in z and feeds the reset stream, so concatenated members are
    // summed; trailing bytes that are not gzip make inflate fail and set ended to false.
    if (rc == Z_STREAM_END) {
      ended = true;
      inflateReset(&z);  // a further gzip member may follow
    } else if (rc != Z_OK) {
      ended = false;
      break;
    } else {
      ended = false;
    }
  }
  inflateEnd(&z);
  // Empty for a cut stream, a decoding error, or more than bound bytes.
  if (!ended || total > bound) return std::nullopt;
  return total;
}

// A name as tar's "escape" quoting shows it, back to its bytes; nullopt for a
// name holding control characters (C0, DEL or C1 in UTF-8).
std::optional<std::string> unescaped_name(const std::string& shown) {
  std::string name;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      name += shown[i];
      continue;
    }
    if (++i >= shown.size()) return std::nullopt;
    const char c = shown[i];
    // Up to three octal digits form one byte; the inner loop leaves i one past the last digit, and
    // --i gives that step back to the outer ++i. Example: "a\033b" yields 'a', byte 0x1b, 'b',
    // which the byte scan below then refuses.
    if (c >= '0' && c <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && i < shown.size() && shown[i] >= '0' && shown[i] <= '7'; ++k, ++i)
        v = v * 8 + (shown[i] - '0');
      --i;
      name += static_cast<char>(v & 0xff);
    } else if (c == '\\' || c == '?' || c == '"' || c == '\'' || c == ' ') {
      name += c;
    } else {
      return std::nullopt;  // \n, \t, \a and the like: control characters
    }
  }
  // Second pass over the real bytes: C0 controls and DEL anywhere, and the UTF-8 forms 0xC2 0x80
  // to 0xC2 0x9F of the C1 controls.
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
    if (b == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f)
      return std::nullopt;
  }
  return name;
}

// Every member must be a plain file or folder below the staging folder: no
// absolute names, no "..", no links or devices, no set-uid or set-gid files,
// no control characters in names; the members' sizes and the tar stream stay
// within the expansion cap.
bool archive_is_safe(const std::string& archive) {
  std::error_code ec;
  const uint64_t download = fs::file_size(archive, ec);
  if (ec) return false;
  // cap limits the sum of member sizes; the stream check below allows 64 MiB more, and it refuses
  // anything that is neither gzip nor ustar before tar ever reads it.
  const uint64_t cap = expansion_cap(download);
  // Headers and padding come on top of the members' bytes.
  if (!tar_stream_size(archive, cap + (uint64_t{64} << 20))) return false;
  // Two listings of one archive, read in step: the plain one gives each shown name; the long one,
  // whose owner is a single "uid/gid" token thanks to --numeric-owner, gives mode, owner and size
  // as its first three fields, e.g. "-rwxr-xr-x 1000/1000 42 …". --force-local keeps tar from
  // reading a colon in the path as host:file.
  auto names = process::run({"tar", "--force-local", "--quoting-style=escape", "-tf", archive});
  auto long_list = process::run(
      {"tar", "--force-local", "--quoting-style=escape", "--numeric-owner", "-tvf", archive});
  if (names.status != 0 || long_list.status != 0) return false;
  std::istringstream ns(names.out), ls(long_list.out);
  std::string shown, line;
  size_t members = 0;
  uint64_t expanded = 0;
  while (std::getline(ns, shown)) {
    if (!std::getline(ls, line) || line.empty()) return false;
    std::istringstream fields(line);
    std::string mode, ids;
    uint64_t size = 0;
    if (!(fields >> mode >> ids >> size) || mode.size() < 10) return false;
    // Only regular files ('-') and folders ('d') pass; symlinks, hard links, devices and FIFOs
    // show other type letters, such as 'l'.
    if (mode[0] != '-' && mode[0] != 'd') return false;
    // Positions 3 and 6 are the owner's and group's execute slots, where set-uid and set-gid
    // appear as 's' or 'S'.
    if (mode[3] == 's' || mode[3] == 'S' || mode[6] == 's' || mode[6] == 'S') return false;
    // Written as a subtraction so the sum cannot overflow; expanded never exceeds cap. Example:
    // cap 327,680 with 300,000 counted lets a 27,680-byte member pass and refuses 27,681.
    if (size > cap - expanded) return false;
    expanded += size;
    const std::optional<std::string> name = unescaped_name(shown);
    if (!name || name->empty() || (*name)[0] == '/') return false;
    std::istringstream parts(*name);
    std::string part;
    // Every '/'-separated part is checked, so "./a/../../x" is refused even though it starts
    // inside the folder.
    while (std::getline(parts, part, '/'))
      if (part == "..") return false;
    ++members;
  }
  // At least one member, and no line left in the long listing, so the two listings matched one to
  // one.
  return members > 0 && !std::getline(ls, line);
}

// Pointers into the Updater, so the curl callback writes progress_ under the same mu_ that
// status() reads it with.
struct Progress {
  std::mutex* mu;
  double* progress;
};

// total is 0 while no length is known, as with a chunked answer, so progress then stays 0; with a
// length it reaches now/total = 1.0 at the end. Returning 0 lets the transfer continue.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  if (total > 0) {
    std::lock_guard lk(*p->mu);
    *p->progress = static_cast<double>(now) / static_cast<double>(total);
  }
  return 0;
}

}  // namespace

Settings product_settings() {
  Settings s;
  s.base_url = LV_UPDATE_BASE_URL;
  s.ca_file = LV_UPDATE_CA_FILE;
  s.public_key = LV_UPDATE_PUBLIC_KEY;
  s.russian = appinfo::prefers_russian();
  std::error_code ec;
  // The running binary's path; when it cannot be read, install_folder and program stay empty.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    s.install_folder = appinfo::get().bundle_path;
    // program is the binary's path relative to the bundle folder, e.g. /opt/B/bin/x under /opt/B
    // gives bin/x; it falls back to the file name alone when relative() fails or yields nothing.
    s.program = fs::relative(exe, s.install_folder, ec).string();
    if (ec || s.program.empty()) s.program = exe.filename().string();
  }
  return s;
}

bool compare_versions(const std::string& a, const std::string& b) {
  // Splits on '.', skips empty parts, and reads a part as a number only when it is an optional
  // sign followed by digits; anything else, and any value strtoll reports out of range, counts as
  // 0. So "1..2" is [1,2], "1.2b" is [1,0], "-1" is [-1] and "99999999999999999999" is [0].
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t end = v.find('.', pos);
      if (end == std::string::npos) end = v.size();
      std::string part = v.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      long long n = 0;
      size_t i = (part[0] == '+' || part[0] == '-') ? 1 : 0;
      bool ok = i < part.size();
      for (size_t j = i; ok && j < part.size(); ++j) ok = part[j] >= '0' && part[j] <= '9';
      if (ok) {
        errno = 0;
        char* endp = nullptr;
        n = std::strtoll(part.c_str(), &endp, 10);
        if (errno == ERANGE) n = 0;
      }
      out.push_back(n);
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  // The shorter list is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer;
  // the first differing part decides.
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string file_sha256_hex(const std::string& path, std::vector<unsigned char>* raw) {
  // O_CLOEXEC keeps the descriptor out of tar or the relaunch shell if another thread starts one
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buf(1 << 20);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // EINTR retries; any other read error empties the result, and 0 ends the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // When EVP_MD_CTX_new failed, ok is already false, so the short-circuit never finalises a null
  // context.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  if (raw) raw->assign(digest, digest + len);
  std::string hex;
  char two[3];
  // Two lowercase hex digits per byte: 64 characters for SHA-256.
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

bool verify_signature(const std::string& public_key_b64, const std::string& signature_b64,
                      const std::vector<unsigned char>& message) {
  std::vector<unsigned char> key, sig;
  // Ed25519 keys are 32 raw bytes and signatures 64; bad base64 or any other decoded length gives
  // false before OpenSSL is asked.
  if (!decode_base64(public_key_b64, key) || key.size() != 32) return false;
  if (!decode_base64(signature_b64, sig) || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest, so the digest argument is null and EVP_DigestVerify checks
  // the whole message in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

void relaunch(pid_t pid, const std::string& program) {
  // Polls with kill -0 every 0.2 seconds until the pid no longer answers, then execs the program.
  // The pid and the path arrive as $1 and $2 ("sh" fills $0), so a folder name with quotes or
  // $(...) is passed as one word and never parsed as shell text.
  static const char* kScript = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"";
  std::string pid_text = std::to_string(pid);
  const char* argv[] = {"/bin/sh", "-c", kScript, "sh", pid_text.c_str(), program.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  // The shell's standard streams point at /dev/null instead of this process's terminal or pipes.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  // Its own session: the script outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  posix_spawn(&child, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

// The worker lambda captures this, so the thread must end before any member is destroyed.
Updater::~Updater() {
  wait();
}

void Updater::wait() {
  std::lock_guard lk(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

void Updater::start_worker(void (Updater::*fn)()) {
  std::lock_guard lk(worker_mu_);
  // The previous run has set its final state and only returns now.
  if (worker_.joinable()) worker_.join();
  // Assigning to a joinable std::thread would call std::terminate; the join above leaves worker_
  // empty first.
  worker_ = std::thread([this, fn] { (this->*fn)(); });
}

// Clearing message_ keeps an earlier failure text from showing under the new state.
void Updater::set_state(const std::string& state) {
  std::lock_guard lk(mu_);
  state_ = state;
  message_.clear();
}

// The phrase in the settings' language followed by detail unchanged, e.g. "не скачалось: " + "HTTP
// 404".
void Updater::fail(const std::string& english, const std::string& russian,
                   const std::string& detail) {
  std::lock_guard lk(mu_);
  state_ = "failed";
  message_ = (settings_.russian ? russian : english) + detail;
}

// A snapshot under mu_: progress is a fraction from 0 to 1, and version and notes come from the
// last usable manifest.
pyjson::Value Updater::status() const {
  std::lock_guard lk(mu_);
  return pyjson::Value::object({{"enabled", !appinfo::developer_build()},
                                {"state", state_},
                                {"current", appinfo::get().version},
                                {"version", version_},
                                {"notes", notes_},
                                {"progress", progress_},
                                {"message", message_}});
}

void Updater::check() {
  // A developer build returns with its state unchanged, so nothing is fetched and install() never
  // finds "available".
  if (appinfo::developer_build()) return;
  {
    std::lock_guard lk(mu_);
    // Testing the busy states and setting "checking" under one lock lets only one of two racing
    // calls start a worker.
    for (const char* busy : kBusy)
      if (state_ == busy) return;
    state_ = "checking";
    message_.clear();
  }
  start_worker(&Updater::run_check);
}

void Updater::run_check() {
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  CURLcode rc = CURLE_FAILED_INIT;
  if (CurlPtr c = make_curl(settings_.base_url + "/live/latest.json", settings_, headers)) {
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append_capped);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    // A failed transfer leaves rc not OK and the body unparsed; the HTTP status is never read, so
    // a 503 with a valid body still counts.
    rc = curl_easy_perform(c.get());
  }
  curl_slist_free_all(headers);

  pyjson::Value m;
  if (rc == CURLE_OK) {
    try {
      // A parse error leaves m a default Value, which is not an object, so the test below turns it
      // into idle.
      m = pyjson::loads(body);
    } catch (const std::exception&) {
    }
  }
  // Only string values count: a numeric "version" such as 1.9 is treated as missing.
  auto str = [&](const char* key) {
    const pyjson::Value* v = m.find(key);
    return v && v->is_string() ? v : nullptr;
  };
  const pyjson::Value *version = str("version"), *url = str("url"), *sha = str("sha256"),
                      *sig = str("signature"), *notes = str("notes");
  std::lock_guard lk(mu_);
  // On any gap the earlier offer's version, notes, URL, digest and signature stay as they were;
  // only the state becomes idle.
  if (!m.is_object() || !version || !url || !sha || !sig || !https_url(url->as_string())) {
    state_ = "idle";
    return;
  }
  version_ = version->as_string();
  notes_ = notes ? notes->as_string() : "";
  url_ = url->as_string();
  sha256_ = lower(sha->as_string());
  signature_ = sig->as_string();
  // "available" only for a strictly newer version: "1.2.0" against a current "1.2" gives "latest".
  state_ = compare_versions(version_, appinfo::get().version) ? "available" : "latest";
}

void Updater::install() {
  {
    std::lock_guard lk(mu_);
    // Only a check that found a newer version lets a download start; progress restarts at 0.
    if (state_ != "available" || url_.empty()) return;
    state_ = "downloading";
    message_.clear();
    progress_ = 0;
  }
  start_worker(&Updater::run_install);
}

bool Updater::download(const std::string& target, std::string& error) {
  std::string url;
  {
    std::lock_guard lk(mu_);
    // The copy lets the transfer run without holding mu_, which on_progress takes for each update.
    url = url_;
  }
  // "wb" truncates the file mkstemp created.
  FILE* out = std::fopen(target.c_str(), "wb");
  if (!out) {
    error = std::strerror(errno);
    return false;
  }
  Progress progress{&mu_, &progress_};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_FAILED_INIT;
  long code = 0;
  if (CurlPtr c = make_curl(url, settings_, nullptr)) {
    // With no write function set, libcurl writes the body into the FILE* given as WRITEDATA.
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, out);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &progress);
    // A stalled transfer ends instead of hanging the install forever.
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    rc = curl_easy_perform(c.get());
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  }
  bool closed = std::fclose(out) == 0;
  // Failures are reported in this order: the transfer error (curl's own text when errbuf stayed
  // empty), then a non-2xx status such as "HTTP 404", then a failed fclose.
  if (rc != CURLE_OK) {
    error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return false;
  }
  if (code < 200 || code > 299) {
    error = "HTTP " + std::to_string(code);
    return false;
  }
  if (!closed) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void Updater::run_install() {
  // mkstemp replaces the XXXXXX in place with a unique name and creates the file; only the name is
  // kept, and download reopens it.
  std::string tmp = (fs::temp_directory_path() / "LumivarnLive-update-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    fail("download failed: ", "не скачалось: ", std::strerror(errno));
    return;
  }
  ::close(fd);
  std::string error;
  if (!download(tmp, error)) {
    ::unlink(tmp.c_str());
    fail("download failed: ", "не скачалось: ", error);
    return;
  }
  // Clears message too; progress keeps the value the download reached.
  set_state("installing");
  verify_and_install(tmp);
}

void Updater::verify_and_install(const std::string& archive) {
  std::string expected, signature, version;
  {
    std::lock_guard lk(mu_);
    expected = sha256_;
    signature = signature_;
    version = version_;
  }
  // actual is lowercase hex and run_check lowered the manifest digest, so letter case cannot cause
  // a mismatch; an unreadable file gives an empty string and fails.
  const std::string actual = file_sha256_hex(archive);
  if (actual.empty() || actual != expected) {
    ::unlink(archive.c_str());
    fail("the update file is damaged (checksum)", "файл обновления повреждён (контрольная сумма)",
         "");
    return;
  }
  // The signed text ties the version to this exact archive: "1.3\n" followed by 64 hex characters.
  // The version is checked again as newer than the running one, so a signature made for another
  // version, or over the raw digest alone, fails.
  const std::string signed_text = version + "\n" + actual;
  if (!compare_versions(version, appinfo::get().version) ||
      !verify_signature(settings_.public_key, signature,
                        std::vector<unsigned char>(signed_text.begin(), signed_text.end()))) {
    ::unlink(archive.c_str());
    fail("the update failed the signature check", "обновление не прошло проверку подписи", "");
    return;
  }

  const fs::path folder = settings_.install_folder;
  // Staging sits beside the install folder in the same parent, so the final rename stays on one
  // file system.
  std::string staging = (folder.parent_path() / ".lumivarn-update-XXXXXX").string();
  if (!::mkdtemp(staging.data())) {
    ::unlink(archive.c_str());
    fail("the update file did not open", "не открылся файл обновления", "");
    return;
  }
  // Removes the staging folder and the archive, then records the failure in the chosen language.
  auto give_up = [&](const std::string& english, const std::string& russian,
                     const std::string& detail) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    ::unlink(archive.c_str());
    fail(english, russian, detail);
  };
  bool extracted = false;
  try {
    // tar runs only after archive_is_safe passes; --no-same-owner gives files the extracting user
    // as owner, and an exception from process::run counts as failure.
    extracted = archive_is_safe(archive) && process::run({"tar", "--force-local", "--no-same-owner",
                                                          "-xf", archive, "-C", staging})
                                                    .status == 0;
  } catch (const std::exception&) {
  }
  if (!extracted) {
    give_up("the update file did not open", "не открылся файл обновления", "");
    return;
  }
  ::unlink(archive.c_str());

  // A missing or unreadable file leaves identifier as it is; the read stops at 4096 bytes and trim
  // drops the trailing newline.
  std::string identifier;
  try {
    identifier = trim(fileio::read_file((fs::path(staging) / kIdentifierFile).string(), 4096));
  } catch (const std::exception&) {
  }
  if (identifier != appinfo::get().bundle_id) {
    give_up("the update failed the signature check", "обновление не прошло проверку подписи", "");
    return;
  }

  std::error_code ec;
  if (fs::exists(folder, ec)) {
    // The old folder goes to trash_command with its path as the last argument; stderr joins stdout
    // so a refusal can be shown trimmed.
    std::vector<std::string> argv = settings_.trash_command;
    argv.push_back(folder.string());
    process::RunResult r;
    try {
      process::Options opt;
      opt.argv = argv;
      opt.err_to_out = true;
      r = process::run(opt);
    } catch (const std::exception& e) {
      r.status = -1;
      r.out = e.what();
    }
    if (r.status != 0) {
      give_up("the old copy cannot be removed: ", "старая версия не убирается: ", trim(r.out));
      return;
    }
  }
  // The old folder has been moved away, so its path is free for the staging folder to take.
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    // Both phrases are empty, so the message is the system's error text alone.
    give_up("", "", std::strerror(errno));
    return;
  }
  // The new program starts from the new folder once wait_for, or this process when wait_for is 0,
  // has ended.
  relaunch(settings_.wait_for ? settings_.wait_for : ::getpid(),
           (folder / settings_.program).string());
  std::lock_guard lk(mu_);
  // "ready" is in kBusy, so further checks are refused until the process is replaced.
  state_ = "ready";
  message_.clear();
}

Updater& shared() {
  // Never destroyed: a check still running at exit must not hold the exit up.
  static Updater* updater = new Updater(product_settings());
  return *updater;
}

}  // namespace lv::bridge::update

namespace lv::bridge {

pyjson::Value update_status() {
  return update::shared().status();
}

}  // namespace lv::bridge

extern "C" {
// C entry points: check and install return at once, and status hands over the JSON of
// update_status through heap_text.
__attribute__((visibility("default"))) void lv_update_check(void) {
  lv::bridge::update::shared().check();
}
__attribute__((visibility("default"))) void lv_update_install(void) {
  lv::bridge::update::shared().install();
}
__attribute__((visibility("default"))) char* lv_update_status(void) {
  return lv::bridge::heap_text(lv::bridge::to_json(lv::bridge::update_status()));
}
}
