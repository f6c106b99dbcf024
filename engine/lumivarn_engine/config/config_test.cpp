/*
 * Tests Config against the embedded defaults and temporary override files. It checks that every
 * key engine modules read exists with a reason and a usable kind, and that failed lookups and bad
 * files raise Error messages naming what failed. It also checks that malformed defaults text is
 * refused. config_value and load_settings keep one snapshot per process, so they are tested inside
 * death-test children, each of which starts with nothing read.
 */
#include "engine/lumivarn_engine/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using lv::config::Config;
using lv::config::Error;
using lv::pyjson::Value;

namespace {

fs::path write_temp(const std::string& name, const std::string& text) {
  // The process id keeps parallel test processes from sharing a file; the name suffix separates
  // the files of one run.
  fs::path p = fs::temp_directory_path() / ("lve_config_" + std::to_string(::getpid()) + name);
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// The message of the Error `f` throws.
template <class F>
std::string error_of(F f) {
  // Returns the Error's message; other exception types propagate. If nothing is thrown, it records
  // a failure and returns an empty string.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no lv::config::Error";
  return {};
}

}  // namespace

// Every key the engine modules read exists, with a reason and the kind their
// use needs.
TEST(Config, BuiltinDefaultsServeEveryCaller) {
  Config c = Config::builtin();
  enum Need { IntAtLeast2, NonNegInt, PosInt, NonNegNumber, Number, Text, List, Mapping };
  struct Key {
    const char* section;
    const char* key;
    Need need;
  };
  const Key keys[] = {
      {"shirtink", "G", IntAtLeast2},
      {"shirtink", "GF", IntAtLeast2},
      {"shirtink", "GS", IntAtLeast2},
      {"shirtink", "MARGIN", NonNegNumber},
      {"finepass", "ANALYSIS_LONG", NonNegInt},
      {"clipforge", "WOBBLE_MAX", NonNegNumber},
      {"landmarks", "SEARCH", NonNegInt},
      {"landmarks", "REFRESH", PosInt},
      {"stillgate", "DRIFT_WIN", NonNegNumber},
      {"stillgate", "LIMITS", Mapping},
      {"stillgate", "LOCAL_K", Number},
      {"stillgate", "CAM_K", Number},
      {"stillgate", "JERK_MAX_LIMIT", Number},
      {"badgetone", "MIN_DL", Number},
      {"badgetone", "NEUTRAL_CHROMA", Number},
      {"badgetone", "PRED_DL", Number},
      {"badgetone", "PRED_LOW", Number},
      {"badgetone", "PRED_GAIN", Number},
      {"trackers", "tapnext_checkpoint", Text},
      {"trackers", "tapnext_input_resolution", List},
      {"trackers", "alltracker_checkpoint", Text},
      {"trackers", "alltracker_size", PosInt},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(std::string(k.section) + "/" + k.key);
    const Value& v = c.value(k.section, k.key);
    // Each key the engine reads must carry a non-empty reason in the defaults.
    EXPECT_FALSE(c.why(k.section, k.key).empty());
    switch (k.need) {
      case IntAtLeast2:
        EXPECT_TRUE(v.is_int() && v.as_int() >= 2);
        break;
      case NonNegInt:
        EXPECT_TRUE(v.is_int() && v.as_int() >= 0);
        break;
      case PosInt:
        EXPECT_TRUE(v.is_int() && v.as_int() > 0);
        break;
      case NonNegNumber:
        EXPECT_TRUE(v.is_number() && v.as_double() >= 0);
        break;
      case Number:
        EXPECT_TRUE(v.is_number());
        break;
      case Text:
        EXPECT_TRUE(v.is_string());
        break;
      case List:
        EXPECT_TRUE(v.is_array());
        break;
      case Mapping:
        EXPECT_TRUE(v.is_object());
        break;
    }
  }
  // The judge's limits: "jerk" is the base of the jerk limit; all are numbers.
  const Value& limits = c.value("stillgate", "LIMITS");
  // LIMITS must contain "jerk", and each of its entries must be a number.
  ASSERT_TRUE(limits.contains("jerk"));
  for (const auto& [key, lim] : limits.as_object()) EXPECT_TRUE(lim.is_number()) << key;
  // No key without a reason, in any section.
  for (const auto& [section, keys_in] : c.values().as_object())
    for (const auto& [key, v] : keys_in.as_object())
      EXPECT_FALSE(c.why(section, key).empty()) << section << "/" << key;
}

TEST(Config, MissingSectionOrKeyNamesBoth) {
  Config c = Config::builtin();
  std::string e = error_of([&] { c.value("shirtink", "NOPE"); });
  EXPECT_NE(e.find("\"shirtink\""), std::string::npos) << e;
  EXPECT_NE(e.find("\"NOPE\""), std::string::npos) << e;
  e = error_of([&] { c.value("nosection", "G"); });
  EXPECT_NE(e.find("\"nosection\""), std::string::npos) << e;
  EXPECT_NE(e.find("\"G\""), std::string::npos) << e;
}

TEST(Config, OverrideFile) {
  // One file exercises three rules: LIMITS is replaced whole by {"jerk": 3}, LOCAL_K takes an
  // integer, and the empty clipforge section is accepted.
  auto p =
      write_temp("ok.json", R"({"landmarks": {"SEARCH": 20}, "stillgate": {"LIMITS": {"jerk": 3},)"
                            R"( "LOCAL_K": 2}, "clipforge": {}})");
  Config c = Config::builtin(p.string());
  EXPECT_EQ(c.value("landmarks", "SEARCH"), Value(20));
  EXPECT_EQ(c.value("stillgate", "LIMITS"), Value::object({{"jerk", 3}}));  // replaced whole
  EXPECT_EQ(c.value("stillgate", "LOCAL_K"), Value(2));  // an integer where a float stood
  // Untouched keys keep their defaults.
  EXPECT_EQ(c.value("landmarks", "REFRESH"), Config::builtin().value("landmarks", "REFRESH"));
  fs::remove(p);
}

// Every bad override file is an error that names the file.
TEST(Config, BadOverrideFiles) {
  struct Bad {
    const char* name;
    const char* text;
    const char* says;
  };
  // An empty `says` always matches, since find("") is 0, so those cases only require the file path
  // in the message.
  const Bad bad[] = {
      {"syntax", R"({"landmarks": {"SEARCH": 20,}})", ""},
      {"empty", "", ""},
      {"notobject", "[1, 2]", "not a JSON object"},
      {"section", R"({"landmark": {"SEARCH": 20}})", "\"landmark\""},
      {"key", R"({"landmarks": {"SERCH": 20}})", "\"SERCH\""},
      {"sectiontype", R"({"landmarks": 5})", "\"landmarks\""},
      {"kind", R"({"landmarks": {"SEARCH": "20"}})",
       "\"landmarks\"/\"SEARCH\" must be an integer, not a text"},
      {"intfloat", R"({"landmarks": {"SEARCH": 20.0}})", "must be an integer, not a number"},
      {"list", R"({"landmarks": {"SEARCH": [20]}})", "must be an integer, not a list"},
      {"dupe", R"({"landmarks": {"SEARCH": 20, "SEARCH": 21}})", ""},
  };
  // Each case writes its own file, checks that the message names the path and contains `says`,
  // then removes the file.
  for (const Bad& b : bad) {
    auto p = write_temp(b.name, b.text);
    std::string e = error_of([&] { Config::builtin(p.string()); });
    EXPECT_NE(e.find(p.string()), std::string::npos) << b.name << ": " << e;
    EXPECT_NE(e.find(b.says), std::string::npos) << b.name << ": " << e;
    fs::remove(p);
  }
  // A path that cannot be opened must still be named in the error from the load_file wrapper.
  std::string missing = "/no/such/dir/lumivarn.json";
  std::string e = error_of([&] { Config::builtin(missing); });
  EXPECT_NE(e.find(missing), std::string::npos) << e;
}

TEST(Config, MalformedDefaults) {
  // The valid entry form passes. The failures are a bare value, a missing why, a non-string why, a
  // list as a section, a list at the top, and truncated JSON.
  EXPECT_NO_THROW(Config::load(R"({"s": {"K": {"value": 1, "why": "one"}}})"));
  for (const char* bad : {R"({"s": {"K": 1}})", R"({"s": {"K": {"value": 1}}})",
                          R"({"s": {"K": {"value": 1, "why": 2}}})", R"({"s": []})", "[]", "{"}) {
    EXPECT_THROW(Config::load(bad), Error) << bad;
  }
}

// config_value reads $LUMIVARN_CONFIG once per process; each death-test child
// is a fresh process.
TEST(ConfigValue, FromEnvironment) {
  // The threadsafe style re-runs the test program for each child, so its configuration snapshot
  // starts unread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto p = write_temp("env.json", R"({"clipforge": {"WOBBLE_MAX": 9.5}})");
  std::string path = p.string();
  // The child rewrites the file after the first read; the second read still gives 9.5 because the
  // snapshot is kept.
  EXPECT_EXIT(
      {
        ::setenv("LUMIVARN_CONFIG", path.c_str(), 1);
        bool ok = lv::config::config_value("clipforge", "WOBBLE_MAX") == Value(9.5);
        // Read once: a later change of the file is not seen.
        std::ofstream(path, std::ios::trunc) << R"({"clipforge": {"WOBBLE_MAX": 1.0}})";
        ok = ok && lv::config::config_value("clipforge", "WOBBLE_MAX") == Value(9.5);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's stderr must contain the missing path, printed from the Error before it exits with
  // code 3.
  EXPECT_EXIT(
      {
        ::setenv("LUMIVARN_CONFIG", "/no/such/override.json", 1);
        try {
          lv::config::config_value("clipforge", "WOBBLE_MAX");
        } catch (const Error& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "/no/such/override.json");
  // With the variable unset, config_value must agree with the plain built-in defaults.
  EXPECT_EXIT(
      {
        ::unsetenv("LUMIVARN_CONFIG");
        bool ok = lv::config::config_value("landmarks", "REFRESH") ==
                  Config::builtin().value("landmarks", "REFRESH");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove(p);
}

// A program reads its configuration at start: a bad override file is reported
// by that one call, before any setting is used.
TEST(ConfigDeath, LoadingReportsABadFileAtOnce) {
  // With nothing read yet, this one load_settings call reads the file and raises its error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing read yet
  EXPECT_EXIT(
      {
        ::setenv("LUMIVARN_CONFIG", "/no/such/dir/lumivarn.json", 1);
        try {
          lv::config::load_settings();
        } catch (const Error& e) {
          std::fprintf(stderr, "%s\n", e.what());
          // _Exit ends the child without running exit handlers or static destructors.
          std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "/no/such/dir/lumivarn.json");
}
