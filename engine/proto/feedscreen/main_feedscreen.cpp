// feedscreen clip logo out [--max-frames N] [--plate P] [--at X,Y] [--width W] [--under PATH]
//
// Puts the wall sticker on every frame of a recorded clip (or of another
// video of the same clip given with --under) and writes out/result.mp4 in
// H.264. Prints "frames N spot (x, y, w, h)" or "frames N spot None".
// Exit 0; 1 when no frame was read, the re-encode failed or anything else
// failed (a message on stderr); 2 for a bad command line.
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "engine/proto/feedscreen/command/command.hpp"
#include "engine/proto/live/settings.hpp"
#include "support/process.hpp"

int main(int argc, char** argv) {
  // Ctrl-C or SIGTERM removes the run's temporary videos; an earlier result stays.
  lv::process::end_cleanly_on_interrupt();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  lv::live::settings();  // the live settings, read once before anything else
  try {
    return lv::feedscreen::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "feedscreen: " << e.what() << "\n";
    return 1;
  }
}
