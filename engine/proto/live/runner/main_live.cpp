// live clip logo out [--max-frames N] [--sbs] [--init-quads PATH]
#include <opencv2/core/utils/logger.hpp>

#include "engine/proto/live/runner/runner.hpp"

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  lv::live::load_settings();  // read once, before anything else
  return lv::live::runner::main_live(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
