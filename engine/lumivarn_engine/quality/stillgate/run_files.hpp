// What the motion judge reads of a run folder besides frames: whether the run
// shows a vehicle, the wrap and grid archives, the object motion through its
// per-Quads cache, and seam tracks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "support/pyjson.hpp"

namespace lv::stillgate {

namespace fs = std::filesystem;

// True unless the run's case file (case_file, else alt_case_file when the
// first is missing, unreadable or names no object) names an object that is
// not a vehicle. A run with the wrap archive is always a vehicle case. The
// object is the case record's "auto" "object", else its own "object"; a
// non-text object is searched as Python's str() writes it. Throws
// std::invalid_argument for a case document (or its "case" or non-empty
// "auto") that is not a mapping.
bool is_vehicle_case(const fs::path& run);

// One offset track per seam position (track_seams with the one position).
std::vector<std::vector<double>> seam_series(const fs::path& run, const pyjson::Value& quads,
                                             int64_t n, std::span<const double> seams);

// The cut positions of the "cut" mask of a wrap archive with 0.15 < u < 0.85.
// Throws npz::Error for an unreadable archive or one without "cut".
std::vector<double> archive_seams(const fs::path& archive);
// archive_seams of the run's wrap archive; empty when it has none.
std::vector<double> wrap_seams(const fs::path& run);
// Whether anything exists at the run's wrap archive path.
bool is_wrap_run(const fs::path& run);

// The grid archive's points: frames x rows x cols x 2, C order.
struct GridPoints {
  size_t frames = 0, rows = 0, cols = 0;
  std::vector<double> xy;
};
// The run's grid archive ("P2" reshaped to its length x Gv x Gu x 2; Gv and Gu
// a number or one-element array, floats cut to integers), its first n frames
// when n is given; none without the archive. Throws npz::Error for a missing
// entry and std::invalid_argument for a size that does not reshape.
std::optional<GridPoints> load_grid_points(const fs::path& run_dir,
                                           std::optional<int64_t> n = std::nullopt);

// The object-motion cache key of a run's Quads: 12 lower-case hex digits of
// the MD5 of the JSON text of the Quads of frames 0, step, 2 step, ... below n
// (step = max(1, n / 16); null for a missing frame), numbers as parsed.
std::string motion_cache_key(const pyjson::Value& quads, int64_t n);

// object_motion of the run cached in run / cache_name(key); none (nothing
// measured or touched) when `frames` is empty.
std::optional<landmarks::ObjectMotion> cached_object_motion(const fs::path& run,
                                                            const pyjson::Value& quads, int64_t n,
                                                            std::span<const fs::path> frames);

}  // namespace lv::stillgate
