/*
 * Any non-empty address counts as a bus, even one that is never checked; otherwise only a socket
 * named "bus" in the runtime folder does.
 */
#include "app/src/shell/session_bus.hpp"

#include <filesystem>

namespace lv::app {

bool session_bus_missing(const char* bus_address, const char* runtime_dir) {
  if (bus_address && *bus_address) return false;
  if (!runtime_dir || !*runtime_dir) return true;
  std::error_code ec;
  // The error_code overload makes an absent or unreadable path give false, not an exception.
  return !std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", ec);
}

}  // namespace lv::app
