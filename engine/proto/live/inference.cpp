/*
 * Loads one ONNX model into an OpenCV DNN net and exposes it through the Session interface. The
 * file is read once, and the same bytes feed both the parser that lists the declared inputs and
 * outputs and the net itself. The net runs on CUDA only when the plan names the CUDA provider and
 * OpenCV reports CUDA targets; otherwise it runs on the CPU. make_session builds the plan from
 * what this build offers and creates the TensorRT cache folder if the plan names one, before it
 * opens the model.
 */
#include "engine/proto/live/inference.hpp"

#include <filesystem>
#include <stdexcept>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "engine/proto/live/settings.hpp"
#include "support/process.hpp"

namespace lv::live {

namespace {

class OpenCvSession final : public Session {
 public:
  OpenCvSession(const std::string& path, const SessionPlan& plan) {
    const std::string bytes = read_model_bytes(path);
    info_ = parse_model_info(bytes);
    // run() always feeds inputs[0] and tensors are described from these lists, so a model missing
    // either is refused here rather than failing at the first run.
    if (info_.inputs.empty()) throw std::runtime_error("model has no input: " + path);
    if (info_.outputs.empty()) throw std::runtime_error("model has no output: " + path);
    net_ = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net_.empty()) throw std::runtime_error("cannot load model: " + path);

    bool cuda = false;
    // Every other provider the plan names, such as TensorRT or CoreML, has no effect here, so such
    // plans fall through to the CPU branch.
    for (const auto& p : plan.providers)
      if (p.name == "CUDAExecutionProvider" &&
          !cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty())
        cuda = true;
    if (cuda) {
      net_.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
      net_.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
      providers_.push_back("CUDAExecutionProvider");
    } else {
      net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
    // The CPU provider is appended on both branches, so providers() always ends with it.
    providers_.push_back("CPUExecutionProvider");
    // OpenCV has one process-wide pool: the intra-op count sets it.
    if (plan.intra_op_threads > 0)
      cv::setNumThreads(process::capped_threads(plan.intra_op_threads));

    for (const auto& o : info_.outputs) out_names_.push_back(o.name);
    // One declared output that is not a layer id replaces the whole list with OpenCV's unconnected
    // outputs, not just that one name.
    for (const auto& n : out_names_)
      if (net_.getLayerId(n) < 0) {  // an output that is not a layer's first: ask OpenCV
        out_names_.clear();
        for (const auto& u : net_.getUnconnectedOutLayersNames()) out_names_.push_back(u);
        break;
      }
  }

  const std::vector<TensorInfo>& inputs() const override { return info_.inputs; }
  const std::vector<TensorInfo>& outputs() const override { return info_.outputs; }
  std::vector<std::string> providers() const override { return providers_; }

  std::vector<cv::Mat> run(const cv::Mat& input) override {
    // Only the first declared input is ever set, and it is bound by name.
    net_.setInput(input, info_.inputs[0].name);
    std::vector<cv::Mat> outs;
    net_.forward(outs, out_names_);
    for (auto& o : outs) o = o.clone();  // the net reuses its buffers on the next run
    return outs;
  }

 private:
  ModelInfo info_;
  cv::dnn::Net net_;
  std::vector<cv::String> out_names_;
  std::vector<std::string> providers_;
};

}  // namespace

std::vector<std::string> available_providers() {
  std::vector<std::string> out;
  // The same check the constructor makes, so CUDA is only listed when a session could really use
  // it.
  if (!cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty())
    out.push_back("CUDAExecutionProvider");
  out.push_back("CPUExecutionProvider");
  return out;
}

std::unique_ptr<Session> make_session(const std::string& path, bool trt,
                                      const std::string& models_dir) {
  SessionPlan plan = plan_session(available_providers(), trt, models_dir);
  // The folder is created even though this session never runs TensorRT.
  if (!plan.trt_cache.empty()) std::filesystem::create_directories(plan.trt_cache);
  return std::make_unique<OpenCvSession>(path, plan);
}

std::unique_ptr<Session> make_session(const std::string& path) {
  // Both arguments come from the process-wide settings.
  const Settings& s = settings();
  return make_session(path, s.trt, s.models_dir);
}

}  // namespace lv::live
