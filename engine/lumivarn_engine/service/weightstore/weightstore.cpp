/*
 * Implements the model cache and the helpers declared with it. get_erased keeps one type-erased
 * entry per key in a map guarded by cache_mutex, running a missing key's loader while still
 * holding that mutex. The offload switches and the empty-cache hook are process-wide state that
 * on_gpu reads. feature_matcher and pose_detector build their models through get, so each kind or
 * path is built once. ProcessSettingsGuard lets a model build change environment variables and
 * OpenCV's thread count and then put them back.
 */
#include "engine/lumivarn_engine/service/weightstore/weightstore.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

#include <opencv2/imgproc.hpp>

#include "support/process.hpp"
#include "support/pyfmt.hpp"

namespace lv::weightstore {

namespace {

// The requested type is stored beside the value, so a later request under another type is refused
// even when the stored value is null.
struct Entry {
  detail::Erased value;
  std::type_index type;
};

std::mutex cache_mutex;
std::map<Key, Entry> cache;  // guarded by cache_mutex
// This is thread_local, so it catches only a loader asking again on its own thread. A request from
// another thread just waits on cache_mutex.
thread_local bool in_loader = false;

// Both switches are atomics because on_gpu reads them without taking any lock.
std::atomic<bool> offload_on{false};
std::atomic<bool> offload_permitted{false};

std::mutex hook_mutex;
std::function<void()> empty_cache_hook;  // guarded by hook_mutex

}  // namespace

detail::Erased detail::get_erased(const Key& key, std::type_index type,
                                  const std::function<Erased()>& loader) {
  if (in_loader)
    throw ReentryError(
        "weightstore: a model loader asked the model cache again (it would wait "
        "for itself)");
  // The lock stays held while the loader runs. A second thread asking for the same new key
  // therefore waits and then finds the entry the first thread stored, so there is one build.
  std::lock_guard lock(cache_mutex);
  auto it = cache.find(key);
  if (it == cache.end()) {
    in_loader = true;
    Erased value;
    // On a throw the flag is cleared and nothing is emplaced. The lock_guard then releases the
    // mutex, and a later call runs the loader again.
    try {
      value = loader();
    } catch (...) {
      in_loader = false;
      throw;
    }
    in_loader = false;
    it = cache.emplace(key, Entry{std::move(value), type}).first;
  }
  // This check runs on hits and fresh builds alike, after the entry is found or stored.
  if (it->second.type != type)
    throw std::logic_error("weightstore: a key was asked for under another type than it holds");
  return it->second.value;
}

void empty_cache() {
  // The hook is copied under hook_mutex and called after the lock is released, so a hook may call
  // set_empty_cache_hook without deadlocking on the non-recursive mutex.
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = empty_cache_hook;
  }
  if (hook) hook();
}

void set_empty_cache_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  empty_cache_hook = std::move(hook);
}

void set_offload(bool on) {
  offload_on = on;
}
void allow_offload(bool on) {
  offload_permitted = on;
}
bool offload_allowed() {
  return offload_permitted;
}
bool offload_switch() {
  return offload_on;
}

void release_memory_from(const char* library) {
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;  // no such C library here
  using Trim = int (*)(size_t);
  auto trim = reinterpret_cast<Trim>(::dlsym(lib, "malloc_trim"));
  if (!trim) {
    ::dlclose(lib);
    throw std::runtime_error(std::string(library) + " offers no malloc_trim");
  }
  // The result of malloc_trim is ignored: whether memory was returned makes no difference to
  // callers.
  trim(0);
  ::dlclose(lib);
}

void release_memory() {
  release_memory_from("libc.so.6");
}

std::string feature_kind() {
  const char* raw = std::getenv("LUMIVARN_FEATURES");
  std::string v = raw ? raw : "superpoint";
  // str.strip() white space of the ASCII range, then lower().
  const char* ws = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
  // For example, "  ALIKED \t" gives b = 2 and e = 7, so v becomes "ALIKED". An empty or all-blank
  // value makes b npos, and v becomes "", which then throws below.
  const size_t b = v.find_first_not_of(ws), e = v.find_last_not_of(ws);
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::string lower = v;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "superpoint" || lower == "aliked") return lower;
  throw std::invalid_argument("LUMIVARN_FEATURES: expected one of ['aliked', 'superpoint'], got " +
                              pyfmt::repr_str(lower));
}

std::shared_ptr<FeatureMatcher> feature_matcher() {
  const std::string kind = feature_kind();
  // The kind is part of the key, so changing LUMIVARN_FEATURES between calls yields a separately
  // cached matcher rather than the old one.
  return get<FeatureMatcher>({std::string("features+lg"), kind}, [&] {
    auto m = std::make_shared<FeatureMatcher>();
    m->kind = kind;
    if (kind == "aliked") {
      m->extractor = cv::ORB::create(MAX_KEYPOINTS);
      m->matcher = cv::BFMatcher::create(cv::NORM_HAMMING, true);
    } else {
      m->extractor = cv::SIFT::create(MAX_KEYPOINTS);
      m->matcher = cv::BFMatcher::create(cv::NORM_L2, true);
    }
    return m;
  });
}

ProcessSettingsGuard::ProcessSettingsGuard(std::vector<std::string> names)
    : threads_(cv::getNumThreads()) {
  for (auto& n : names) {
    const char* v = std::getenv(n.c_str());
    vars_.emplace_back(std::move(n), v ? std::optional<std::string>(v) : std::nullopt);
  }
}

void ProcessSettingsGuard::restore() const {
  for (const auto& [name, value] : vars_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  cv::setNumThreads(process::capped_threads(threads_));
}

namespace {

// PyTorch checkpoints are ZIP archives or bare pickles: both run code when loaded.
void refuse_pickle(const std::string& path) {
  std::string ext;
  // The extension is taken only when no '/' follows the last dot. "a/model.PT" gives ".pt", while
  // "dir.v2/model" gives none.
  if (auto dot = path.rfind('.');
      dot != std::string::npos && path.find('/', dot) == std::string::npos)
    ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char head[4] = {};
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("pose model " + path + " cannot be read");
  f.read(head, 4);
  // The leading bytes are checked as well as the name, so a ZIP or pickle renamed to .onnx is
  // still refused.
  const bool zip =
      f.gcount() == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
  const bool pickle = f.gcount() >= 1 && static_cast<unsigned char>(head[0]) == 0x80;
  if (ext == ".pt" || ext == ".pth" || zip || pickle)
    throw std::invalid_argument("pose model " + path +
                                " is a pickled PyTorch checkpoint; export it to ONNX");
}

}  // namespace

PoseDetector::PoseDetector(const std::string& path) {
  refuse_pickle(path);
  net_ = cv::dnn::readNetFromONNX(path);
}

std::vector<cv::Mat> PoseDetector::run(const cv::Mat& bgr) {
  // Letterbox: the longer side onto INPUT, centred on grey 114.
  const double r = std::min(double(INPUT) / bgr.cols, double(INPUT) / bgr.rows);
  // For a 200 x 100 picture, r = min(3.2, 6.4) = 3.2, so w = 640 and h = 320. The picture is
  // pasted at (0, 160), leaving grey bands above and below.
  const int w = std::max(1, static_cast<int>(std::lround(bgr.cols * r)));
  const int h = std::max(1, static_cast<int>(std::lround(bgr.rows * r)));
  cv::Mat canvas(INPUT, INPUT, CV_8UC3, cv::Scalar(114, 114, 114)), resized;
  cv::resize(bgr, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  resized.copyTo(canvas(cv::Rect((INPUT - w) / 2, (INPUT - h) / 2, w, h)));
  // The blob is scaled to 0..1 with red and blue swapped, giving an RGB 1x3x640x640 tensor.
  const cv::Mat blob = cv::dnn::blobFromImage(canvas, 1.0 / 255, cv::Size(), cv::Scalar(), true);
  // The detector is shared through the cache, so setInput and forward must not interleave between
  // threads.
  std::lock_guard lock(mutex_);
  net_.setInput(blob);
  std::vector<cv::Mat> outs;
  net_.forward(outs, net_.getUnconnectedOutLayersNames());
  // Cloning gives each caller its own storage, independent of later forward passes on the shared
  // Net.
  for (auto& o : outs) o = o.clone();
  return outs;
}

std::shared_ptr<PoseDetector> pose_detector(const std::string& path) {
  // The key is the path text itself, so two spellings of one file are separate entries.
  return get<PoseDetector>({std::string("yolo-pose"), path}, [&] {
    const ProcessSettingsGuard guard({"CUBLAS_WORKSPACE_CONFIG", "OMP_NUM_THREADS"});
    auto model = std::make_shared<PoseDetector>(path);
    // One pass on a black picture runs inside the build, under the guard, so its setting changes
    // are undone before the model is returned.
    model->run(cv::Mat::zeros(64, 64, CV_8UC3));
    guard.restore();
    return model;
  });
}

}  // namespace lv::weightstore
