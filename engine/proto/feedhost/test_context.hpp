// A stand-in for the engine driver behind the local server, for tests and
// benchmarks here and in the core: the driver's command names in its order,
// each answering a fixed reply and recording the path it was called with.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/feedhost/engine_context.hpp"
#include "support/pyjson.hpp"

namespace lv::feedhost {

class TestEngineContext : public EngineContext {
 public:
  explicit TestEngineContext(std::shared_ptr<BlackBox> blackbox = nullptr);

  // logo_on, logo_off, hide_on, ..., status, health: the dispatch order.
  static const std::vector<std::string>& command_names();
  // The fixed reply of a command other than status and health.
  static std::string reply_for(const std::string& name);
  // An EngineStatus with every member the driver writes, in its order.
  static lv::pyjson::Value sample_status();

  ControlTable control_table() override;
  std::shared_ptr<BlackBox> blackbox() override { return blackbox_; }

  // What "status" answers (as JSON text); {"starting": true} until set.
  void set_status(lv::pyjson::Value status);
  // (command name, request path) of every command handled so far.
  std::vector<std::pair<std::string, std::string>> calls() const;

 private:
  // Shared with the handlers, which may outlive the context in a server.
  struct State {
    std::mutex mu;
    std::shared_ptr<const std::string> status;
    std::vector<std::pair<std::string, std::string>> calls;
  };
  std::shared_ptr<BlackBox> blackbox_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lv::feedhost
