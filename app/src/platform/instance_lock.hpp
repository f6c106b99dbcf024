// One application per user: a lock on a file in the cache folder, where the
// frame files of the one running application live. The lock goes with the
// process, however it ends.
#pragma once

#include <string>

namespace lv::app {

class InstanceLock {
 public:
  enum class State {
    held,         // this process holds it now
    busy,         // another process holds it
    unavailable,  // the file cannot be opened or locked: no one is kept out
  };

  // Takes the lock on `path` without waiting; the file is created when missing.
  explicit InstanceLock(const std::string& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }

 private:
  int fd_ = -1;
  State state_ = State::unavailable;
};

// <cache folder>/lumivarn-live.lock
std::string instance_lock_path(const std::string& cache_folder);

// The one line a second start prints, in the user's language.
std::string already_running_text();

}  // namespace lv::app
