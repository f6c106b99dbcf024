// What the engine's local server needs of the engine around it: the command
// table behind the control requests and the blackbox behind "/dump". The
// engine pushes its finished frames with LiveWebServer::put.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lv::feedhost {

class BlackBox;

// Gets the whole request path, query included; returns the reply text. A
// handler that throws leaves its request without a reply.
using ControlHandler = std::function<std::string(const std::string& path)>;
// Tried in order by prefix: a name that begins another must come after it.
using ControlTable = std::vector<std::pair<std::string, ControlHandler>>;

class EngineContext {
 public:
  virtual ~EngineContext() = default;
  // The command table: logo_on, logo_off, ..., status (EngineStatus JSON), health.
  virtual ControlTable control_table() = 0;
  // The blackbox that "/dump" writes out; null when there is none.
  virtual std::shared_ptr<BlackBox> blackbox() = 0;
};

}  // namespace lv::feedhost
