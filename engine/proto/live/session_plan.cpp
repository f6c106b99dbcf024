/*
 * Builds a SessionPlan from the provider names the runtime reports. The first match wins: Core ML,
 * then DirectML, and otherwise CUDA with CPU, with TensorRT put in front when trt is set. Each
 * list puts CPU after the accelerator. The thread counts, spinning switches and CPU-only switch
 * come from environment variables read at each call.
 */
#include "engine/proto/live/session_plan.hpp"

#include <optional>

#include "engine/proto/live/settings.hpp"
#include "support/env.hpp"

namespace lv::live {

namespace {

// Exact, case-sensitive match against each reported name.
bool contains(const std::vector<std::string>& v, const char* s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

SessionPlan plan_session(const std::vector<std::string>& available, bool trt,
                         const std::string& models_dir) {
  SessionPlan p;
  if (contains(available, "CoreMLExecutionProvider")) {
    p.providers = {{"CoreMLExecutionProvider",
                    {{"ModelFormat", "NeuralNetwork"},
                     {"MLComputeUnits", lv::env::str("LIVE_COREML_UNITS", "ALL")}}},
                   {"CPUExecutionProvider", {}}};
    // Defaults to 2; text that is not an integer throws.
    p.intra_op_threads = lv::env::integer_or_throw("LIVE_ORT_THREADS", "2");
    p.inter_op_threads = 1;
    p.config = {{"session.intra_op.allow_spinning", lv::env::str("LIVE_ORT_SPIN", "0")},
                {"session.inter_op.allow_spinning", "0"}};
    return p;
  }
  if (contains(available, "DmlExecutionProvider")) {
    // The DirectML branch turns memory patterns off and runs nodes sequentially, whichever
    // provider list it picks below.
    p.enable_mem_pattern = false;
    p.sequential = true;
    p.intra_op_threads = lv::env::integer_or_throw("LIVE_ORT_THREADS", "2");
    p.config = {{"session.intra_op.allow_spinning", lv::env::str("LIVE_ORT_SPIN", "0")}};
    // Only the exact text "1" drops DirectML; unset or any other value keeps it first.
    if (lv::env::get("LIVE_ORT_CPU") == std::optional<std::string>("1"))
      p.providers = {{"CPUExecutionProvider", {}}};
    else
      p.providers = {{"DmlExecutionProvider", {}}, {"CPUExecutionProvider", {}}};
    return p;
  }
  // This fallback is chosen without checking that CUDA was reported, on device 0.
  p.providers = {{"CUDAExecutionProvider", {{"device_id", "0"}}}, {"CPUExecutionProvider", {}}};
  if (trt) {
    // The cache path is set only for TensorRT; an empty trt_cache tells callers no folder is
    // needed.
    p.trt_cache = path_join(models_dir, "trt_cache");
    // Inserted at the front so TensorRT is preferred over CUDA.
    p.providers.insert(p.providers.begin(), {"TensorrtExecutionProvider",
                                             {{"device_id", "0"},
                                              {"trt_fp16_enable", "True"},
                                              {"trt_engine_cache_enable", "True"},
                                              {"trt_engine_cache_path", p.trt_cache}}});
  }
  return p;
}

}  // namespace lv::live
