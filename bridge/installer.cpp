// The camera extension installer. Until the camera service can be installed
// the installer stays in its starting state ("unknown", no message).
#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::bridge {

InstallerState installer_state() {
  return {};
}

}  // namespace lv::bridge

extern "C" {
__attribute__((visibility("default"))) void lv_install_camera(void) {}
__attribute__((visibility("default"))) void lv_check_camera(void) {}
__attribute__((visibility("default"))) void lv_open_camera_settings(void) {}
}
