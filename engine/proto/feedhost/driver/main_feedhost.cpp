// feedhost: the live engine (camera in, printed frames out, steered over HTTP).
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "engine/proto/feedhost/driver/startup.hpp"

int main(int argc, char** argv) {
  const int rc = lv::feedhost::driver::run(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The stage and server threads are still running: end without waiting for them.
  ::_exit(rc);
}
