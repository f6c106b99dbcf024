// Moving the application into the Applications folder.
#include "bridge/move.hpp"

#include <filesystem>
#include <sstream>
#include <vector>

#include "bridge/lumivarn_bridge.h"

namespace lv::bridge::move {

bool offers_move(const std::string& own_path, const std::string& bundle_id) {
  if (std::filesystem::path(own_path).extension() != ".app") return false;
  if (own_path.rfind("/Applications/", 0) == 0) return false;
  return !(bundle_id.size() >= 4 && bundle_id.compare(bundle_id.size() - 4, 4, ".dev") == 0);
}

std::optional<std::string> volume_of(const std::string& source_path) {
  std::vector<std::string> parts;
  std::istringstream in(source_path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  if (parts.size() >= 2 && parts[0] == "Volumes") return "/Volumes/" + parts[1];
  return std::nullopt;
}

}  // namespace lv::bridge::move

// A Linux program folder is never an ".app" bundle (offers_move is false
// for it), so nothing is offered and the caller goes on starting.
extern "C" __attribute__((visibility("default"))) bool lv_move_to_applications(void) {
  return false;
}
