// Point-track archives of the rigid face tracking (tracks.npz for the grid
// points, tracks_ctrl.npz for the control points): tracks (n x N x 2 float32),
// vis (n x N bool), g (N x 2 float32) and seed (0-d int64), compressed.
//
// Kept apart from the face tracking itself so that readers of a run's control
// tracks link neither the trackers nor their networks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "engine/picture/tracks.hpp"

namespace lv::headfollow {

namespace fs = std::filesystem;
using picture::Points;
using picture::Tracks;

// A bad archive: wrong members, shapes that do not fit together, rows that do
// not match the clip. The message names the file.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TrackArchive {
  Tracks tracks;                // positions and visibility
  Points g;                     // the points as laid in the seed frame
  std::optional<int64_t> seed;  // when stored as one int64
};

// Writes the four arrays (atomically, as every npz here).
void save_track_archive(const fs::path& path, const Tracks& tracks, const Points& g, int64_t seed);

// Reads an archive written by save_track_archive (any numeric element types).
// rows >= 0: the archive must hold that many frames. Throws ArchiveError (or
// npz::Error for a file that is no archive), naming the file.
TrackArchive load_track_archive(const fs::path& path, int rows = -1);

// (tracks, vis) of the run's control points: face/tracks_ctrl.npz, else
// tracks_ctrl.npz in the run folder; nullopt when neither exists. An existing
// file that cannot be read is an error.
std::optional<Tracks> load_control_tracks(const fs::path& run);

}  // namespace lv::headfollow
