/* The C header must compile as plain C. */
#include "bridge/lumivarn_bridge.h"

char* (*const lv_bridge_status_fn)(void) = lv_status_json;
