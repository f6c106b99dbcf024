// feedhost: the live engine (camera in, printed frames out, steered over HTTP).
#include <unistd.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "engine/proto/feedhost/driver/startup.hpp"
#include "support/crash_log.hpp"

int main(int argc, char** argv) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Every frame the stage threads make and drop frame-size buffers (up to a
  // 1080p four-channel float picture, 33 MB): kept in the heap they are
  // reused, where mapped afresh each time every page faults again and each
  // unmapping stalls the other threads' faults.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  // The application names the folder where a fatal signal leaves its log.
  if (const char* folder = std::getenv("LIVE_CRASH_DIR"))
    lv::crash_log::install(folder, "feedhost");
  const int rc = lv::feedhost::driver::run(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The stage and server threads are still running: end without waiting for them.
  ::_exit(rc);
}
