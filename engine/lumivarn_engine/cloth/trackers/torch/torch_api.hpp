// What the TorchScript module (torch/torch_module.cpp, built only with
// libtorch) hands the trackers through dlopen: one table of functions, found
// under the C name `lv_trackers_torch_api`.
#pragma once

#include <memory>
#include <string>

#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"

namespace lv::trackers {

struct TorchApi {
  // Changes whenever this table or the tracker classes change shape, so a
  // stale module beside the program is refused instead of called.
  static constexpr int kAbi = 1;
  int abi;
  std::shared_ptr<OnlineTracker> (*load_online)(const std::string& path, bool compile);
  std::shared_ptr<DenseTracker> (*load_dense)(const std::string& path);
  void (*set_threads)(int threads);
};

// The module's file name; it is looked for only beside the running program.
inline constexpr const char* kTorchModuleName = "lumivarn_torchscript.so";

}  // namespace lv::trackers
