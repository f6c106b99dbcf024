// File names and folders the core hands to the user's desktop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace lv::app {

// Keeps letters and digits in the Unicode sense (Alphabetic, Nd, Nl, No),
// "-" and "."; every other character becomes one "_". Never holds a "/".
std::string safe_file_name(std::string_view name);

// True when `folder` is an existing folder strictly inside `root` (both
// resolved, links followed).
bool folder_inside(const std::string& folder, const std::string& root);

// Shows a folder in the file manager: xdg-open with the folder as its one
// argument. True when the opener ended well, or still runs after `bound`
// (then it is reaped by a later call); false when it cannot be started or
// fails (e.g. no application for folders). The opened file manager is never
// tied to this process.
bool reveal_folder(const std::string& folder,
                   std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace lv::app
