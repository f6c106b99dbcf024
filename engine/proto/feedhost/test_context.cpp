/*
 * Implements the fake engine context. Each command name becomes a handler holding its name and the
 * shared State. On every call a handler logs (name, path) and takes the current status text under
 * the mutex. It then answers with that status, a fixed health JSON or reply_for. set_status swaps
 * in new immutable text, and calls returns a copy of the log.
 */
#include "engine/proto/feedhost/test_context.hpp"

#include <stdexcept>

namespace lv::feedhost {

namespace pj = lv::pyjson;

TestEngineContext::TestEngineContext(std::shared_ptr<BlackBox> blackbox)
    : blackbox_(std::move(blackbox)) {
  // The status text is immutable and shared, so a handler can copy the pointer under the lock and
  // read it after unlocking.
  state_->status =
      std::make_shared<const std::string>(pj::dumps(pj::Value::object({{"starting", true}})));
}

const std::vector<std::string>& TestEngineContext::command_names() {
  // A function-local static is built once, even when several threads ask first.
  static const std::vector<std::string> names = {
      "logo_on",  "logo_off",  "hide_on",    "hide_off",  "height",  "plate",   "wall_on",
      "wall_off", "wall_logo", "wall_plate", "wall_size", "wall_at", "replace", "logo",
      "tint",     "size",      "side",       "status",    "health"};
  return names;
}

std::string TestEngineContext::reply_for(const std::string& name) {
  if (name == "logo_on") return "logo on";
  if (name == "logo_off") return "logo off";
  if (name == "hide_on") return "hidden";
  if (name == "hide_off") return "shown";
  if (name == "wall_on") return "wall on";
  if (name == "wall_off") return "wall off";
  if (name == "tint") return "tinted";
  // This catches wall_logo, wall_plate, wall_size and wall_at, and it must follow the wall_on and
  // wall_off checks.
  if (name.starts_with("wall_")) return "wall placed";
  if (name == "height" || name == "plate" || name == "replace" || name == "logo" ||
      name == "size" || name == "side")
    return "new placement";
  // status, health and any unlisted name reach this throw.
  throw std::invalid_argument("no fixed reply for " + name);
}

pj::Value TestEngineContext::sample_status() {
  return pj::Value::object(
      {{"camera_fps", 30},     {"shown_fps", 30},
       {"latency_ms", 41.7},   {"placed", true},
       {"logo_on", true},      {"logo", "/opt/lumivarn/proto/lumivarn_logo.png"},
       {"tint", "original"},   {"size", 1.0},
       {"side", 0.0},          {"height", 0.0},
       {"plate", "none"},      {"blend", 0.82},
       {"fab_L", 47.5},        {"busy", 0.12},
       {"wall_on", false},     {"wall_logo", "/opt/lumivarn/proto/lumivarn_logo.png"},
       {"wall_plate", "none"}, {"wall_size", 0.18},
       {"wall_auto", true},    {"wall_rect", nullptr},
       {"facing", 0.97},       {"reason", nullptr},
       {"logo_file", nullptr}, {"wall_logo_file", "2049:1311:48213:1765800000123456789"}});
}

ControlTable TestEngineContext::control_table() {
  ControlTable table;
  for (const std::string& name : command_names()) {
    // state is captured by shared_ptr value, so the handlers keep State alive after the context is
    // gone.
    table.emplace_back(name, [state = state_, name](const std::string& path) {
      std::shared_ptr<const std::string> status;
      {
        std::lock_guard lock(state->mu);
        state->calls.emplace_back(name, path);
        status = state->status;
      }
      if (name == "status") return *status;
      if (name == "health")
        return pj::dumps(
            pj::Value::object({{"counts", pj::Value::object({{"cap", 0}, {"ana", 0}, {"ren", 0}})},
                               {"logo_on", true}}));
      return reply_for(name);
    });
  }
  return table;
}

void TestEngineContext::set_status(pj::Value status) {
  // The JSON is serialised before taking the lock, which keeps the lock short.
  auto text = std::make_shared<const std::string>(pj::dumps(status));
  std::lock_guard lock(state_->mu);
  state_->status = std::move(text);
}

std::vector<std::pair<std::string, std::string>> TestEngineContext::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

}  // namespace lv::feedhost
