// A cloth run folder for the clip render command's tests: the cloth clip
// fixture's frames and masks, its quads as quads.json, a facing file and a
// logo PNG, with the command line that renders it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/cloth/shirtink/clip/testing/clip_run.hpp"
#include "tests/fixtures/cloth/cloth_clip.hpp"

namespace lv::clipforge::testing {

struct ClothRun {
  fixtures::ClothClip clip;
  std::string quads, facing, logo, out;
  // --quads --facing --frames --masks --logo --out (no --facing when none was written)
  std::vector<std::string> args;
};

// `facing`: the facing file's JSON text; none writes no file.
ClothRun make_cloth_run(const std::filesystem::path& dir, int n, cv::Size size,
                        const std::optional<std::string>& facing = std::nullopt,
                        int logo_width = 64, double speed = 2.5);

struct Result {
  int status;
  std::string out, err;
};

// The command in this process, its encoder replaced by a recording.
Result run(const std::vector<std::string>& args,
           const std::shared_ptr<shirtink::testing::Recording>& rec =
               std::make_shared<shirtink::testing::Recording>());

// Every variable the command reads, unset unless given.
shirtink::testing::ScopedEnv clean_env(std::map<std::string, std::optional<std::string>> vars = {});

}  // namespace lv::clipforge::testing
