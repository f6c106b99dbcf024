// The camera self-test. Its result text is "" until a test has run.
#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"

extern "C" {
__attribute__((visibility("default"))) void lv_selftest_start(const char*) {}
__attribute__((visibility("default"))) char* lv_selftest_result(void) {
  return lv::bridge::heap_text("");
}
}
