// spotaudit RUN_DIR: judges the logo placement of one finished run and prints
// {"stats": ..., "fails": [...]} as one JSON line. Exit 0 whatever the
// verdict; 1 with the usage on stderr without an argument or with -h/--help,
// 1 with a message on stderr on any error.
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"

int main(int argc, char** argv) {
  // A frame missing from the run is an ordinary case (the frame is left out), not a warning.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lv::spotaudit::run_command(args, std::cout, std::cerr);
}
