/*
 * Keeps one process-wide AppInfo behind a mutex: `set` replaces it and `get` copies it out,
 * filling an empty bundle path with the executable's folder. developer_build reads only the
 * identifier under the lock, and dev_switch adds an environment variable that must name an
 * existing path. prefers_russian_from parses the language from a lookup passed in, so tests can
 * feed a map, while prefers_russian caches the answer for the real environment.
 */
#include "bridge/appinfo/appinfo.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "support/env.hpp"

namespace lv::appinfo {

namespace {

std::mutex mu;
AppInfo current;

// Empty when /proc/self/exe cannot be read.
std::string exe_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

void set(AppInfo info) {
  std::lock_guard lk(mu);
  current = std::move(info);
}

AppInfo get() {
  AppInfo info;
  {
    std::lock_guard lk(mu);
    info = current;
  }
  // Filled on the copy after the lock is released, so the stored value stays empty and each call
  // reads the link again.
  if (info.bundle_path.empty()) info.bundle_path = exe_folder();
  return info;
}

bool developer_build() {
  std::string id;
  {
    std::lock_guard lk(mu);
    id = current.bundle_id;
  }
  // For example, "com.x.dev" ends in ".dev"; any identifier shorter than four characters is false.
  return id.size() >= 4 && id.compare(id.size() - 4, 4, ".dev") == 0;
}

bool dev_switch(const std::string& name) {
  if (!developer_build()) return false;
  auto value = env::get(name);
  if (!value || value->empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(*value, ec);
}

bool prefers_russian_from(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = getenv(name);
    if (!value || value->empty()) continue;
    // The first non-empty entry of a colon-separated list.
    std::string first;
    size_t pos = 0;
    // Skips empty entries: for ":ru" the first slice is empty, pos moves to 1, and the next slice
    // is "ru". For ":" both slices are empty, pos passes the size, and the variable is skipped.
    while (first.empty() && pos <= value->size()) {
      size_t end = value->find(':', pos);
      if (end == std::string::npos) end = value->size();
      first = value->substr(pos, end - pos);
      pos = end + 1;
    }
    if (first.empty()) continue;
    for (char& c : first)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // rfind at position 0 is a prefix test.
    return first.rfind("ru", 0) == 0;
  }
  return false;
}

bool prefers_russian() {
  // A function-local static, so later changes to the environment are not seen.
  static const bool ru = prefers_russian_from([](const std::string& n) { return env::get(n); });
  return ru;
}

}  // namespace lv::appinfo
