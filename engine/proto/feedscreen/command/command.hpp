// The `feedscreen` command over a recorded clip (see main_feedscreen.cpp for
// its command line and exit codes).
#pragma once

#include <string>
#include <vector>

namespace lv::feedscreen {

// argv without the program name; returns the exit code. Throws on failures
// the program reports as "feedscreen: ..." with exit 1.
int run(const std::vector<std::string>& argv);

}  // namespace lv::feedscreen
