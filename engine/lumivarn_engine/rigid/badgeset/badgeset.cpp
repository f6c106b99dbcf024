#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"

#include <cmath>
#include <stdexcept>

namespace lv::badgeset {

std::vector<int64_t> src_size(const npz::Archive& r) {
  const npz::Array* a = nullptr;
  for (const auto& [name, arr] : r)
    if (name == "src_size") a = &arr;
  if (!a) return {1920, 1080};
  std::vector<int64_t> out;
  for (double v : npz::as_doubles(*a)) {
    // int() of each value: truncation towards zero; NaN and infinities refused.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
      throw std::invalid_argument("src_size: cannot convert " + std::to_string(v) +
                                  " to an integer");
    out.push_back(static_cast<int64_t>(v));
  }
  return out;
}

}  // namespace lv::badgeset
