/*
 * Runs a Python script through the interpreter named by LV_PYTHON and hands its output back to the
 * test.
 */
#include "tests/testing/python.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace lv::testing {

std::string run_python(const std::string& script, const std::string& input,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv = {LV_PYTHON, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = lv::process::run(argv, input);
  // EXPECT rather than ASSERT, so the output is still returned after a failure and the test
  // carries on.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace lv::testing
