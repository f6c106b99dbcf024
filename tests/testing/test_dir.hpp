// A fresh folder for the running GoogleTest test under the temp folder, named
// after the test and the process so parallel test programs never share one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace lv::testing {

inline std::filesystem::path fresh_test_dir(const std::string& prefix, bool create = true) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  if (create) fs::create_directories(dir);
  return dir;
}

}  // namespace lv::testing
