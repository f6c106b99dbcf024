// Whether the preview window can open: Qt aborts the process on a display it
// cannot reach, so the engine asks first.
#pragma once

#include <optional>
#include <string>

namespace lv::feedhost::driver {

// Empty values count as unset. Any QT_QPA_PLATFORM is Qt's own choice; else
// DISPLAY must name an X display that opens, or, without DISPLAY,
// WAYLAND_DISPLAY must be set.
bool window_display(const std::optional<std::string>& qt_platform,
                    const std::optional<std::string>& display,
                    const std::optional<std::string>& wayland);

}  // namespace lv::feedhost::driver
