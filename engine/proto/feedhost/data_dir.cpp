/*
 * Resolves the data folder once, at the first call of data_dir() or load_settings().
 */
#include "engine/proto/feedhost/data_dir.hpp"

#include <filesystem>

#include "support/env.hpp"

namespace lv::feedhost {

namespace fs = std::filesystem;

void load_settings() {
  (void)data_dir();
}

const std::string& data_dir() {
  static const std::string dir = [] {
    if (auto v = lv::env::get("LIVE_DATA")) return fs::absolute(*v).lexically_normal().string();
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // For example, /opt/e/bin/engine gives /opt/e/runs_mac; if the link cannot be read, the
    // working directory's parent is the root.
    fs::path root = ec ? fs::current_path().parent_path() : exe.parent_path().parent_path();
    return (root / "runs_mac").string();
  }();
  return dir;
}

}  // namespace lv::feedhost
