// SIGTERM and SIGINT end the application the way closing its window does:
// engine and capture are stopped first, then the signal takes its usual
// course, so no engine outlives an application that was told to end.
#pragma once

#include "app/src/main/core.hpp"

namespace lv::app {

// Once per process; `core` must live until the process ends.
void stop_on_signals(Core& core);

}  // namespace lv::app
