#include "app/src/engine/log_ring.hpp"

namespace lv::app {

void LogRing::push_engine(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kEngineBound) lines_.pop_front();
}

void LogRing::push_core(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

void LogRing::push_core_once(const std::string& line) {
  std::lock_guard lock(mu_);
  if (lines_.empty() || lines_.back() != line) lines_.push_back(line);
}

std::vector<std::string> LogRing::newest(size_t n) const {
  std::lock_guard lock(mu_);
  const size_t k = std::min(n, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(k), lines_.end()};
}

std::optional<std::string> LogRing::newest_line() const {
  std::lock_guard lock(mu_);
  if (lines_.empty()) return std::nullopt;
  return lines_.back();
}

size_t LogRing::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace lv::app
