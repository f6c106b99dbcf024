// The engine's data folder: dumps, recordings and snapshots go below it.
#pragma once

#include <string>

namespace lv::feedhost {

// LIVE_DATA when set, else <engine root>/runs_mac, the engine root being the
// parent of the folder that holds the running program. Fixed at the first
// call; not created here.
const std::string& data_dir();
// Fixes the data folder now: the engine calls it at start, before its arguments.
void load_settings();

}  // namespace lv::feedhost
