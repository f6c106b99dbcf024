// The process's long-lived worker threads for splitting one call's work.
// Starting a thread per call costs time on every frame, and libraries that
// keep data per thread (OpenCV's parallel loops, for one) keep it for every
// thread that ever called them: a long session would pile it up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace lv::workers {

// Runs body(0) .. body(parts - 1) and returns when all are done: body(0) on
// the calling thread, the others on the pool's workers or, where none is free
// yet, on the calling thread too. Each part runs exactly once, so results do
// not depend on which thread took it. A body may itself call run_parts. Every
// part runs even when one fails; the failure of the lowest part is rethrown.
void run_parts(int parts, const std::function<void(int)>& body);

// The number of worker threads: the processors of the process's affinity when
// the pool first started (at least 1). The pool starts on first use.
int pool_size();

// One long-lived thread that runs the calls handed to it one at a time, in
// their order, each caller waiting for its own. For work that builds large
// buffers which outlive the call: glibc serves each thread from an arena of
// its own and keeps freed memory in the arena it came from, so the same
// buffers built on ever other threads end up as freed memory held in many
// arenas; built on one thread, each build reuses what the one before freed.
class Lane {
 public:
  // `name` names the thread (its first 15 characters). The thread starts here.
  explicit Lane(const std::string& name);
  // Runs what is queued, then ends the thread.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // fn() on the lane's thread: its result, or its exception rethrown. Called
  // on the lane's own thread (from inside a call), fn runs there at once.
  template <class F>
  std::invoke_result_t<F&> run(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      call([&] { fn(); });
    } else {
      std::optional<R> r;
      call([&] { r.emplace(fn()); });
      return std::move(*r);
    }
  }

 private:
  void call(const std::function<void()>& fn);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lv::workers
