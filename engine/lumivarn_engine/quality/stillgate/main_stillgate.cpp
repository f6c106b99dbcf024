// stillgate RUN QUADS [WRAP]: whether the decal of a finished run moves with
// its rigid object, as one JSON line. Exit 0 whatever the verdict; 1 with one
// "stillgate: ..." line on stderr on any error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/quality/stillgate/command.hpp"
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"

int main(int argc, char** argv) {
  // A missing frame or mask is an ordinary case here, not a warning.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  try {
    // Settings are read once, before the arguments: a bad one stops the program here.
    lv::config::load_settings();
    lv::landmarks::load_settings();
    lv::stillgate::settings();
  } catch (const std::exception& e) {
    std::cerr << "stillgate: " << e.what() << "\n";
    return 1;
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lv::stillgate::run_command(args, std::cout, std::cerr);
}
