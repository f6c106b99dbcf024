/*
 * Keeps LogRing's lines in a deque under one mutex, together with a running count of every line
 * added. Only engine lines trim the deque to kEngineBound, dropping the oldest, and such a trim
 * also drops older core lines. added_ keeps counting past trimmed lines, so lines_since finds new
 * lines by difference.
 */
#include "app/src/engine/log_ring.hpp"

#include <algorithm>

namespace lv::app {

void LogRing::push_engine(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  ++added_;
  while (lines_.size() > kEngineBound) lines_.pop_front();
}

void LogRing::push_core(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  ++added_;
}

void LogRing::push_core_once(const std::string& line) {
  std::lock_guard lock(mu_);
  if (lines_.empty() || lines_.back() != line) {
    lines_.push_back(line);
    ++added_;
  }
}

// When n exceeds the lines held, all of them are returned.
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

uint64_t LogRing::added() const {
  std::lock_guard lock(mu_);
  return added_;
}

// The new lines are added_ minus mark, capped at what is held: with added_ 250, 200 lines held and
// mark 10, newer is 240 and k is 200. A mark at or above added_ gives none.
std::vector<std::string> LogRing::lines_since(uint64_t mark) const {
  std::lock_guard lock(mu_);
  const uint64_t newer = added_ > mark ? added_ - mark : 0;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(newer, lines_.size()));
  return {lines_.end() - static_cast<std::ptrdiff_t>(k), lines_.end()};
}

}  // namespace lv::app
