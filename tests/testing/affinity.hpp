// Tests that run on fewer processors than they were given: the first one of
// the affinity, and a guard that pins the calling thread to it.
#pragma once

#include <sched.h>

namespace lv::testing {

// The first processor of the calling thread's affinity (0 when unreadable).
inline int first_core() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// Pins the calling thread to its first processor until destroyed or
// restore() is called; pinned() says whether it worked.
class OneCore {
 public:
  OneCore() {
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first_core(), &one);
    ok_ = ok_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() { restore(); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

  bool pinned() const { return ok_; }
  // Processors of the affinity before the pin.
  int cores_before() const { return CPU_COUNT(&saved_); }
  void restore() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    ok_ = false;
  }

 private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

}  // namespace lv::testing
