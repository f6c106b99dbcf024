// Reads an ONNX model file's declared graph inputs and outputs (names,
// shapes, output order) straight from the protobuf, since OpenCV cannot
// report them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// A model file's bytes; throws std::runtime_error naming the path when missing.
std::string read_model_bytes(const std::string& path);
// Reads a model file; throws std::runtime_error naming the path when missing.
ModelInfo read_model_info(const std::string& path);

}  // namespace lv::live
