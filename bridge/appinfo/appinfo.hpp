// The running application as the bridge sees it: its identifier, its folder
// (the "bundle") and version, developer builds and their test switches, and
// whether the user prefers Russian.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lv::appinfo {

struct AppInfo {
  std::string bundle_id = "com.lumivarn.live";
  std::string bundle_path;  // empty: the folder of the running executable
  std::string version = "0";
};

// The core sets it once at start; tests set it to act as a developer build.
void set(AppInfo info);
AppInfo get();  // bundle_path filled in

// Identifier ends with ".dev".
bool developer_build();

// On only in a developer build whose environment variable `name` names an
// existing file or folder.
bool dev_switch(const std::string& name);

// The first preferred language lower-cased begins with "ru". The languages
// come from LANGUAGE (a colon-separated list), else LC_ALL, else LC_MESSAGES,
// else LANG: the first of them set to a non-empty text.
bool prefers_russian_from(
    const std::function<std::optional<std::string>(const std::string&)>& getenv);
// The same from the process environment, computed once on first use.
bool prefers_russian();

}  // namespace lv::appinfo
