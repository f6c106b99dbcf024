#pragma once
// The real engine's inputs for benchmarks that run it: the stand-in models
// (named through LIVE_MODELS) and a 10 s 1920 x 1080 30 fps synthetic person
// clip, both in `dir`.
#include <stdlib.h>

#include <filesystem>

#include "tests/fixtures/person_scene.hpp"

namespace lv::bench {

// Returns the clip's path; `standin_dir` holds the stand-in models' files.
inline std::filesystem::path standin_models_and_clip(const std::filesystem::path& dir,
                                                     const std::filesystem::path& standin_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "models");
  fs::create_symlink(standin_dir / "standin_seg.onnx",
                     dir / "models/selfie_multiclass_256x256.onnx");
  fs::create_symlink(standin_dir / "standin_pose.onnx", dir / "models/rtmpose-s_256x192.onnx");
  ::setenv("LIVE_MODELS", (dir / "models").c_str(), 1);
  lv::fixtures::SceneOptions o;
  o.pose_marks = 7;
  o.motion = lv::fixtures::translation({24, 6}, 150);
  const fs::path clip = dir / "person.mp4";
  lv::fixtures::write_clip(lv::fixtures::PersonScene(o), clip.string(), 300, 30, true);
  return clip;
}

}  // namespace lv::bench
