// Which execution providers and options a session asks for on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lv::live {

// What a session is asked to use, in the order of preference.
struct ProviderEntry {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
};

struct SessionPlan {
  std::vector<ProviderEntry> providers;
  int64_t intra_op_threads = 0;  // 0: the runtime's default
  int64_t inter_op_threads = 0;
  std::vector<std::pair<std::string, std::string>> config;  // session configuration entries
  bool enable_mem_pattern = true;
  bool sequential = false;
  std::string trt_cache;  // folder made before the session when not empty
};

// Chooses providers and options from what the runtime offers (Core ML, else
// DirectML, else CUDA optionally behind TensorRT). Reads LIVE_COREML_UNITS,
// LIVE_ORT_THREADS, LIVE_ORT_SPIN and LIVE_ORT_CPU now; a malformed
// LIVE_ORT_THREADS throws std::invalid_argument naming it.
SessionPlan plan_session(const std::vector<std::string>& available, bool trt,
                         const std::string& models_dir);

}  // namespace lv::live
