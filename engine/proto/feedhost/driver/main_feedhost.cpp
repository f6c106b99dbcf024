// feedhost: the live engine (camera in, printed frames out, steered over HTTP).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "engine/proto/feedhost/driver/startup.hpp"
#include "support/crash_log.hpp"

int main(int argc, char** argv) {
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
