// Whether the desktop session's message bus can be reached. Without it
// GSettings' usual backend (dconf) warns on every access and tries to start
// a bus of its own, so the window keeps its toolkit settings in memory.
#pragma once

#include <string>

namespace lv::app {

// `bus_address`: DBUS_SESSION_BUS_ADDRESS; `runtime_dir`: XDG_RUNTIME_DIR
// (either null when unset). True when neither names a bus: no address, and no
// socket "bus" in the runtime folder.
bool session_bus_missing(const char* bus_address, const char* runtime_dir);

}  // namespace lv::app
