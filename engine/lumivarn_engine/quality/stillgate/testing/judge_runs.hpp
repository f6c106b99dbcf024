// Run folders for the motion judge: a rigid textured face filmed under a
// known homography (the landmarks fixture), with the judge's side files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/quality/stillgate/hold.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"
#include "support/pyjson.hpp"

namespace lv::stillgate::testing {

namespace fs = std::filesystem;

// The scene of every judged run: 480 x 360 frames, the decal on a textured
// face with a dark seam at u = 0.4.
landmarks::testing::ObjectScene judge_scene();

// Writes the scene's n frames and masks into run.
void write_scene_run(const fs::path& run, int n);

// A text file (parent folders created).
void write_text(const fs::path& path, const std::string& text);

// A wrap archive at `path` whose "cut" mask (rows x cols, uint8) has the
// columns `cut_cols` set.
void write_cut_archive(const fs::path& path, int rows, int cols, const std::vector<int>& cut_cols);

// The run's offsets archive ("off", frames x 2 x 2).
void write_offsets(const fs::path& run, const std::vector<EndPair>& off);

// Quads JSON as the command reads it.
void write_quads(const fs::path& path, const pyjson::Value& quads);

}  // namespace lv::stillgate::testing
