/*
 * Decides whether a preview window can open: any Qt platform choice wins, else a named X display
 * must really open, else a Wayland display must be named.
 */
#include "engine/proto/feedhost/driver/display.hpp"

#include <X11/Xlib.h>

namespace lv::feedhost::driver {

bool window_display(const std::optional<std::string>& qt_platform,
                    const std::optional<std::string>& display,
                    const std::optional<std::string>& wayland) {
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (set(qt_platform)) return true;
  if (set(display)) {
    Display* x = ::XOpenDisplay(display->c_str());
    if (!x) return false;
    ::XCloseDisplay(x);
    return true;
  }
  return set(wayland);
}

}  // namespace lv::feedhost::driver
