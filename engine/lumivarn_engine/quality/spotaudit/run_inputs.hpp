// Placement audit: what it reads of a run folder (case file, hint box, mode,
// visibility, video frames, seed frame).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/quality/spotaudit/constants.hpp"
#include "support/pyjson.hpp"

namespace lv::spotaudit {

// ---- run inputs ----------------------------------------------------------------

struct HintBox {
  int64_t frame = 0;
  std::vector<double> box;  // left, top, right, bottom in frame pixels
};

// The run's case JSON (CASE_FILE, else CASE_FILE_ALT); an empty object when
// neither exists or parses.
pyjson::Value read_artifact_json(const fs::path& run);
// The hint box the person drew, when the case says it is used.
std::optional<HintBox> read_hint_box(const fs::path& run);
// "wrap", "cloth" or "rigid".
std::string run_mode(const fs::path& run);
// Per-frame visibility of the logo's side for frames 0..n-1 (at most 1.0).
std::vector<double> read_run_arrays(const fs::path& run, int64_t n);
// The wanted frames (by decoding order from 0) of a video, as 8-bit BGR;
// frames that could not be read are missing. Decoding goes through FFmpeg
// with a "file:" absolute path, so the name is never taken as a pattern or a
// protocol. Stops as soon as every wanted frame is in.
std::map<int64_t, cv::Mat> read_video_frames(const fs::path& path, std::span<const int64_t> wanted);
// The run's local seed frame index, nullopt when it has none or it is unusable.
std::optional<int64_t> read_seed_local(const fs::path& run);

}  // namespace lv::spotaudit
