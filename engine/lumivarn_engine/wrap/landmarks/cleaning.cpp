/*
 * Cleans and summarises landmark rows, each a per-frame series along axis "u" or "v". clean first
 * drops rows that are not smooth enough. Then, for each axis in turn, it drops rows whose typical
 * deviation from the per-frame median of that axis's rows is too large. wobble_stats gives, for
 * each axis and frame window, the spread of the rows' values and their jitter around a local
 * linear fit.
 */
#include <cmath>
#include <stdexcept>

#include "engine/lumivarn_engine/wrap/landmarks/table.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::landmarks {

namespace {

// Dropping non-finite values compacts the series, so neighbouring entries can straddle a gap.
std::vector<double> finite(std::span<const double> x) {
  std::vector<double> out;
  for (double v : x)
    if (std::isfinite(v)) out.push_back(v);
  return out;
}

// A row needs at least 12 finite samples, and the 95th percentile of its absolute steps must be at
// most 2.5.
bool smooth_track(const LandmarkRow& r) {
  const auto v = finite(r.series);
  if (v.size() < 12) return false;
  std::vector<double> jumps(v.size() - 1);
  for (size_t i = 0; i + 1 < v.size(); ++i) jumps[i] = std::abs(v[i + 1] - v[i]);
  return !(numeric::percentile(jumps, 95) > 2.5);
}

}  // namespace

// Rows are tracked by pointer into table until the end, when the survivors are copied in their
// original order.
std::vector<LandmarkRow> clean(const std::vector<LandmarkRow>& table) {
  std::vector<const LandmarkRow*> kept;
  for (const auto& r : table)
    if (smooth_track(r)) kept.push_back(&r);
  // Only rows of the current axis can be marked, so the "v" pass works on everything the "u" pass
  // kept.
  for (const char* axis : {"u", "v"}) {
    std::vector<size_t> group;
    for (size_t i = 0; i < kept.size(); ++i)
      if (kept[i]->axis == axis) group.push_back(i);
    // Fewer than three rows give no usable consensus, so that axis is kept whole.
    if (group.size() < 3) continue;
    const size_t len = kept[group[0]]->series.size();
    for (size_t i : group)
      if (kept[i]->series.size() != len)
        throw std::invalid_argument("landmark rows of axis " + std::string(axis) +
                                    " differ in length");
    std::vector<double> ref(len), column(group.size());
    for (size_t f = 0; f < len; ++f) {
      for (size_t j = 0; j < group.size(); ++j) column[j] = kept[group[j]]->series[f];
      // nanmedian ignores NaN entries, so the reference uses only the rows that have a value in
      // that frame.
      ref[f] = numeric::nanmedian(column);
    }
    std::vector<bool> outlier(kept.size(), false);
    std::vector<double> dev(len);
    for (size_t i : group) {
      const auto& s = kept[i]->series;
      for (size_t f = 0; f < len; ++f) dev[f] = std::abs(s[f] - ref[f]);
      // A row is dropped when its median absolute deviation from the reference over all frames
      // exceeds 3.0.
      outlier[i] = numeric::nanmedian(dev) > 3.0;  // NaN: shares no frame, never an outlier
    }
    std::vector<const LandmarkRow*> rest;
    for (size_t i = 0; i < kept.size(); ++i)
      if (!outlier[i]) rest.push_back(kept[i]);
    kept = std::move(rest);
  }
  std::vector<LandmarkRow> out;
  for (const auto* r : kept) out.push_back(*r);
  return out;
}

std::vector<std::pair<std::string, Wobble>> wobble_stats(
    const std::vector<LandmarkRow>& table,
    const std::vector<std::pair<int64_t, int64_t>>& windows) {
  // Every window is checked before any work, so a negative bound throws without partial output.
  for (const auto& [start, end] : windows)
    if (start < 0 || end < 0)
      throw std::invalid_argument("frame window " + std::to_string(start) + "-" +
                                  std::to_string(end) + " has a negative bound");
  std::vector<std::pair<std::string, Wobble>> out;
  for (const char* axis : {"u", "v"}) {
    for (const auto& [start, end] : windows) {
      std::vector<double> ranges, wobbles;
      for (const auto& r : table) {
        if (r.axis != axis) continue;
        const size_t len = r.series.size();
        // Windows are clipped to the row's length. For example, 90–120 on a 100-sample row becomes
        // 90–100, and a window starting past the end is skipped.
        const size_t a = std::min(static_cast<size_t>(start), len);
        const size_t b = std::min(static_cast<size_t>(end), len);
        if (a >= b) continue;
        const auto s = finite(std::span<const double>(r.series).subspan(a, b - a));
        // 15 finite samples are needed to fill one Savitzky–Golay window of length 15.
        if (s.size() < 15) continue;
        // The range is robust: it runs from the 5th to the 95th percentile, not from min to max.
        ranges.push_back(numeric::percentile(s, 95) - numeric::percentile(s, 5));
        // Order 1 fits a local straight line, so wobble is the RMS of what that line does not
        // explain.
        const auto smooth = numeric::savgol_filter(s, 15, 1);
        std::vector<double> sq(s.size());
        for (size_t i = 0; i < s.size(); ++i) sq[i] = (s[i] - smooth[i]) * (s[i] - smooth[i]);
        wobbles.push_back(std::sqrt(numeric::mean(sq)));
      }
      if (ranges.empty()) continue;
      Wobble w;
      w.n = static_cast<int64_t>(ranges.size());
      w.range = pyfmt::round(numeric::median(ranges), 2);
      w.range_max = pyfmt::round(*std::max_element(ranges.begin(), ranges.end()), 2);
      w.wobble = pyfmt::round(numeric::median(wobbles), 2);
      // The key joins the axis and the window, for example "u0-120". All three statistics are
      // rounded to 2 decimals.
      out.emplace_back(axis + std::to_string(start) + "-" + std::to_string(end), w);
    }
  }
  return out;
}

}  // namespace lv::landmarks
