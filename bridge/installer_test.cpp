// The installer's state word on a fake extension manager, and the unit text.
#include "bridge/installer.hpp"

#include <gtest/gtest.h>

using namespace lv::bridge;

namespace {

// Records the requests; the test answers them through the delegate.
struct FakeManager : ExtensionManager {
  // Only counts requests and never answers them, so state changes come only from the test's direct
  // calls.
  int properties = 0, activations = 0;
  void submit_properties(const std::string&, RequestDelegate&) override { ++properties; }
  void submit_activation(const std::string&, RequestDelegate&) override { ++activations; }
};

// Fields in declaration order: version, enabled, awaiting approval, uninstalling.
ExtensionProperties copy(std::string version, bool enabled, bool awaiting = false,
                         bool uninstalling = false) {
  return {std::move(version), enabled, awaiting, uninstalling};
}

}  // namespace

// Each case gets a fresh fake manager and an installer whose shipped version is "7".
TEST(Installer, PropertiesAnswers) {
  using List = std::vector<ExtensionProperties>;
  struct Case {
    const char* what;
    std::string before;  // "" = fresh installer
    List props;
    std::string state;
    bool pending_restart;
    int activations;
  } cases[] = {
      {"nothing known", "", {}, "not_installed", false, 0},
      {"nothing known after a failure", "failed", {}, "failed", false, 0},
      {"same version enabled", "", {copy("7", true)}, "enabled", false, 0},
      {"awaiting approval", "", {copy("7", false, true)}, "waiting_user", false, 0},
      {"uninstalling beside an enabled copy",
       "",
       {copy("6", false, false, true), copy("7", true)},
       "enabled",
       true,
       0},
      {"uninstalling alone", "", {copy("6", true, false, true)}, "not_installed", false, 0},
      {"another version enabled", "", {copy("6", true)}, "installing", false, 1},
  };
  for (const Case& c : cases) {
    FakeManager m;
    Installer inst(m, "com.lumivarn.live.camera", [] { return std::optional<std::string>("7"); });
    // Simulates an earlier failure to show that an empty answer keeps "failed".
    if (c.before == "failed") inst.failed({"no", "D", 4});
    // In "uninstalling alone" the enabled flag is ignored, so nothing is enabled; in "another
    // version enabled" 7 differs from 6, so evaluate sets "enabled" and its activate then sets
    // "installing".
    inst.evaluate(c.props);
    EXPECT_EQ(inst.state().state, c.state) << c.what;
    EXPECT_EQ(inst.state().pending_restart, c.pending_restart) << c.what;
    EXPECT_EQ(m.activations, c.activations) << c.what;
  }
}

TEST(Installer, ReactivatesForANewVersionOncePerRun) {
  FakeManager m;
  // Shipped "8" against enabled "7" starts one activation; after finished(0) the same answer
  // starts none because updating_ stays set.
  Installer inst(m, "x.camera", [] { return std::optional<std::string>("8"); });
  inst.evaluate({copy("7", true)});
  EXPECT_EQ(inst.state().state, "installing");
  EXPECT_EQ(m.activations, 1);
  inst.finished(0);
  inst.evaluate({copy("7", true)});
  EXPECT_EQ(m.activations, 1) << "updating is never reset";
  EXPECT_EQ(inst.state().state, "enabled");

  // An unknown shipped version disables the check only.
  FakeManager m2;
  // nullopt turns off the version comparison, so an enabled copy is simply reported as enabled.
  Installer unknown(m2, "x.camera", [] { return std::optional<std::string>(); });
  unknown.evaluate({copy("7", true)});
  EXPECT_EQ(unknown.state().state, "enabled");
  EXPECT_EQ(m2.activations, 0);
}

TEST(Installer, RequestOutcomes) {
  FakeManager m;
  // An empty std::function is allowed: evaluate tests it before calling it.
  Installer inst(m, "x.camera", {});
  inst.activate();
  EXPECT_EQ(inst.state().state, "installing");
  inst.needs_user_approval();
  EXPECT_EQ(inst.state().state, "waiting_user");
  inst.finished(1);
  EXPECT_EQ(inst.state().state, "needs_restart");
  inst.failed({"The operation couldn't be completed.", "D", 4});
  EXPECT_EQ(inst.state().state, "failed");
  EXPECT_EQ(inst.state().message, "The operation couldn't be completed. [D 4]");
  // Only the initial "unknown" becomes "not_installed", so the failure survives.
  inst.evaluate({});
  EXPECT_EQ(inst.state().state, "failed") << "not overwritten by an empty answer";
  inst.activate();
  EXPECT_EQ(inst.state().message, "") << "a new attempt clears the message";
  EXPECT_EQ(inst.state().state, "installing");
  EXPECT_EQ(m.activations, 2);
  // 1 is RequestDelegate::kReplace, which lets an activation replace a different recorded version.
  EXPECT_EQ(inst.replacement_action(), 1);
}

TEST(Installer, ExtensionIdentifier) {
  EXPECT_EQ(extension_identifier("com.lumivarn.live"), "com.lumivarn.live.camera");
  EXPECT_EQ(extension_identifier(""), "com.lumivarn.live.dev.camera");
}

TEST(Installer, UnitQuotesTheProgramPath) {
  // The path holds each character unit_text escapes: '"' and '\' gain a backslash, while '%' and
  // '$' are doubled, and the whole word is wrapped in double quotes.
  const std::string unit = unit_text("/opt/My \"Apps\"/50% $HOME\\x/lumivarn-camera-service");
  EXPECT_NE(
      unit.find("\nExecStart=\"/opt/My \\\"Apps\\\"/50%% $$HOME\\\\x/lumivarn-camera-service\"\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos);
}
