#include "support/fileio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

TEST(FileIo, ReplacesWholeFileAndLeavesNoTempFiles) {
  fs::path dir = fs::temp_directory_path() / "lv_fileio_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string p = (dir / "a.json").string();
  lv::fileio::write_atomic(p, "first version, longer");
  lv::fileio::write_atomic(p, "second");
  EXPECT_EQ(lv::fileio::read_file(p), "second");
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
    lv::fileio::write_atomic(target, "x");
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(target), std::string::npos);
  }
  EXPECT_TRUE(fs::is_directory(dir / "sub" / "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  EXPECT_THROW(lv::fileio::read_file((dir / "missing").string()), std::system_error);
  fs::remove_all(dir);
}
