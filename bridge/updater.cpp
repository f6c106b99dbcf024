// The updater. It stays "idle" with nothing known until checks run.
#include "bridge/appinfo/appinfo.hpp"
#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::bridge {

pyjson::Value update_status() {
  return pyjson::Value::object({{"enabled", !appinfo::developer_build()},
                                {"state", "idle"},
                                {"current", appinfo::get().version},
                                {"version", ""},
                                {"notes", ""},
                                {"progress", 0.0},
                                {"message", ""}});
}

}  // namespace lv::bridge

extern "C" {
__attribute__((visibility("default"))) void lv_update_check(void) {}
__attribute__((visibility("default"))) void lv_update_install(void) {}
__attribute__((visibility("default"))) char* lv_update_status(void) {
  return lv::bridge::heap_text(lv::bridge::to_json(lv::bridge::update_status()));
}
}
