/*
 * Checks that settings() mirrors the configuration and is read only once. It also checks that
 * settings_from rejects each kind of bad LIMITS mapping, as well as non-numeric scalars, with a
 * message naming the offending key.
 */
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"

#include <gtest/gtest.h>

#include "engine/lumivarn_engine/config/config.hpp"

namespace lv::stillgate {
namespace {

using pyjson::Value;

TEST(Settings, ReadFromTheConfiguration) {
  const Settings& s = settings();
  EXPECT_EQ(s.DRIFT_WIN, config::config_value("stillgate", "DRIFT_WIN").as_double());
  EXPECT_EQ(s.LIMITS, config::config_value("stillgate", "LIMITS"));
  EXPECT_TRUE(s.LIMITS.contains("jerk"));
  EXPECT_EQ(&settings(), &s) << "read once";
}

TEST(Settings, BadValuesStopTheLoadNamingTheKey) {
  const Value ok_limits = pyjson::loads(R"({"jerk": 2, "hold_unsupported": 3.0})");
  // The integer 2 and the float 3.0 must come back unchanged, since LIMITS is stored exactly as
  // given.
  EXPECT_EQ(settings_from(15, ok_limits, 1.5, 1.5, 6).LIMITS, ok_limits);
  struct Case {
    const char* limits;
    const char* named;
  };
  const Case cases[] = {
      {R"([2.0])", "LIMITS: not a mapping"},
      {R"({"height_wobble": 1.5})", "no \"jerk\""},
      {R"({"jerk": 2.0, "jerk_frames": 3})", "\"jerk_frames\""},
      {R"({"jerk": 2.0, "seams": "2"})", "\"seams\" is not a number"},
      {R"({"jerk": null})", "\"jerk\" is not a number"},
  };
  for (const Case& c : cases) {
    try {
      // Reaching ADD_FAILURE means nothing was thrown; a thrown SettingsError must contain the
      // row's fragment.
      settings_from(15, pyjson::loads(c.limits), 1.5, 1.5, 6);
      ADD_FAILURE() << c.limits << " was accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // A numeric string for DRIFT_WIN and a null LOCAL_K are rejected as well.
  EXPECT_THROW(settings_from("15", ok_limits, 1.5, 1.5, 6), SettingsError);
  EXPECT_THROW(settings_from(15, ok_limits, Value(), 1.5, 6), SettingsError);
}

}  // namespace
}  // namespace lv::stillgate
