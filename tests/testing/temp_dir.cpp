/*
 * Makes temporary folders for each test and removes them again when a TempDir goes away.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "tests/testing/test_dir.hpp"

namespace lv::testing {

std::filesystem::path fresh_test_dir(const std::string& prefix, bool create) {
  namespace fs = std::filesystem;
  // Outside a running test there is no test info, and the name part becomes "x".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) +
                                                    "_" + (info ? info->name() : "x"));
  // The folder is emptied before use, so files from an earlier run with the same pid and test name
  // cannot leak in.
  fs::remove_all(dir);
  if (create) fs::create_directories(dir);
  return dir;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lv::testing
