// Moving the application into the Applications folder: never offered here yet.
#include "bridge/lumivarn_bridge.h"

extern "C" __attribute__((visibility("default"))) bool lv_move_to_applications(void) {
  return false;
}
