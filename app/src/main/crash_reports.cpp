/*
 * Turns crashes into small compact JSON reports in the reports folder under the cache folder, with
 * at most kMaxWaiting .json names waiting there. write_crash_report is the one writer: it swaps
 * HOME for ~, cuts the text, writes a dot-named temp file and renames it into place.
 * collect_crash_reports compares each crash log's time with a mark file, moves the mark to now,
 * then files one report per newer log, oldest first. install_panic_hook installs, once, a
 * terminate handler that reports the exception and backtrace before the previous handler runs and
 * abort follows.
 */
#include "app/src/main/crash_reports.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "app/src/engine/text.hpp"
#include "support/fileio.hpp"
#include "support/pyjson.hpp"

namespace lv::app {

namespace fs = std::filesystem;

namespace {

// kMaxWaiting counts every name ending in .json, temp files included; kMaxLogBytes bounds how much
// of each crash log is read, and kMaxTextBytes how much of it a report keeps.
constexpr size_t kMaxWaiting = 10;
constexpr size_t kMaxTextBytes = 32768;
constexpr size_t kMaxLogBytes = 131072;
constexpr uint64_t kFirstScanWindow = 259200;  // three days

// Part of each report name, so two reports from one process in the same second never share a name.
std::atomic<uint32_t> g_counter{0};

// A log is read only if its name starts with one of kCandidates; it is an application crash if its
// name starts with one of kAppMarkers, otherwise an engine crash only if its text contains one of
// kEngineMarkers.
const char* const kCandidates[] = {"Tarvin", "Lumivarn Live", "feedhost"};
const char* const kAppMarkers[] = {"Tarvin", "Lumivarn Live"};
const char* const kEngineMarkers[] = {"Tarvin", "Lumivarn Live", "LumivarnLive",
                                      "lumivarn-dev/streamers"};

bool starts_with(const std::string& s, std::string_view p) {
  return s.compare(0, p.size(), p) == 0;
}

// A name with the extension "json": the last "." is not the first character.
bool json_name(const std::string& name) {
  // Example: a.json counts, .json does not because its dot is first, and notes.jsonl does not
  // because the rest must be exactly json.
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 &&
         name.compare(dot + 1, std::string::npos, "json") == 0;
}

size_t count_json(const fs::path& folder) {
  size_t n = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (json_name(e->d_name)) ++n;
  ::closedir(d);
  return n;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // All-whitespace input gives an empty string.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // The search resumes after the inserted text, so a replacement that itself contains from
    // cannot loop.
    at += to.size();
  }
  return text;
}

struct PanicTarget {
  std::string cache_folder, version;
  std::terminate_handler previous = nullptr;
};
// Set once by install_panic_hook and never freed, so the handler can still reach it late in
// shutdown.
PanicTarget* g_panic = nullptr;

void on_terminate() {
  std::string text = "terminate called";
  // current_exception is non-null only when terminate follows an uncaught exception; rethrowing it
  // recovers the type and message.
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += " after an exception of type " + std::string(typeid(ex).name()) + "\n" + ex.what();
    } catch (...) {
      text += " after an exception of unknown type";
    }
  }
  // Up to 64 frames; backtrace_symbols returns one malloc'd block, freed once, and if it fails the
  // report simply has no frames.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  text += "\n\n";
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) text += std::string(names[i]) + "\n";
    std::free(names);
  }
  if (g_panic) {
    write_crash_report(g_panic->cache_folder, g_panic->version, "panic", text, unix_now());
    // The previous handler runs after the report is on disk; abort follows in case it returns.
    if (g_panic->previous) g_panic->previous();
  }
  std::abort();
}

}  // namespace

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

std::string os_pretty_name(const std::string& os_release_path) {
  std::ifstream in(os_release_path);
  std::string line;
  while (std::getline(in, line)) {
    if (!starts_with(line, "PRETTY_NAME=")) continue;
    // substr(12) skips PRETTY_NAME=, then one pair of matching quotes is stripped, so
    // PRETTY_NAME="Plain" gives Plain; the first such line wins and a missing file gives "".
    std::string v = trim(line.substr(12));
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
      v = v.substr(1, v.size() - 2);
    return lossy_utf8(v);
  }
  return "";
}

std::string cut_utf8(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Example: 32766 bytes of a, a three-byte character, then more, with max 32768: text[32768] and
  // text[32767] are continuation bytes, so end stops at 32766 and the whole character is dropped.
  size_t end = max_bytes;
  // Back off over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

void write_crash_report(const std::string& cache_folder, const std::string& version,
                        const std::string& kind, const std::string& text, uint64_t when) {
  try {
    fs::path folder = fs::path(cache_folder) / "reports";
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The limit is checked before anything is built, so a full folder costs nothing.
    if (count_json(folder) >= kMaxWaiting) return;

    std::string body = text;
    const char* home = std::getenv("HOME");
    // HOME is replaced only if longer than one byte and valid UTF-8: a HOME of / would otherwise
    // turn every slash into ~.
    if (home && std::string_view(home).size() > 1 && valid_utf8(home))
      body = replace_all(body, home, "~");
    // The cut comes after the replacement, so it is measured on the shortened text.
    body = cut_utf8(std::move(body), kMaxTextBytes);

    pyjson::Value report = pyjson::Value::object({{"kind", kind},
                                                  {"os", os_pretty_name("/etc/os-release")},
                                                  {"text", body},
                                                  {"version", version},
                                                  {"when", pyjson::Value(when)}});
    std::string json = pyjson::dumps(report, pyjson::compact());

    std::string name = std::to_string(unix_now()) + "-" + kind + "-" + std::to_string(::getpid()) +
                       "-" + std::to_string(g_counter++) + ".json";
    fs::path temp = folder / ("." + name);
    // O_EXCL refuses an existing temp file, and the report gets its final name only through the
    // rename after a complete write.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    bool ok = true;
    while (ok && done < json.size()) {
      ssize_t w = ::write(fd, json.data() + done, json.size() - done);
      // A zero or failed write ends the loop; a short write just continues from done.
      ok = w > 0;
      if (ok) done += static_cast<size_t>(w);
    }
    ok = ::close(fd) == 0 && ok;
    // A half-written temp file would count against the limit for good.
    if (!ok) {
      ::unlink(temp.c_str());
      return;
    }
    fs::rename(temp, folder / name, ec);
  } catch (...) {
    // Reports are best effort: nothing reaches the caller.
  }
}

void collect_crash_reports(const std::string& cache_folder, const std::string& version) {
  try {
    fs::path folder = fs::path(cache_folder) / "reports";
    std::error_code ec;
    fs::create_directories(folder, ec);
    uint64_t now = unix_now();

    // Without a usable mark the scan looks back kFirstScanWindow seconds from now.
    uint64_t threshold = now > kFirstScanWindow ? now - kFirstScanWindow : 0;
    {
      std::string mark;
      try {
        mark = trim(fileio::read_file((folder / ".ips_seen").string(), 4096));
      } catch (const std::system_error&) {
        // no mark yet, or not one that could be ours
      }
      // The mark may carry one leading + and must then be 1 to 20 digits; a value past the range
      // of unsigned long long is ignored like any other unusable mark.
      if (!mark.empty() && mark[0] == '+') mark.erase(0, 1);
      bool digits =
          !mark.empty() && mark.size() <= 20 &&
          std::all_of(mark.begin(), mark.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        errno = 0;
        unsigned long long v = std::strtoull(mark.c_str(), nullptr, 10);
        if (errno != ERANGE) threshold = v;
      }
    }
    try {
      // The new mark is written before the logs are read, so a log that fails to read now is not
      // tried again at the next start.
      fileio::write_atomic((folder / ".ips_seen").string(), std::to_string(now));
    } catch (const std::system_error&) {
      // the next start looks back from the older mark
    }

    struct Log {
      uint64_t mtime;
      fs::path path;
      std::string name;
    };
    std::vector<Log> logs;
    fs::path logs_folder = crash_log_folder(cache_folder);
    DIR* d = ::opendir(logs_folder.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string name = lossy_utf8(e->d_name);
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ips") != 0) continue;
      if (std::none_of(std::begin(kCandidates), std::end(kCandidates),
                       [&](const char* m) { return starts_with(name, m); }))
        continue;
      fs::path path = logs_folder / e->d_name;
      // Only the logs themselves: a link, a FIFO or a device is never read.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A modification time in the future would pass every later mark: such a
      // log counts from its last status change, which the clock set.
      int64_t when = st.st_mtim.tv_sec;
      if (when >= 0 && static_cast<uint64_t>(when) > now) when = st.st_ctim.tv_sec;
      if (when < 0 || static_cast<uint64_t>(when) > now) continue;  // its time has not come
      auto mtime = static_cast<uint64_t>(when);
      // Strictly newer than the threshold: a log from the mark's very second counts as already
      // seen.
      if (mtime > threshold) logs.push_back({mtime, path, name});
    }
    ::closedir(d);
    // Oldest first, with the path breaking ties, so the order of reports is stable.
    std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
      return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });

    for (const Log& log : logs) {
      std::string bytes;
      try {
        bytes = fileio::read_head(log.path.string(), kMaxLogBytes);
      } catch (const std::system_error&) {
        continue;  // gone, or swapped for something that is not a log
      }
      std::string text = lossy_utf8(bytes);
      const char* kind = nullptr;
      // The name decides first; only names outside kAppMarkers are searched for engine markers,
      // and a log matching neither gives no report.
      if (std::any_of(std::begin(kAppMarkers), std::end(kAppMarkers),
                      [&](const char* m) { return starts_with(log.name, m); }))
        kind = "app_crash";
      else if (std::any_of(std::begin(kEngineMarkers), std::end(kEngineMarkers),
                           [&](const char* m) { return text.find(m) != std::string::npos; }))
        kind = "engine_crash";
      if (kind) write_crash_report(cache_folder, version, kind, text, log.mtime);
    }
  } catch (...) {
    // The scan is best effort.
  }
}

void install_panic_hook(const std::string& cache_folder, const std::string& version) {
  static std::once_flag once;
  // call_once turns later calls, with any folder or version, into no-ops; the returned previous
  // handler is kept for chaining.
  std::call_once(once, [&] {
    g_panic = new PanicTarget{cache_folder, version, nullptr};
    g_panic->previous = std::set_terminate(on_terminate);
  });
}

}  // namespace lv::app
