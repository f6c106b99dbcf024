/*
 * Works out where the core keeps its files. The engine root is the packaged engine folder when its
 * feedhost program exists, else an environment variable, else a folder below HOME. The cache
 * folder comes from the XDG cache variable or HOME and is created, and the settings folder comes
 * from the XDG data variable or HOME. Environment values that are not valid UTF-8 count as unset.
 */
#include "app/src/platform/folders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/src/engine/text.hpp"

namespace lv::app {

namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* v = ::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// XDG base folders count only when absolute.
std::optional<std::string> xdg_folder(const char* name) {
  auto v = utf8_env(name);
  // A relative XDG value such as "relative/ignored" is skipped in favour of the HOME fallback.
  if (v && !v->empty() && (*v)[0] == '/') return v;
  return std::nullopt;
}

std::string home() {
  // With no usable HOME this is empty, and join_path then gives relative paths such as
  // ".cache/LumivarnLive".
  return utf8_env("HOME").value_or("");
}

}  // namespace

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // An empty folder yields the name alone, and a trailing "/" is not doubled.
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

EngineLocations engine_locations(const std::optional<std::string>& resource_folder) {
  EngineLocations loc;
  bool done = false;
  if (resource_folder) {
    const std::string candidate = join_path(*resource_folder, "engine");
    struct stat st {};
    // Only the existence of the feedhost file is checked; a folder without it falls back to the
    // developer layout.
    if (::stat(join_path(candidate, "proto/feedhost").c_str(), &st) == 0) {
      loc.root_folder = candidate;
      loc.packaged = true;
      done = true;
    }
  }
  if (!done) {
    // Even an empty value wins over the HOME default, leaving the root empty.
    if (auto root = utf8_env("LUMIVARN_ROOT"))
      loc.root_folder = *root;
    else
      loc.root_folder = join_path(home(), "Projects/lumivarn-dev/streamers");
  }
  if (auto xdg = xdg_folder("XDG_CACHE_HOME"))
    loc.cache_folder = join_path(*xdg, "LumivarnLive");
  else
    loc.cache_folder = join_path(home(), ".cache/LumivarnLive");
  std::error_code ec;
  // Failure to create the folder is ignored; the paths are returned anyway.
  std::filesystem::create_directories(loc.cache_folder, ec);
  loc.frames_path = join_path(loc.cache_folder, "frames.bin");
  loc.camera_path = join_path(loc.cache_folder, "camera.bin");
  return loc;
}

std::optional<std::string> settings_folder() {
  if (auto xdg = xdg_folder("XDG_DATA_HOME")) return join_path(*xdg, "com.lumivarn.live");
  const std::string h = home();
  // With neither an absolute XDG value nor a HOME, there is no settings folder.
  if (h.empty()) return std::nullopt;
  return join_path(h, ".local/share/com.lumivarn.live");
}

std::optional<std::string> executable_folder() {
  std::error_code ec;
  // Reads the Linux /proc link to the running program; the folder is that path's parent.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace lv::app
