// Rendering a clip in several processes: frame ranges rendered by copies of
// the command itself, joined into one video without re-encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/render/clipforge/options.hpp"

namespace lv::clipforge {

// Every worker gets at least this many frames.
inline constexpr int64_t MIN_WORKER_FRAMES = 24;

// How long a parallel render waits for the processes of an earlier run in the
// same output folder (a killed run's children, still ending) to be gone.
inline constexpr std::chrono::seconds RUN_LOCK_WAIT{10};

// Processes for a clip: "auto" is 1; otherwise the whole number the text holds
// (as Python's int() reads it), at least 1 and at most one per
// MIN_WORKER_FRAMES frames. Throws std::invalid_argument for other text.
int64_t worker_count(const std::string& workers, int64_t frame_count);

// k + 1 boundaries from 0 to frame_count, evenly spaced and truncated:
// worker i renders bounds[i] .. bounds[i + 1] - 1.
std::vector<int64_t> frame_bounds(int64_t k, int64_t frame_count);

// The caller's arguments (without the program name) for a child: every
// "--workers", "--out" and "--precomp" with its value left out, then
// "--workers" "1". Options written "--out=x" stay; the appended ones win.
std::vector<std::string> child_arguments(const std::vector<std::string>& args);

// The concat list of the parts' videos: one "file '<path>'" line each, with
// a quote in a path written '\''.
std::string concat_list(const std::vector<std::filesystem::path>& parts);

// Renders the clip in worker processes when it is worth splitting: children
// run `exe` (this program) with the caller's `args` and a frame range each,
// one more writes the whole clip's side files; the parts are joined into the
// output folder's result video. Returns false, having done nothing, when the
// caller must render in its own process. Progress lines go to `out`; a
// failed child throws CommandError after all children have ended, and so
// does an output folder that another run still holds after RUN_LOCK_WAIT.
bool render_parallel(const Options& o, int64_t frame_count, const std::vector<std::string>& args,
                     std::ostream& out, const std::string& exe = "/proc/self/exe");

}  // namespace lv::clipforge
