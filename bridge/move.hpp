// Where the program runs from, for the offer to move it into the
// applications folder. On Linux the program is a plain folder, never an
// ".app" bundle, so the offer is never made.
#pragma once

#include <optional>
#include <string>

namespace lv::bridge::move {

// Whether a program at `own_path` (links resolved) with `bundle_id` is
// offered the move: an ".app" bundle outside /Applications, not a developer
// build.
bool offers_move(const std::string& own_path, const std::string& bundle_id);

// The mounted volume a source lies on ("/Volumes/<name>"), if any: it is
// detached after the relaunch instead of being trashed.
std::optional<std::string> volume_of(const std::string& source_path);

}  // namespace lv::bridge::move
