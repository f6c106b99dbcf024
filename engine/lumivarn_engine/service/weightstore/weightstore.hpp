// Process-wide model cache of the offline tools: a model is built once, on
// its first request, and every later request with an equal key gets the very
// same object. One mutex guards the cache and is held while a model is built,
// so builds are serialised and two threads asking for one new key get one
// build. A loader that asks the cache again gets ReentryError instead of a
// self-deadlock.
//
// Around the memo: on_gpu (a model on the accelerator while a body runs,
// moved back when offloading is switched on and allowed), release_memory,
// feature_kind, and two ready-made models: feature_matcher (classical
// stand-ins for the learned extractors) and pose_detector (an ONNX pose model
// on OpenCV DNN). There is no accelerator on these machines: device moves are
// no-ops of the models, but every hook runs in its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/features2d.hpp>

namespace lv::weightstore {

// A key is a tuple of plain values; by convention its first item names the
// model family ("features+lg", "yolo-pose", "tapnext", "alltracker").
using KeyItem = std::variant<bool, int64_t, double, std::string, std::vector<int64_t>>;
using Key = std::vector<KeyItem>;

class ReentryError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {
using Erased = std::shared_ptr<void>;
// The cached value of `key`, built by `loader` under the cache lock when missing.
Erased get_erased(const Key& key, std::type_index type, const std::function<Erased()>& loader);
}  // namespace detail

// The cached value for `key`; `loader` runs (under the lock) only when the key
// is missing. A null result is cached too. A failing loader stores nothing.
// Asking for a key under another type than it was stored with throws
// std::logic_error.
template <class T>
std::shared_ptr<T> get(const Key& key, const std::function<std::shared_ptr<T>()>& loader) {
  return std::static_pointer_cast<T>(
      detail::get_erased(key, typeid(T), [&]() -> detail::Erased { return loader(); }));
}

// What on_gpu moves.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual void cuda() = 0;  // weights onto the accelerator
  virtual void cpu() = 0;   // weights back to main memory
};

// Frees the accelerator's cached memory (torch.cuda.empty_cache). Without an
// accelerator it calls the hook only, if one is set (tests observe it).
void empty_cache();
void set_empty_cache_hook(std::function<void()> hook);

void set_offload(bool on);
void allow_offload(bool on = true);
bool offload_allowed();
bool offload_switch();

// Runs body(model) with the cached model moved onto the accelerator. Leaving,
// also by an exception, moves it back and empties the cache when offloading
// is both switched on and allowed; an error of that step replaces the body's.
template <class T, class Body>
auto on_gpu(const Key& key, const std::function<std::shared_ptr<T>()>& loader, Body&& body) {
  static_assert(std::is_base_of_v<DeviceModel, T>);
  std::shared_ptr<T> model = get<T>(key, loader);
  if (!model) throw std::runtime_error("on_gpu: the cached model is empty");
  model->cuda();
  auto leave = [&] {
    if (offload_allowed() && offload_switch()) {
      model->cpu();
      empty_cache();
    }
  };
  using R = decltype(body(model));
  if constexpr (std::is_void_v<R>) {
    try {
      body(model);
    } catch (...) {
      leave();
      throw;
    }
    leave();
  } else {
    std::optional<R> r;
    try {
      r.emplace(body(model));
    } catch (...) {
      leave();
      throw;
    }
    leave();
    return std::move(*r);
  }
}

// Hands freed heap pages back to the system: malloc_trim(0) of "libc.so.6".
// A library that cannot be opened is ignored; one without malloc_trim throws.
void release_memory();
void release_memory_from(const char* library);

// LUMIVARN_FEATURES, read at every call: "superpoint" (unset) or "aliked",
// trimmed and lower-cased; anything else throws std::invalid_argument
// "LUMIVARN_FEATURES: expected one of ['aliked', 'superpoint'], got 'orb'".
std::string feature_kind();

// Local features and their matcher. The learned extractors are not packaged
// here: "superpoint" stands for SIFT, "aliked" for ORB, each at most 2048
// points, matched by brute force with a cross-check.
struct FeatureMatcher : DeviceModel {
  std::string kind;
  cv::Ptr<cv::Feature2D> extractor;
  cv::Ptr<cv::DescriptorMatcher> matcher;
  void cuda() override {}
  void cpu() override {}
};
inline constexpr int MAX_KEYPOINTS = 2048;
std::shared_ptr<FeatureMatcher> feature_matcher();  // cached under ("features+lg", kind)

// An ONNX pose model (an exported YOLO pose network) on OpenCV DNN. Pickled
// PyTorch checkpoints are refused: loading one would run its code.
class PoseDetector {
 public:
  static constexpr int INPUT = 640;  // the exported network's square input
  explicit PoseDetector(const std::string& path);
  // Raw network output for a BGR picture, letterboxed onto INPUT x INPUT.
  std::vector<cv::Mat> run(const cv::Mat& bgr);

 private:
  std::mutex mutex_;  // a Net runs one forward pass at a time
  cv::dnn::Net net_;
};
// Cached under ("yolo-pose", path); the build runs once on a 64 x 64 black
// picture and leaves CUBLAS_WORKSPACE_CONFIG, OMP_NUM_THREADS and OpenCV's
// thread count as it found them.
std::shared_ptr<PoseDetector> pose_detector(const std::string& path);

// Records environment variables and OpenCV's thread count; restore() puts
// them back (unset ones are removed again).
class ProcessSettingsGuard {
 public:
  explicit ProcessSettingsGuard(std::vector<std::string> names);
  void restore() const;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> vars_;
  int threads_;
};

}  // namespace lv::weightstore
