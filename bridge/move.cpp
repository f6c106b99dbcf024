// Moving the application into the Applications folder: only an ".app" bundle
// is ever offered the move, and a Linux program is a plain folder, so the
// answer is always that no move is under way and the caller goes on starting.
#include "bridge/lumivarn_bridge.h"

extern "C" __attribute__((visibility("default"))) bool lv_move_to_applications(void) {
  return false;
}
