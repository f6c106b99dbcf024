#include "engine/proto/live/inference.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "engine/proto/live/settings.hpp"
#include "support/env.hpp"

namespace lv::live {

namespace {

// Minimal protobuf wire reader: only what the graph's inputs and outputs need.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }

  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) fail("truncated varint");
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    fail("varint too long");
  }

  // Returns (field, wire type).
  std::pair<uint32_t, uint32_t> key() {
    uint64_t k = varint();
    return {static_cast<uint32_t>(k >> 3), static_cast<uint32_t>(k & 7)};
  }

  std::string_view bytes() {
    uint64_t n = varint();
    if (n > b_.size() - pos_) fail("truncated field");
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  void skip(uint32_t wire) {
    switch (wire) {
      case 0:
        varint();
        break;
      case 1:
        advance(8);
        break;
      case 2:
        bytes();
        break;
      case 5:
        advance(4);
        break;
      default:
        fail("unsupported wire type");
    }
  }

 private:
  void advance(size_t n) {
    if (n > b_.size() - pos_) fail("truncated field");
    pos_ += n;
  }
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string("malformed ONNX model: ") + what);
  }
  std::string_view b_;
  size_t pos_ = 0;
};

void parse_shape(std::string_view b, TensorInfo& t) {
  t.has_shape = true;
  Reader r(b);
  while (!r.done()) {
    auto [f, w] = r.key();
    if (f == 1 && w == 2) {  // dim
      Reader d(r.bytes());
      int64_t value = -1;
      std::string param;
      while (!d.done()) {
        auto [df, dw] = d.key();
        if (df == 1 && dw == 0)
          value = static_cast<int64_t>(d.varint());
        else if (df == 2 && dw == 2)
          param = std::string(d.bytes());
        else
          d.skip(dw);
      }
      t.dims.push_back(value);
      t.dim_params.push_back(param);
    } else {
      r.skip(w);
    }
  }
}

TensorInfo parse_value_info(std::string_view b) {
  TensorInfo t;
  Reader r(b);
  while (!r.done()) {
    auto [f, w] = r.key();
    if (f == 1 && w == 2) {
      t.name = std::string(r.bytes());
    } else if (f == 2 && w == 2) {  // TypeProto
      Reader tr(r.bytes());
      while (!tr.done()) {
        auto [tf, tw] = tr.key();
        if (tf == 1 && tw == 2) {  // tensor_type
          Reader tt(tr.bytes());
          while (!tt.done()) {
            auto [ff, fw] = tt.key();
            if (ff == 2 && fw == 2)
              parse_shape(tt.bytes(), t);
            else
              tt.skip(fw);
          }
        } else {
          tr.skip(tw);
        }
      }
    } else {
      r.skip(w);
    }
  }
  return t;
}

std::string tensor_name(std::string_view tensor) {
  Reader r(tensor);
  while (!r.done()) {
    auto [f, w] = r.key();
    if (f == 8 && w == 2) return std::string(r.bytes());
    r.skip(w);
  }
  return "";
}

class OpenCvSession final : public Session {
 public:
  OpenCvSession(const std::string& path, const SessionPlan& plan) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open model file: " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    info_ = parse_model_info(bytes);
    if (info_.inputs.empty()) throw std::runtime_error("model has no input: " + path);
    if (info_.outputs.empty()) throw std::runtime_error("model has no output: " + path);
    net_ = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net_.empty()) throw std::runtime_error("cannot load model: " + path);

    bool cuda = false;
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
    providers_.push_back("CPUExecutionProvider");
    // OpenCV has one process-wide pool: the intra-op count sets it.
    if (plan.intra_op_threads > 0) cv::setNumThreads(static_cast<int>(plan.intra_op_threads));

    for (const auto& o : info_.outputs) out_names_.push_back(o.name);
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

bool contains(const std::vector<std::string>& v, const char* s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

ModelInfo parse_model_info(std::string_view bytes) {
  ModelInfo info;
  Reader model(bytes);
  std::vector<TensorInfo> inputs;
  std::vector<std::string> initializers;
  while (!model.done()) {
    auto [f, w] = model.key();
    if (f != 7 || w != 2) {
      model.skip(w);
      continue;
    }
    Reader g(model.bytes());  // GraphProto
    while (!g.done()) {
      auto [gf, gw] = g.key();
      if (gf == 5 && gw == 2) {
        initializers.push_back(tensor_name(g.bytes()));
      } else if (gf == 15 && gw == 2) {  // sparse initializer: its values tensor carries the name
        Reader sp(g.bytes());
        while (!sp.done()) {
          auto [sf, sw] = sp.key();
          if (sf == 1 && sw == 2)
            initializers.push_back(tensor_name(sp.bytes()));
          else
            sp.skip(sw);
        }
      } else if (gf == 11 && gw == 2) {
        inputs.push_back(parse_value_info(g.bytes()));
      } else if (gf == 12 && gw == 2) {
        info.outputs.push_back(parse_value_info(g.bytes()));
      } else {
        g.skip(gw);
      }
    }
  }
  for (auto& in : inputs) {
    bool init = false;
    for (const auto& n : initializers) init = init || n == in.name;
    if (!init) info.inputs.push_back(std::move(in));
  }
  return info;
}

ModelInfo read_model_info(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open model file: " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_model_info(ss.str());
}

SessionPlan plan_session(const std::vector<std::string>& available, bool trt,
                         const std::string& models_dir) {
  SessionPlan p;
  if (contains(available, "CoreMLExecutionProvider")) {
    p.providers = {{"CoreMLExecutionProvider",
                    {{"ModelFormat", "NeuralNetwork"},
                     {"MLComputeUnits", lv::env::str("LIVE_COREML_UNITS", "ALL")}}},
                   {"CPUExecutionProvider", {}}};
    p.intra_op_threads = lv::env::integer_or_throw("LIVE_ORT_THREADS", "2");
    p.inter_op_threads = 1;
    p.config = {{"session.intra_op.allow_spinning", lv::env::str("LIVE_ORT_SPIN", "0")},
                {"session.inter_op.allow_spinning", "0"}};
    return p;
  }
  if (contains(available, "DmlExecutionProvider")) {
    p.enable_mem_pattern = false;
    p.sequential = true;
    p.intra_op_threads = lv::env::integer_or_throw("LIVE_ORT_THREADS", "2");
    p.config = {{"session.intra_op.allow_spinning", lv::env::str("LIVE_ORT_SPIN", "0")}};
    if (lv::env::get("LIVE_ORT_CPU") == std::optional<std::string>("1"))
      p.providers = {{"CPUExecutionProvider", {}}};
    else
      p.providers = {{"DmlExecutionProvider", {}}, {"CPUExecutionProvider", {}}};
    return p;
  }
  p.providers = {{"CUDAExecutionProvider", {{"device_id", "0"}}}, {"CPUExecutionProvider", {}}};
  if (trt) {
    p.trt_cache = path_join(models_dir, "trt_cache");
    p.providers.insert(p.providers.begin(), {"TensorrtExecutionProvider",
                                             {{"device_id", "0"},
                                              {"trt_fp16_enable", "True"},
                                              {"trt_engine_cache_enable", "True"},
                                              {"trt_engine_cache_path", p.trt_cache}}});
  }
  return p;
}

std::vector<std::string> available_providers() {
  std::vector<std::string> out;
  if (!cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty())
    out.push_back("CUDAExecutionProvider");
  out.push_back("CPUExecutionProvider");
  return out;
}

std::unique_ptr<Session> make_session(const std::string& path, bool trt,
                                      const std::string& models_dir) {
  SessionPlan plan = plan_session(available_providers(), trt, models_dir);
  if (!plan.trt_cache.empty()) std::filesystem::create_directories(plan.trt_cache);
  return std::make_unique<OpenCvSession>(path, plan);
}

std::unique_ptr<Session> make_session(const std::string& path) {
  const Settings& s = settings();
  return make_session(path, s.trt, s.models_dir);
}

}  // namespace lv::live
