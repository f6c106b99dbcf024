// TorchScript models of the trackers, run by libtorch on the processor. A
// module of its own, loaded by the trackers only when a TorchScript file is
// configured, so programs that never run one never load libtorch.
//
// The files hold the networks with these methods (tensors in and out):
//   online: track_frame(frame: uint8 [H, W, 3] BGR, query: Optional[float [N, 2]],
//                       state: Optional[List[Tensor]]) -> (points [N, 2], visible [N], state)
//   dense:  forward_sliding(clip: float [1, T, 3, H, W] RGB 0..255, iters: int,
//                           sw: Optional[int], is_training: bool)
//           -> (flow [1, T, 2, H, W], visibility [1, T, C, H, W], ...)
// With LUMIVARN_TAPNEXT_COMPILE=1 the online file also needs forward (freezing
// keeps forward and track_frame). torch::jit::load reads only TorchScript archives: nothing in them
// runs outside the interpreter of the file's own methods.
#include <ATen/Parallel.h>
#include <torch/script.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "engine/lumivarn_engine/cloth/trackers/torch/torch_api.hpp"

namespace lv::trackers {
namespace {

torch::jit::Module load_module(const std::string& path) {
  torch::jit::Module m = torch::jit::load(path, torch::kCPU);
  m.eval();
  for (auto p : m.parameters()) p.set_requires_grad(false);
  return m;
}

cv::Mat field_to_mat(const torch::Tensor& chw) {
  const torch::Tensor hwc = chw.to(torch::kFloat).permute({1, 2, 0}).contiguous();
  const int H = static_cast<int>(hwc.size(0)), W = static_cast<int>(hwc.size(1)),
            C = static_cast<int>(hwc.size(2));
  return cv::Mat(H, W, CV_32FC(C), hwc.data_ptr<float>()).clone();
}

struct TorchState : OnlineState {
  c10::IValue value;
};

class TorchOnline : public OnlineTracker {
 public:
  explicit TorchOnline(torch::jit::Module m) : m_(std::move(m)) {}
  OnlineStep track_frame(const cv::Mat& frame, const Points* query,
                         std::shared_ptr<OnlineState> state) override {
    if (frame.empty() || frame.type() != CV_8UC3)
      throw std::invalid_argument("online tracker: a frame must be 8-bit BGR");
    c10::InferenceMode guard;
    cv::Mat f = frame.isContinuous() ? frame : frame.clone();
    torch::Tensor ft = torch::from_blob(f.data, {f.rows, f.cols, 3}, torch::kUInt8).clone();
    c10::IValue q, st;
    if (query) {
      torch::Tensor qt = torch::empty({static_cast<int64_t>(query->size()), 2}, torch::kFloat);
      float* d = qt.data_ptr<float>();
      for (const cv::Point2f& p : *query) *d++ = p.x, *d++ = p.y;
      q = qt;
    }
    if (state) {
      auto* s = dynamic_cast<TorchState*>(state.get());
      if (!s) throw std::invalid_argument("online tracker: a state of another tracker");
      st = s->value;
    }
    std::lock_guard lock(mutex_);
    auto out = m_.get_method("track_frame")({ft, q, st}).toTuple();
    if (out->elements().size() != 3)
      throw std::runtime_error("track_frame must answer (points, visible, state)");
    const torch::Tensor pts = out->elements()[0].toTensor().to(torch::kFloat).contiguous();
    const torch::Tensor vis = out->elements()[1].toTensor().reshape({-1}).ne(0).contiguous();
    if (pts.dim() != 2 || pts.size(1) != 2)
      throw std::runtime_error("track_frame must answer N x 2 points");
    OnlineStep step;
    const float* p = pts.data_ptr<float>();
    for (int64_t i = 0; i < pts.size(0); ++i) step.points.emplace_back(p[2 * i], p[2 * i + 1]);
    const bool* v = vis.data_ptr<bool>();
    step.visible.assign(v, v + vis.numel());
    auto next = std::make_shared<TorchState>();
    next->value = out->elements()[2];
    step.state = std::move(next);
    return step;
  }

 private:
  std::mutex mutex_;
  torch::jit::Module m_;
};

class TorchDense : public DenseTracker {
 public:
  explicit TorchDense(torch::jit::Module m) : m_(std::move(m)) {}
  DenseOutput forward_sliding(const std::vector<cv::Mat>& clip, int iters) override {
    c10::InferenceMode guard;
    std::vector<torch::Tensor> frames;
    for (const cv::Mat& rgb : clip) {
      cv::Mat c = rgb.isContinuous() ? rgb : rgb.clone();
      frames.push_back(torch::from_blob(c.data, {c.rows, c.cols, 3}, torch::kUInt8)
                           .permute({2, 0, 1})
                           .to(torch::kFloat));
    }
    const torch::Tensor x = torch::stack(frames).unsqueeze(0);
    std::lock_guard lock(mutex_);
    auto out = m_.get_method("forward_sliding")({x, iters, c10::IValue(), false}).toTuple();
    if (out->elements().size() < 2)
      throw std::runtime_error("forward_sliding must answer (flow, visibility, ...)");
    const torch::Tensor flow = out->elements()[0].toTensor(), vis = out->elements()[1].toTensor();
    if (flow.dim() != 5 || vis.dim() != 5 || flow.size(2) != 2 || vis.size(2) < 2 ||
        flow.size(1) != vis.size(1))
      throw std::runtime_error("forward_sliding must answer [1, T, 2, H, W] and [1, T, C, H, W]");
    DenseOutput r;
    for (int64_t t = 0; t < flow.size(1); ++t) {
      r.flow.push_back(field_to_mat(flow[0][t]));
      r.vis.push_back(field_to_mat(vis[0][t]));
    }
    return r;
  }

 private:
  std::mutex mutex_;
  torch::jit::Module m_;
};

std::shared_ptr<OnlineTracker> load_online(const std::string& path, bool compile) {
  torch::jit::Module m = load_module(path);
  // Compiling freezes the module (weights become constants the optimiser
  // folds); TorchScript freezes only modules that define forward.
  if (compile) {
    if (!m.find_method("forward"))
      throw std::runtime_error("tracker model " + path +
                               ": compiling needs a forward method beside track_frame");
    m = torch::jit::freeze(m, std::vector<std::string>{"track_frame"});
  }
  return std::make_shared<TorchOnline>(std::move(m));
}

std::shared_ptr<DenseTracker> load_dense(const std::string& path) {
  return std::make_shared<TorchDense>(load_module(path));
}

void set_torch_threads(int threads) {
  at::set_num_threads(threads);
}

const TorchApi kApi{TorchApi::kAbi, &load_online, &load_dense, &set_torch_threads};

}  // namespace
}  // namespace lv::trackers

extern "C" const lv::trackers::TorchApi* lv_trackers_torch_api() {
  return &lv::trackers::kApi;
}
