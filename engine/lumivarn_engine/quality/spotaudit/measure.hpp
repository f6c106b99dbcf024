// Placement audit: measuring a run folder into a PlacementRecord.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/lumivarn_engine/quality/spotaudit/record.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/run_inputs.hpp"

namespace lv::spotaudit {

// ---- measurement ----------------------------------------------------------------------

// The hint argument of measure(): read it from the run, none, or given.
class HintArg {
 public:
  static HintArg automatic() { return HintArg(true, std::nullopt); }
  static HintArg none() { return HintArg(false, std::nullopt); }
  static HintArg given(HintBox h) { return HintArg(false, std::move(h)); }
  bool is_auto() const { return auto_; }
  const std::optional<HintBox>& value() const { return value_; }

 private:
  HintArg(bool a, std::optional<HintBox> v) : auto_(a), value_(std::move(v)) {}
  bool auto_;
  std::optional<HintBox> value_;
};

// Measures the run folder `run`. `logo` empty: LOGO_FILE in the run's parent.
// Every read failure ends the call with an error; frames whose picture or
// mask is missing are left out.
PlacementRecord measure(const fs::path& run, const fs::path& logo = {},
                        const HintArg& hint = HintArg::automatic(),
                        int64_t samples = SAMPLE_FRAMES);

}  // namespace lv::spotaudit
