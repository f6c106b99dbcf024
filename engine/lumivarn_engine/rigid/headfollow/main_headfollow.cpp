// headfollow --attempt DIR --out DIR: rigid face tracking of one attempt folder.
#include <iostream>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

int main(int argc, char** argv) {
  try {
    lv::config::load_settings();
  } catch (const std::exception& e) {
    std::cerr << "headfollow: error: " << e.what() << '\n';
    return 1;
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lv::headfollow::run_command(args, std::cout, std::cerr);
}
