// Inference sessions: one ONNX model file behind a small interface, run on
// OpenCV DNN. The model's declared inputs and outputs come from the file
// itself (onnx_model.hpp); providers and options from session_plan.hpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/live/onnx_model.hpp"
#include "engine/proto/live/session_plan.hpp"

namespace lv::live {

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
