#include "app/src/platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/src/platform/folders.hpp"
#include "bridge/appinfo/appinfo.hpp"

namespace lv::app {

InstanceLock::InstanceLock(const std::string& path) {
  // Close-on-exec: the engine and the camera service must not keep the lock
  // of an application that has ended.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd_ < 0) return;
  int r;
  do r = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r == 0) {
    state_ = State::held;
    return;
  }
  state_ = errno == EWOULDBLOCK ? State::busy : State::unavailable;
  ::close(fd_);
  fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string instance_lock_path(const std::string& cache_folder) {
  return join_path(cache_folder, "lumivarn-live.lock");
}

std::string already_running_text() {
  return appinfo::prefers_russian() ? "Tarvin уже запущен." : "Tarvin is already running.";
}

}  // namespace lv::app
