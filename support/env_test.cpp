/*
 * Tests env's settings reader. The checks cover: defaults used only when a variable is unset;
 * error messages compared line by line with what a real Python interpreter prints for the same
 * texts; a clear refusal of integers beyond 64 bits; and number and integer ending the process
 * with status 1.
 */
#include "support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

// Returns the invalid_argument message, or "(no error)" if fn returns normally; any other
// exception propagates.
std::string error_of(auto fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Env, DefaultsApplyOnlyWhenUnset) {
  ::unsetenv("LV_ENV_TEST_A");
  EXPECT_EQ(lv::env::get("LV_ENV_TEST_A"), std::nullopt);
  EXPECT_EQ(lv::env::str("LV_ENV_TEST_A", "dflt"), "dflt");
  // The default text is parsed like a set value: surrounding spaces and underscores between digits
  // are accepted.
  EXPECT_EQ(lv::env::number("LV_ENV_TEST_A", " 1_000.5 "), 1000.5);
  EXPECT_EQ(lv::env::integer("LV_ENV_TEST_A", "-7"), -7);
  ::setenv("LV_ENV_TEST_A", "2.5e-3", 1);
  EXPECT_EQ(lv::env::get("LV_ENV_TEST_A"), "2.5e-3");
  EXPECT_EQ(lv::env::number("LV_ENV_TEST_A", "1"), 2.5e-3);
  ::setenv("LV_ENV_TEST_A", "\t42\n", 1);
  EXPECT_EQ(lv::env::integer("LV_ENV_TEST_A", "1"), 42);
  // Set but empty is a value, not "use the default" (os.environ.get's rule).
  ::setenv("LV_ENV_TEST_A", "", 1);
  EXPECT_EQ(lv::env::str("LV_ENV_TEST_A", "dflt"), "");
  EXPECT_EQ(error_of([] { lv::env::number_or_throw("LV_ENV_TEST_A", "1"); }),
            "LV_ENV_TEST_A: could not convert string to float: ''");
  ::unsetenv("LV_ENV_TEST_A");
  // A bad default is reported the same way.
  EXPECT_EQ(error_of([] { lv::env::integer_or_throw("LV_ENV_TEST_A", "x"); }),
            "LV_ENV_TEST_A: invalid literal for int() with base 10: 'x'");
}

// Messages are "NAME: " + what Python's ValueError says for the same text.
TEST(Env, MessagesMatchPython) {
  // The 300-digit text exercises the 200-character repr cut; the last text holds non-ASCII UTF-8
  // bytes.
  std::vector<std::string> bad = {
      "abc", "1.5.2", "it's", "1__0", " ", "tab\there", std::string(300, '7') + "x", "caf\xc3\xa9"};
  const char* script = R"PY(
import os, sys
for i in range(int(sys.argv[1])):
    s = os.environ["LV_ENV_BAD_%d" % i]
    for conv in (float, int):
        try:
            conv(s)
            print("accepted")
        except ValueError as e:
            print(e)
)PY";
  std::map<std::string, std::string> envmap;
  for (size_t i = 0; i < bad.size(); ++i) {
    std::string name = "LV_ENV_BAD_" + std::to_string(i);
    ::setenv(name.c_str(), bad[i].c_str(), 1);
    envmap[name] = bad[i];
  }
  // LC_ALL fixes the child's locale so the non-ASCII value is read as UTF-8.
  envmap["LC_ALL"] = "C.UTF-8";
  // The script takes the count as argv[1] and prints two lines per text: the float() result, then
  // the int() result.
  auto r = lv::process::run({LV_PYTHON, "-c", script, std::to_string(bad.size())}, "", envmap);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  size_t pos = 0;
  // Output ends with a newline, so the last find leaves pos past the end and the loop stops.
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // A count mismatch stops the test before lines is indexed.
  ASSERT_EQ(lines.size(), 2 * bad.size());
  for (size_t i = 0; i < bad.size(); ++i) {
    std::string name = "LV_ENV_BAD_" + std::to_string(i);
    EXPECT_EQ(error_of([&] { lv::env::number_or_throw(name, "0"); }), name + ": " + lines[2 * i]);
    EXPECT_EQ(error_of([&] { lv::env::integer_or_throw(name, "0"); }),
              name + ": " + lines[2 * i + 1]);
    ::unsetenv(name.c_str());
  }
}

TEST(Env, IntegerBeyond64BitsIsRefusedClearly) {
  ::setenv("LV_ENV_TEST_BIG", " 99_999_999_999_999_999_999", 1);
  EXPECT_EQ(error_of([] { lv::env::integer_or_throw("LV_ENV_TEST_BIG", "0"); }),
            "LV_ENV_TEST_BIG: integer out of 64-bit range: ' 99_999_999_999_999_999_999'");
  ::unsetenv("LV_ENV_TEST_BIG");
}

TEST(EnvDeathTest, MalformedValueEndsProgramNamingVariable) {
  // The threadsafe style re-executes the test binary for each death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("LIVE_FOO", "abc", 1);
  // The anchored regex requires stderr to be exactly the message followed by one newline.
  EXPECT_EXIT(lv::env::number("LIVE_FOO", "1"), testing::ExitedWithCode(1),
              "^LIVE_FOO: could not convert string to float: 'abc'\n$");
  EXPECT_EXIT(lv::env::integer("LIVE_FOO", "1"), testing::ExitedWithCode(1),
              "LIVE_FOO: invalid literal for int\\(\\) with base 10: 'abc'");
  ::unsetenv("LIVE_FOO");
}

}  // namespace
