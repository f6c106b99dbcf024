// The badgeset program as a user runs it.
#include <gtest/gtest.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/testing/scene.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace fs = std::filesystem;

// Runs the built program twice: first without --logo, where the parser must refuse with status 2,
// print its usage line and create no output folder; then with every option, where it must succeed,
// write nothing to stderr, print one summary line and write the tracks file.
TEST(BadgesetProgram, RunsAndRefusesMissingOptions) {
  lv::testing::TempDir dir("badgeset_e2e");
  const auto s = lv::badgeset::testing::make_scene(dir.path(), {});
  std::vector<std::string> argv = {LV_BADGESET_EXE,  "--recon",  s.recon.string(),  "--case",
                                   s.kase.string(),  "--frames", s.frames.string(), "--masks",
                                   s.masks.string(), "--out",    s.out.string()};
  const lv::process::RunResult bad = lv::process::run(argv);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("usage: badgeset [-h] --recon RECON"), std::string::npos) << bad.err;
  // The parse fails before any input is read, so the output folder is never created.
  EXPECT_FALSE(fs::exists(s.out));
  argv.insert(argv.end(), {"--logo", s.logo.string()});
  const lv::process::RunResult ok = lv::process::run(argv);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(ok.out.ends_with("\n") && ok.out.starts_with("plane inliers 1.0 support px "))
      << ok.out;
  EXPECT_TRUE(fs::exists(s.out / lv::names::TRACKS_FILE));
}
