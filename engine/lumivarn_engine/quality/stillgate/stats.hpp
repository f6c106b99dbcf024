// Seam tracks cleaned of isolated outliers and sudden steps, and reduced to
// the largest spread within a third of the clip (range) and the largest change
// within DRIFT_WIN (drift). Series hold one value per frame, NaN (or any
// non-finite value) where the frame was not measured.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"

namespace lv::stillgate {

using Series = std::vector<double>;

// Each finite sample further than 2.5 from the median of the finite samples
// within 3 places (at least 3 of them) becomes that median. Every test reads
// the input, never a replaced sample.
Series robust_filter(std::span<const double> values);

// Each step between neighbouring finite samples at most `gap` frames apart
// and higher than `jump` is taken out of every later sample. Steps are tested
// on the raw samples.
Series remove_jumps(std::span<const double> s, double jump = 4.0, int64_t gap = 3);

struct RangeDrift {
  std::optional<double> range, drift;
};

// Over the first n samples of each series, cleaned by the two filters above,
// for series with at least 20 finite samples: range = largest 95th - 5th
// percentile within one of the thirds [0, n/3), [n/3, 2n/3), [2n/3, n) that
// holds at least 11 finite samples; drift = largest change between finite
// samples whose time stamps differ by at most DRIFT_WIN + 1e-6. Throws
// std::out_of_range when t has no stamp for a finite sample.
RangeDrift range_and_drift(const std::vector<Series>& series, std::span<const double> t, int64_t n,
                           const Settings& cfg = settings());

}  // namespace lv::stillgate
