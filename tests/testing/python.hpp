// Debian's python3 (with NumPy and SciPy) as the tests' oracle.
#pragma once

#include <string>
#include <vector>

namespace lv::testing {

// Runs `python3 -c script args...` with `input` on stdin and returns its
// stdout; a non-zero exit fails the running test (with the script's stderr).
std::string run_python(const std::string& script, const std::string& input = "",
                       const std::vector<std::string>& args = {});

}  // namespace lv::testing
