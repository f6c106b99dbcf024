// Temporary folders for tests, named after the running test and the process
// so that test programs running in parallel never share one.
#pragma once

#include <filesystem>
#include <string>

namespace lv::testing {

// <temp>/<prefix>_<pid>_<test name>, emptied first; created unless `create` is false.
std::filesystem::path fresh_test_dir(const std::string& prefix, bool create = true);

// A fresh_test_dir that is removed again when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lv", bool create = true)
      : path_(fresh_test_dir(prefix, create)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace lv::testing
