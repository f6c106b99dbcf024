// badgeset --recon R --case C --frames F --masks M --logo L --out O: lays a
// logo on a rigid object of a reconstructed clip (see badgeset.hpp).
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"

int main(int argc, char** argv) {
  // Unreadable pictures are reported by the command itself, once.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lv::badgeset::run_command(args, std::cout, std::cerr);
}
