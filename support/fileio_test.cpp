/*
 * Exercises fileio with GoogleTest, each case in its own temp folder: whole replacement leaving no
 * temp, failure keeping the old entry, kept permission bits and followed links, removal of a dead
 * writer's temps, refusal of non-regular and oversized reads, read_head's limits, and FileId and
 * HeldFile telling writes apart.
 */
#include "support/fileio.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

TEST(FileIo, ReplacesWholeFileAndLeavesNoTempFiles) {
  fs::path dir = fs::temp_directory_path() / "lv_fileio_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string p = (dir / "a.json").string();
  lv::fileio::write_atomic(p, "first version, longer");
  lv::fileio::write_atomic(p, "second");
  EXPECT_EQ(lv::fileio::read_file(p), "second");
  // A single entry shows the temp was renamed, not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  fs::remove_all(dir);
}

TEST(FileIo, FailureKeepsOldFileAndNamesPath) {
  fs::path dir = fs::temp_directory_path() / "lv_fileio_test2";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // Renaming a file over a non-empty directory fails: the directory stays.
  std::string target = (dir / "sub").string();
  fs::create_directories(dir / "sub" / "x");
  try {
    // The target is a non-empty folder, so the rename fails after the temp is written.
    lv::fileio::write_atomic(target, "x");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(target), std::string::npos);
  }
  EXPECT_TRUE(fs::is_directory(dir / "sub" / "x"));
  // Still one entry: the failed write removed its temp.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  EXPECT_THROW(lv::fileio::read_file((dir / "missing").string()), std::system_error);
  fs::remove_all(dir);
}

namespace {

struct Dir {
  fs::path path;
  // The process id in the name keeps concurrent test runs in separate folders.
  explicit Dir(const std::string& name)
      : path(fs::temp_directory_path() / (name + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::string operator/(const std::string& n) const { return (path / n).string(); }
};

}  // namespace

TEST(FileIo, ReplacingKeepsTheModeAndFollowsALink) {
  Dir d("lv_fileio_mode");
  const std::string secret = d / "secret.json";
  lv::fileio::write_atomic(secret, "1");
  // Mode 0600 is set by hand, so the second write must copy it rather than fall back to 0644.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  lv::fileio::write_atomic(secret, "2");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Through a relative link in another folder, and a link to a link.
  fs::create_directories(d.path / "links");
  fs::create_symlink("../secret.json", d.path / "links" / "a.json");
  // b.json points to a.json, which points up to ../secret.json, so the write walks two links, one
  // relative to links/.
  fs::create_symlink("a.json", d.path / "links" / "b.json");
  lv::fileio::write_atomic(d / "links/b.json", "3");
  EXPECT_TRUE(fs::is_symlink(d.path / "links" / "a.json"));
  EXPECT_TRUE(fs::is_symlink(d.path / "links" / "b.json"));
  EXPECT_EQ(lv::fileio::read_file(secret), "3");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A dangling link gets its target made, as an in-place write would.
  fs::create_symlink("made.json", d.path / "dangling.json");
  lv::fileio::write_atomic(d / "dangling.json", "4");
  EXPECT_EQ(lv::fileio::read_file(d / "made.json"), "4");
  EXPECT_TRUE(fs::is_symlink(d.path / "dangling.json"));
}

TEST(FileIo, TempFilesOfAKilledWriterGoOnTheNextWrite) {
  Dir d("lv_fileio_stale");
  // A child that exits at once and is reaped leaves a process id whose writer no longer runs.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = d / (".a.json.tmp" + std::to_string(dead) + ".77");
  // The parent of the test process runs, so this temp must survive.
  const std::string alive = d / (".a.json.tmp" + std::to_string(::getppid()) + ".78");
  // Same dead writer but another target's prefix, so it lies outside the cleanup.
  const std::string other = d / (".b.json.tmp" + std::to_string(dead) + ".79");
  for (const auto& p : {stale, alive, other}) std::ofstream(p) << "half";
  lv::fileio::write_atomic(d / "a.json", "whole");
  EXPECT_FALSE(fs::exists(stale)) << "its writer is gone";
  EXPECT_TRUE(fs::exists(alive)) << "its writer may still be writing";
  EXPECT_TRUE(fs::exists(other)) << "another target's";
  EXPECT_EQ(lv::fileio::read_file(d / "a.json"), "whole");
}

// Only regular files are read, without blocking, up to a stated size.
TEST(FileIo, ReadsOnlyRegularFilesOfBoundedSize) {
  Dir d("lv_fileio_read");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::ofstream(d / "eleven") << "01234567890";
  struct Case {
    std::string path;
    size_t max;
    const char* message;
  };
  // A FIFO, a device, a folder and an 11-byte file over a limit of 10 must each throw with the
  // path and reason in the message.
  const Case cases[] = {
      {d / "fifo", lv::fileio::kMaxReadBytes, "not a regular file"},
      {"/dev/zero", lv::fileio::kMaxReadBytes, "not a regular file"},
      {d.path.string(), lv::fileio::kMaxReadBytes, "Is a directory"},
      {d / "eleven", 10, "larger than 10 bytes"},
  };
  ::alarm(20);  // a read blocked on the FIFO ends the test program
  for (const Case& c : cases) {
    try {
      lv::fileio::read_file(c.path, c.max);
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
  ::alarm(0);
  // A limit equal to the size is allowed: only more than max_bytes is refused.
  EXPECT_EQ(lv::fileio::read_file(d / "eleven", 11), "01234567890");
}

// The head of a log: regular files only, no link followed, never more than asked.
TEST(FileIo, ReadHeadTakesTheStartOfARegularFileOnly) {
  Dir d("lv_fileio_head");
  std::ofstream(d / "eleven") << "01234567890";
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // An absolute link to a regular file, still refused because read_head opens with O_NOFOLLOW.
  fs::create_symlink(d / "eleven", d / "link");
  EXPECT_EQ(lv::fileio::read_head(d / "eleven", 4), "0123");
  EXPECT_EQ(lv::fileio::read_head(d / "eleven", 100), "01234567890");
  ::alarm(20);
  for (const std::string& p :
       std::vector<std::string>{d / "fifo", d / "link", "/dev/zero", d.path.string()})
    EXPECT_THROW(lv::fileio::read_head(p, 100), std::system_error) << p;
  ::alarm(0);
}

// Two writes of equal bytes to one path are told apart, and a reader of the
// path is known to have met the held file only when nothing replaced or
// changed it meanwhile.
TEST(FileIo, WritesAreToldApartAndAHeldFileSaysWhatAReadMet) {
  fs::path dir = fs::temp_directory_path() / "lv_fileio_test_id";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string p = (dir / "logo.png").string();
  const lv::fileio::FileId first = lv::fileio::write_atomic(p, "same bytes");
  EXPECT_EQ(lv::fileio::file_id(p), first);
  const lv::fileio::FileId second = lv::fileio::write_atomic(p, "same bytes");
  // Equal bytes, yet the second write's new inode makes the ids differ.
  EXPECT_NE(second, first);
  EXPECT_EQ(lv::fileio::file_id(p), second);
  // The size field is 10, the length of "same bytes".
  EXPECT_EQ(second.text(), std::to_string(second.dev) + ":" + std::to_string(second.ino) +
                               ":10:" + std::to_string(second.mtime_ns));
  EXPECT_FALSE(lv::fileio::file_id((dir / "none").string()));
  // A folder is not a regular file, so it has no FileId.
  EXPECT_FALSE(lv::fileio::file_id(dir.string()));

  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool met;
  };
  // Appending changes size and time, removing leaves the path naming nothing, replacing gives a
  // new inode; each must make met() empty.
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"replaced", [&] { lv::fileio::write_atomic(p, "same bytes"); }, false},
      {"changed in place", [&] { std::ofstream(p, std::ios::app) << "more"; }, false},
      {"removed", [&] { fs::remove(p); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh write so the held file matches the path before meanwhile runs.
    lv::fileio::write_atomic(p, "same bytes");
    const lv::fileio::HeldFile held(p);
    c.meanwhile();
    EXPECT_EQ(held.met().has_value(), c.met) << c.what;
    if (c.met) {
      // When met, the held id equals what the path names now.
      EXPECT_EQ(held.met(), lv::fileio::file_id(p));
    }
  }
  const lv::fileio::HeldFile missing((dir / "none").string());
  EXPECT_FALSE(missing.met());
  // A folder is never held open, so met() gives nothing.
  const lv::fileio::HeldFile folder(dir.string());
  EXPECT_FALSE(folder.met());
  fs::remove_all(dir);
}
