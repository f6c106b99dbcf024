/*
 * Checks the language choice through a table of cases fed by a map-backed lookup in place of the
 * environment. Checks the developer switch against the real environment and the shared AppInfo.
 * The switch variable names the temp folder, which exists, then a path inside it that does not,
 * and is then removed.
 */
#include "bridge/appinfo/appinfo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

using namespace lv::appinfo;

TEST(AppInfo, PrefersRussianFromTheFirstLanguage) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool ru;
  };
  const Case cases[] = {
      {{}, false},
      {{{"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANG", "RU"}}, true},
      {{{"LANG", "ru"}}, true},
      {{{"LANG", "uk_UA.UTF-8"}}, false},
      {{{"LANG", "C.UTF-8"}}, false},
      {{{"LANGUAGE", "en_US:ru"}, {"LANG", "ru_RU.UTF-8"}}, false},  // Russian second
      {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, true},
      {{{"LANGUAGE", ""}, {"LC_ALL", "ru_RU.UTF-8"}}, true},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "ru_RU"}}, false},
      {{{"LC_MESSAGES", "ru_RU"}, {"LANG", "en_US"}}, true},
      {{{"LANGUAGE", ":ru"}}, true},
      {{{"LANGUAGE", ":"}, {"LANG", "ru_RU"}}, true},
  };
  for (const Case& c : cases) {
    // Missing keys answer nullopt, as an unset variable does. A key present with an empty value
    // stays present, so the LANGUAGE "" case shows that an empty value falls through to LC_ALL.
    bool got = prefers_russian_from([&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string desc;
    // Lists the row's variables, so a failed EXPECT names its case.
    for (auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(got, c.ru) << desc;
  }
}

TEST(AppInfo, DevSwitchNeedsADeveloperBuildAndAnExistingPath) {
  auto dir = std::filesystem::temp_directory_path();
  ::setenv("LV_APPINFO_TEST_SWITCH", dir.c_str(), 1);
  // A default AppInfo has an identifier without ".dev", so the switch stays off even though the
  // path exists.
  AppInfo info;
  set(info);
  EXPECT_FALSE(developer_build());
  EXPECT_FALSE(dev_switch("LV_APPINFO_TEST_SWITCH"));
  info.bundle_id = "com.lumivarn.live.dev";
  set(info);
  EXPECT_TRUE(developer_build());
  EXPECT_TRUE(dev_switch("LV_APPINFO_TEST_SWITCH"));
  ::setenv("LV_APPINFO_TEST_SWITCH", (dir / "no-such-thing-here").c_str(), 1);
  EXPECT_FALSE(dev_switch("LV_APPINFO_TEST_SWITCH"));
  ::unsetenv("LV_APPINFO_TEST_SWITCH");
  EXPECT_FALSE(dev_switch("LV_APPINFO_TEST_SWITCH"));
  // bundle_path is never set here, so get falls back to the executable's folder.
  EXPECT_FALSE(get().bundle_path.empty()) << "defaults to the executable's folder";
}
