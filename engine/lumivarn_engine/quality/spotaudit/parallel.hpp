// Runs fn(0) .. fn(n - 1) on a few threads (the caller's included). Every index
// runs even when one fails; the error of the lowest failing index is rethrown.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace lv::spotaudit::detail {

template <class Fn>
void parallel_for(size_t n, Fn&& fn, size_t max_workers = 8) {
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k = next++; k < n; k = next++) {
      try {
        fn(k);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    }
  };
  const size_t workers =
      std::min({n, max_workers, std::max<size_t>(1, std::thread::hardware_concurrency())});
  std::vector<std::future<void>> pool;
  for (size_t w = 1; w < workers; ++w) pool.push_back(std::async(std::launch::async, work));
  work();
  for (auto& f : pool) f.get();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace lv::spotaudit::detail
