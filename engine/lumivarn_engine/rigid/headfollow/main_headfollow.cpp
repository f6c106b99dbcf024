// headfollow --attempt DIR --out DIR: rigid face tracking of one attempt folder.
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

int main(int argc, char** argv) {
  // An unreadable seed picture or a frame without a mask is an ordinary case, not a warning.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  try {
    lv::config::load_settings();
  } catch (const std::exception& e) {
    std::cerr << "headfollow: error: " << e.what() << '\n';
    return 1;
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lv::headfollow::run_command(args, std::cout, std::cerr);
}
