// A run's landmark set and feature set: points found in up to three reference
// frames spread over the clip, each tracked through it and kept when followed
// through at least MIN_MEMBERS frames. Either set can be kept in a JSON file
// whose path the caller chooses: an existing file is returned as stored
// (nothing is compared with the run), else the set is computed and the file
// written whole at the end (missing folders created, replaced atomically).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/wrap/landmarks/tracker.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// A tracked landmark: its axis, reference frame and positions (ref first).
struct LandmarkEntry {
  std::string axis;
  int64_t ref = 0;
  Track pos;
  friend bool operator==(const LandmarkEntry&, const LandmarkEntry&) = default;
};

inline constexpr size_t MIN_MEMBERS = 20;

// Reference windows (fractions of the frame count) when none are given.
struct RefWindow {
  double lo, hi;
};
inline constexpr RefWindow REF_WINDOWS[] = {{0.05, 0.4}, {0.3, 0.7}, {0.6, 0.95}};

// Landmarks of `find` (count per axis) in each of `refs` in its order (repeats
// included), or in the distinct frame_quads choices of REF_WINDOWS in
// increasing order. File: {"lms": [{"axis", "ref", "pos": {"f": [x, y]}}]}.
std::vector<LandmarkEntry> landmark_set(
    const std::string& run, const pyjson::Value& quads, int64_t n,
    const std::optional<std::vector<int64_t>>& refs = std::nullopt, int count = 12,
    const std::optional<std::string>& cache = std::nullopt);

// Points of `find_features` in the distinct frame_quads choices of
// REF_WINDOWS with a usable Quad, in increasing order, all of axis "v". File:
// a bare array [{"ref", "pos"}].
std::vector<LandmarkEntry> feature_set(const std::string& run, const pyjson::Value& quads,
                                       int64_t n,
                                       const std::optional<std::string>& cache = std::nullopt);

}  // namespace lv::landmarks
