/*
 * Tests crash reports: report naming, compact JSON and HOME removal, the waiting limit, the
 * character-safe cut, os-release parsing, and the scan's mark, filters and dating. The test
 * program doubles as a crashing child: run_child re-executes it with two environment variables,
 * and a static initializer, running before main, installs a handler and crashes by signal or by
 * uncaught exception. The fixture gives each test a temporary folder holding the cache.
 */
#include "app/src/main/crash_reports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/testing/scoped_env.hpp"
#include "support/crash_log.hpp"
#include "support/fileio.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

namespace {

// Child modes of this test program: crash on a signal or by an uncaught
// exception, with the handlers the application installs.
const int child_mode = [] {
  // Without both variables the initializer returns 0 and the program runs its tests normally.
  const char* mode = std::getenv("LV_CRASH_CHILD");
  const char* cache = std::getenv("LV_CRASH_CACHE");
  if (!mode || !cache) return 0;
  if (std::string(mode) == "segv") {
    // The name given here is in kCandidates but not in kAppMarkers, so the kind of the later
    // report rests on the log's text.
    lv::crash_log::install(lv::app::crash_log_folder(cache), "feedhost");
    ::raise(SIGSEGV);
  } else if (std::string(mode) == "panic") {
    lv::app::install_panic_hook(cache, "9.9");
    // An exception escaping static initialization calls std::terminate, which reaches the
    // installed hook.
    throw std::runtime_error("the worker broke");
  }
  return 0;
}();

}  // namespace

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class CrashReportsTest : public ::testing::Test {
 protected:
  fs::path reports() const { return dir_ / "cache/reports"; }
  std::string cache() const { return (dir_ / "cache").string(); }
  std::vector<fs::path> written() const {
    std::vector<fs::path> out;
    if (!fs::exists(reports())) return out;
    for (auto& e : fs::directory_iterator(reports()))
      if (e.path().filename().string()[0] != '.') out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  pyjson::Value only_report() const {
    auto files = written();
    EXPECT_EQ(files.size(), 1u);
    // Exactly one report is expected; with none, a null value comes back.
    return files.empty() ? pyjson::Value() : pyjson::load_file(files[0].string());
  }
  void touch(const fs::path& p, const std::string& text, uint64_t mtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Access and modification times are both set to mtime.
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  lv::testing::TempDir dir_{"crash"};
};

// The report is compact JSON with its keys in order, both HOME occurrences become ~, the quote and
// tab are escaped and the two-byte character stays raw.
TEST_F(CrashReportsTest, ReportFileNameAndCompactJson) {
  ScopedEnv home("HOME", "/home/ann");
  write_crash_report(cache(), "1.4.2", "no_picture",
                     "at /home/ann/x and /home/ann/y\n\"q\" \xc3\xa9\t", 1700000000);
  auto files = written();
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(
      name, std::regex("[0-9]+-no_picture-" + std::to_string(::getpid()) + "-[0-9]+\\.json")))
      << name;
  std::string os = os_pretty_name("/etc/os-release");
  EXPECT_EQ(fileio::read_file(files[0].string()), R"({"kind":"no_picture","os":")" + os +
                                                      R"(","text":"at ~/x and ~/y\n\"q\" )"
                                                      "\xc3\xa9"
                                                      R"(\t","version":"1.4.2",)"
                                                      R"("when":1700000000})");

  // A second report gets the next counter value, so never the same name.
  write_crash_report(cache(), "1.4.2", "no_picture", "b", 1);
  files = written();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);

  // HOME of one byte is too short to stand for anything.
  fs::remove_all(reports());
  ScopedEnv root("HOME", "/");
  write_crash_report(cache(), "1", "panic", "/a/b", 0);
  EXPECT_EQ(only_report().at("text").as_string(), "/a/b");
}

TEST_F(CrashReportsTest, AtMostTenWaitingTempFilesIncluded) {
  fs::create_directories(reports());
  for (int i = 0; i < 8; ++i) std::ofstream(reports() / ("r" + std::to_string(i) + ".json"));
  std::ofstream(reports() / ".json");           // no extension: not counted
  std::ofstream(reports() / ".ips_seen") << 1;  // the mark: not counted
  std::ofstream(reports() / "notes.jsonl");     // another extension
  // count_json sees eight names here, below the limit of ten, so this report is written.
  write_crash_report(cache(), "1", "panic", "ninth", 0);
  EXPECT_EQ(written().size(), 9u + 1);          // 8 + the new one + notes.jsonl
  std::ofstream(reports() / ".leftover.json");  // a temp file from a failed write
  // .leftover.json is the tenth .json name, so this report is refused and the listing stays at
  // ten.
  write_crash_report(cache(), "1", "panic", "eleventh", 0);
  EXPECT_EQ(written().size(), 10u) << "9 reports and a temp file stop further writing";
}

TEST_F(CrashReportsTest, TextIsCutOnACharacterBoundary) {
  EXPECT_EQ(cut_utf8(std::string(32768, 'a'), 32768).size(), 32768u);
  std::string text = std::string(32766, 'a') + "\xe2\x82\xac" + "tail";  // the euro sign at 32767
  // The character's three bytes straddle the 32768-byte limit, so all of it is dropped.
  EXPECT_EQ(cut_utf8(text, 32768), std::string(32766, 'a'));
  write_crash_report(cache(), "1", "panic", text, 0);
  EXPECT_EQ(only_report().at("text").as_string(), std::string(32766, 'a'));
}

TEST(OsName, PrettyNameOfOsRelease) {
  lv::testing::TempDir dir("osrel");
  struct Case {
    const char* file;
    const char* name;
  } cases[] = {{"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                "Debian GNU/Linux 12 (bookworm)"},
               {"PRETTY_NAME=Plain\n", "Plain"},
               {"NAME=x\n", ""}};
  for (const Case& c : cases) {
    std::ofstream(dir / "os-release") << c.file;
    EXPECT_EQ(os_pretty_name((dir / "os-release").string()), c.name);
  }
  // A missing PRETTY_NAME line and a missing file both give an empty string.
  EXPECT_EQ(os_pretty_name((dir / "missing").string()), "");
}

TEST_F(CrashReportsTest, ScanReportsNewLogsByMarker) {
  fs::path logs = crash_log_folder(cache());
  uint64_t now = unix_now();
  uint64_t seen = now - 100;
  // The mark is padded with spaces and a newline, which the trim removes before the digits are
  // read.
  touch(reports() / ".ips_seen", " " + std::to_string(seen) + " \n", now);
  touch(logs / "Tarvin-1.ips", "anything", seen + 1);                             // app_crash
  touch(logs / "feedhost-1.ips", "cmd /home/u/.cache/LumivarnLive/x", seen + 2);  // engine
  touch(logs / "feedhost-2.ips", "no marker here", seen + 3);                     // nothing
  // A log from the mark's very second is not newer, so it is skipped.
  touch(logs / "Tarvin-2.ips", "same second as the mark", seen);                  // already seen
  touch(logs / "Tarvin-3.ips.bak", "not a log", seen + 4);
  // A wrong extension, or a name outside the candidates, is skipped even when its text holds a
  // marker.
  touch(logs / "other-1.ips", "Tarvin", seen + 4);
  // These 200000 bytes are read only up to kMaxLogBytes and then cut to 32768 in the report.
  touch(logs / "Lumivarn Live-9.ips", std::string(200000, 'x'), seen + 5);  // big: cut
  collect_crash_reports(cache(), "2.0");

  auto files = written();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (auto& f : files) {
    auto r = pyjson::load_file(f.string());
    got.emplace_back(r.at("kind").as_string(), static_cast<uint64_t>(r.at("when").as_int()));
    if (r.at("when").as_int() == static_cast<int64_t>(seen + 5)) {
      EXPECT_EQ(r.at("text").as_string().size(), 32768u);
    }
  }
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, uint64_t>>{
                {"app_crash", seen + 1}, {"engine_crash", seen + 2}, {"app_crash", seen + 5}}));
  uint64_t mark = std::stoull(fileio::read_file((reports() / ".ips_seen").string()));
  // The mark moved to the scan's own time, which is at least now.
  EXPECT_GE(mark, now);

  // The next scan finds nothing new.
  collect_crash_reports(cache(), "2.0");
  EXPECT_EQ(written().size(), 3u);
}

// Only regular logs are read, without waiting, and a log dated in the future
// is reported once, not again at every start.
TEST_F(CrashReportsTest, ScanReadsRegularLogsOnceAndNeverWaits) {
  fs::path logs = crash_log_folder(cache());
  const uint64_t now = unix_now();
  touch(reports() / ".ips_seen", std::to_string(now - 100), now);
  touch(dir_.path() / "secret.txt", "Tarvin private", now - 10);
  fs::create_directories(logs);
  // A symlink and a FIFO with candidate names must both be skipped by lstat; opening the FIFO to
  // read would block.
  fs::create_symlink(dir_.path() / "secret.txt", logs / "Tarvin-link.ips");
  ASSERT_EQ(::mkfifo((logs / "Tarvin-fifo.ips").c_str(), 0600), 0);
  // Dated a year ahead, this log counts from its status-change time, which is now, so it is
  // reported once and later marks cover it.
  touch(logs / "Tarvin-future.ips", "from the future", now + 86400 * 365);
  ::alarm(20);  // a read blocked on the FIFO ends the test program
  collect_crash_reports(cache(), "1");
  ::alarm(0);
  const pyjson::Value r = only_report();
  EXPECT_EQ(r.at("text").as_string(), "from the future");
  EXPECT_LE(static_cast<uint64_t>(r.at("when").as_int()), unix_now());
  // Two more scans stand for two later starts.
  for (int start = 0; start < 2; ++start) collect_crash_reports(cache(), "1");
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(CrashReportsTest, FirstScanLooksBackThreeDays) {
  fs::path logs = crash_log_folder(cache());
  uint64_t now = unix_now();
  for (const char* mark : {"", "word"}) {
    fs::remove_all(reports());
    // No mark and an unusable mark both look back 259200 s: the log 5 s older than that is
    // skipped, the one 60 s newer is reported.
    if (*mark) touch(reports() / ".ips_seen", mark, now);
    touch(logs / "Tarvin-old.ips", "x", now - 259200 - 5);
    touch(logs / "Tarvin-new.ips", "x", now - 259200 + 60);
    collect_crash_reports(cache(), "1");
    EXPECT_EQ(written().size(), 1u) << "mark '" << mark << "'";
  }
}

// Runs this program again in a child mode; returns its wait status.
int run_child(const char* mode, const std::string& cache) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LV_CRASH_CHILD", mode, 1);
    ::setenv("LV_CRASH_CACHE", cache.c_str(), 1);
    // The argument puts an engine marker into the child's command line, which its crash log
    // records, so the scan files an engine_crash.
    std::string arg = cache + "/LumivarnLive/engine";
    ::execl("/proc/self/exe", "crash-child", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(CrashReportsTest, SegfaultedEngineIsReportedByTheNextScan) {
  int status = run_child("segv", cache());
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV) << "the signal keeps its default course";
  collect_crash_reports(cache(), "3.1");
  auto r = only_report();
  EXPECT_EQ(r.at("kind").as_string(), "engine_crash");
  const std::string& text = r.at("text").as_string();
  EXPECT_NE(text.find("signal 11 (SEGV)"), std::string::npos) << text;
  EXPECT_NE(text.find("command line: crash-child "), std::string::npos) << text;
  EXPECT_NE(text.find("backtrace:\n"), std::string::npos) << text;
  EXPECT_EQ(r.at("version").as_string(), "3.1");
}

TEST_F(CrashReportsTest, PanicWritesAReportThenTheOldHandlerRuns) {
  int status = run_child("panic", cache());
  ASSERT_TRUE(WIFSIGNALED(status));
  // SIGABRT comes from the previous handler or from the hook's own abort after the report.
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto r = only_report();
  EXPECT_EQ(r.at("kind").as_string(), "panic");
  EXPECT_EQ(r.at("version").as_string(), "9.9");
  const std::string& text = r.at("text").as_string();
  // what() is followed by the blank line the hook puts before the backtrace.
  EXPECT_NE(text.find("the worker broke\n\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace lv::app
