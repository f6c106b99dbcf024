// The shared ring of recent text lines: the engine's output and the core's own
// short messages. Engine lines keep it at its last 200 lines; core messages are
// appended without trimming.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lv::app {

class LogRing {
 public:
  static constexpr size_t kEngineBound = 200;

  void push_engine(std::string line);
  void push_core(std::string line);
  // Appends unless the newest line already is `line`.
  void push_core_once(const std::string& line);
  // The newest n lines, oldest first.
  std::vector<std::string> newest(size_t n) const;
  std::optional<std::string> newest_line() const;
  size_t size() const;
  // How many lines were ever added: a mark for lines_since.
  uint64_t added() const;
  // The lines added after `mark` that the ring still holds, oldest first.
  std::vector<std::string> lines_since(uint64_t mark) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  uint64_t added_ = 0;
};

}  // namespace lv::app
