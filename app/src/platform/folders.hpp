// Where the core keeps its files on this system: the engine root, the cache
// folder with the two frame files, and the settings folder.
#pragma once

#include <optional>
#include <string>

namespace lv::app {

struct EngineLocations {
  std::string root_folder;
  std::string cache_folder;
  std::string frames_path;
  std::string camera_path;
  bool packaged = false;
};

// Packaged when <resource>/engine/proto/feedhost exists; otherwise
// LUMIVARN_ROOT, else "Projects/lumivarn-dev/streamers" below HOME. The cache
// folder ($XDG_CACHE_HOME/LumivarnLive, else ~/.cache/LumivarnLive) is created.
EngineLocations engine_locations(const std::optional<std::string>& resource_folder);

// $XDG_DATA_HOME/com.lumivarn.live, else ~/.local/share/com.lumivarn.live;
// nullopt when neither can be named.
std::optional<std::string> settings_folder();

// The folder that holds the running executable (the resource folder).
std::optional<std::string> executable_folder();

std::string join_path(const std::string& folder, const std::string& name);

}  // namespace lv::app
