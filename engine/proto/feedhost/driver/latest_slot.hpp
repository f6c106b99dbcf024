// The one-item mailbox between the engine's stage threads: a writer puts its
// newest item, a reader asks for one newer than the last it saw and gets the
// newest there is; items in between are skipped, never queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace lv::feedhost::driver {

template <class T>
class LatestSlot {
 public:
  using Item = std::shared_ptr<const T>;

  // Stores the item as the newest (counter + 1) and wakes every reader.
  void put(Item item) {
    {
      std::lock_guard lock(mu_);
      item_ = std::move(item);
      ++counter_;
    }
    cv_.notify_all();
  }

  // Waits until the counter is greater than `last` or `timeout` seconds have
  // passed; returns (counter, item) as they then stand. A reply whose counter
  // is not above `last` is a time-out.
  std::pair<uint64_t, Item> get(uint64_t last, double timeout = 1.0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return counter_ > last; });
    return {counter_, item_};
  }

  // The item without waiting; the counter is left alone by both.
  Item peek() const {
    std::lock_guard lock(mu_);
    return item_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    item_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Item item_;
  uint64_t counter_ = 0;
};

}  // namespace lv::feedhost::driver
