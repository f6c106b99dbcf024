#include "app/src/main/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace lv::app {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char s = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &s, 1);
  errno = saved;
}

}  // namespace

void stop_on_signals(Core& core) {
  static std::once_flag once;
  std::call_once(once, [&core] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    // The handler only writes a byte; the work happens on this thread, where
    // taking locks and waiting for the engine is safe.
    std::thread([&core] {
      unsigned char sig = 0;
      ssize_t n;
      do n = ::read(g_pipe[0], &sig, 1);
      while (n < 0 && errno == EINTR);
      if (n != 1) return;
      core.stop_engine_and_capture();
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace lv::app
