// clipforge --frames F --masks M --logo L --out O [--quads Q | --recon R --tracks T] ...:
// prints a logo into a recorded clip and writes it as an H.264 video with
// its side files (see clip_run.hpp).
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/encoder_pipe.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
  // Ctrl-C or SIGTERM stops the encoders and workers and removes the run's
  // temporary files; an earlier result stays as it was.
  lv::process::end_cleanly_on_interrupt();
  // Unreadable pictures are reported by the command itself, once.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Every drawn frame makes and drops the same few dozen buffers of several
  // MB: keep them in the heap for the next frame instead of mapping fresh,
  // zeroed pages from the kernel each time.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lv::clipforge::run_command(args, std::cout, std::cerr,
                                    lv::clipforge::encoder_pipe_factory());
}
