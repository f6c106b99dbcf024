// The trackers' TorchScript back end, loaded on demand: the module
// torch/torch_module.cpp (libtorch) is opened with dlopen from the folder of
// the running program only, never from a path the environment or a model
// names, the first time a TorchScript file is loaded.
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <opencv2/core/utility.hpp>

#include "engine/lumivarn_engine/cloth/trackers/torch/torch_api.hpp"
#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"
#include "support/process.hpp"

namespace lv::trackers {

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_threads{0};                // 0: never set
std::atomic<const TorchApi*> g_api{nullptr};  // set once the module is loaded

struct Loaded {
  const TorchApi* api = nullptr;
  std::string error;  // why there is none
};

const Loaded& torch_module() {
  static const Loaded loaded = [] {
    Loaded l;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      l.error = "the running program's folder is unknown";
      return l;
    }
    const fs::path path = exe.parent_path() / kTorchModuleName;
    if (!fs::is_regular_file(path, ec)) {
      l.error = "no " + path.string();
      return l;
    }
    // Kept open for the process: trackers made by it live as long as their owners.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      l.error = e ? e : path.string() + " cannot be loaded";
      return l;
    }
    using Entry = const TorchApi* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "lv_trackers_torch_api"));
    const TorchApi* api = entry ? entry() : nullptr;
    if (!api || api->abi != TorchApi::kAbi) {
      l.error = path.string() + " is not this build's TorchScript module";
      return l;
    }
    l.api = api;
    g_api.store(api);
    if (const int t = g_threads.load(); t > 0) api->set_threads(t);
    return l;
  }();
  return loaded;
}

const TorchApi& require_torch(const std::string& path) {
  const Loaded& l = torch_module();
  if (!l.api)
    throw std::runtime_error("tracker model " + path + ": this build runs no TorchScript (" +
                             l.error + ")");
  return *l.api;
}

}  // namespace

bool torchscript_available() {
  return torch_module().api != nullptr;
}

void set_threads(int wish) {
  if (wish < 1) throw std::invalid_argument("thread count must be at least 1");
  const int threads = process::capped_threads(wish);
  cv::setNumThreads(threads);
  g_threads.store(threads);
  // libtorch's pool follows now when the module is loaded, else when it loads.
  if (const TorchApi* api = g_api.load()) api->set_threads(threads);
}

std::shared_ptr<OnlineTracker> load_torch_online(const std::string& path, bool half, bool compile) {
  // Half precision is an accelerator's mode: the processor runs float32.
  (void)half;
  return require_torch(path).load_online(path, compile);
}

std::shared_ptr<DenseTracker> load_torch_dense(const std::string& path) {
  return require_torch(path).load_dense(path);
}

}  // namespace lv::trackers
