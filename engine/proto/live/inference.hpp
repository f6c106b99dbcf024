// Inference sessions: one ONNX model file behind a small interface, run on
// OpenCV DNN. The model's declared inputs and outputs are read from the file
// itself (names, shapes, output order), since OpenCV cannot report them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::live {

// One graph input or output as the model file declares it.
struct TensorInfo {
  std::string name;
  std::vector<int64_t> dims;            // -1 where the size is symbolic or missing
  std::vector<std::string> dim_params;  // the symbolic name, empty for fixed sizes
  bool has_shape = false;
};

struct ModelInfo {
  std::vector<TensorInfo> inputs;  // graph inputs that are not initializers
  std::vector<TensorInfo> outputs;
};

// Parses the ONNX ModelProto's graph inputs and outputs. Throws
// std::runtime_error on malformed protobuf data.
ModelInfo parse_model_info(std::string_view bytes);
// Reads a model file; throws std::runtime_error naming the path when missing.
ModelInfo read_model_info(const std::string& path);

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

// The providers this build can run: the processor always, CUDA when OpenCV
// was built with it.
std::vector<std::string> available_providers();

class Session {
 public:
  virtual ~Session() = default;
  virtual const std::vector<TensorInfo>& inputs() const = 0;
  virtual const std::vector<TensorInfo>& outputs() const = 0;
  // Runs the model with `input` fed to the first input; every output, in the
  // file's order.
  virtual std::vector<cv::Mat> run(const cv::Mat& input) = 0;
  // What really runs, first used first ("CPUExecutionProvider", ...).
  virtual std::vector<std::string> providers() const = 0;
};

// Opens `path` with the plan for this machine; `trt` and `models_dir` default
// to the settings read at start.
std::unique_ptr<Session> make_session(const std::string& path);
std::unique_ptr<Session> make_session(const std::string& path, bool trt,
                                      const std::string& models_dir);

}  // namespace lv::live
