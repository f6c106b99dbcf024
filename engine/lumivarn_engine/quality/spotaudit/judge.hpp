// Placement audit: statistics and failure codes of a record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/quality/spotaudit/constants.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/record.hpp"
#include "support/pyjson.hpp"

namespace lv::spotaudit {

// ---- judge -------------------------------------------------------------------------------

// Share of the surface under the logo (object interior, median over frames)
// whose lightness gradient exceeds DETAIL_GRAD; nullopt with too little surface.
std::optional<double> detail_energy(const PlacementRecord& rec);

struct Judgement {
  pyjson::Value stats = pyjson::Value::object();  // statistics, in their fixed key order
  std::vector<std::string> fails;                 // failure codes, in their fixed order
};
// Statistics and failure codes of a record. `overrides` replace entries of
// LIMITS for this call only. Throws std::invalid_argument for a record whose
// per-frame series disagree in length or whose hint box is not 4 numbers.
Judgement judge(const PlacementRecord& rec, const Limits& overrides = {});
// Messages of the codes joined with "; " (a code without a message stands for itself).
std::string reason(const std::vector<std::string>& fails, const pyjson::Value& stats);

}  // namespace lv::spotaudit
