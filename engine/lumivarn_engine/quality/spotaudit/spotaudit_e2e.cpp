// The spotaudit command on synthetic run folders, run as a child process.
#include <gtest/gtest.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/testing/synthetic_run.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::spotaudit {
namespace {

class SpotauditCommand : public ::testing::Test {
 protected:
  void SetUp() override { root = lv::testing::fresh_test_dir("spotaudit_cmd"); }
  void TearDown() override { fs::remove_all(root); }
  process::RunResult audit(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LV_SPOTAUDIT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv);
  }
  fs::path root;
};

TEST_F(SpotauditCommand, JudgesRenderedRuns) {
  // A dark logo on a light box, smaller than the person's hint box. The run folder's name
  // holds a '%' pattern and a protocol-like prefix: the rendered clip is still read.
  const fs::path rigid = root / "file:run%03d";
  testing::RunSetup setup;
  setup.frames = 24;
  setup.case_json =
      R"({"surface": "flat_edged", "hint": {"used": true, "box_px": [40, 60, 280, 160], "seed": 5}})";
  testing::make_run(rigid, setup);
  const auto r = audit({rigid.string(), "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"stats\": {\"mode\": \"rigid\", \"surface\": \"flat_edged\", \"frames\": 11, "
            "\"logo_w_px\": 96.0, \"logo_h_px\": 32.0, \"width_short\": 0.4, "
            "\"width_object\": 0.4174, \"letter_px\": 24.0, \"letter_short\": 0.1, "
            "\"hint_size\": 0.4, \"edge_step_med\": 0.0, \"edge_step_frac\": 0.0, "
            "\"details\": 0.0, \"tilt_med_deg\": 0.0, \"tilt_seed_deg\": 0.0, "
            "\"low_contrast\": 0.0}, \"fails\": [\"hint_size\"]}\n");

  // A light grey logo on the light box of a cloth run: it hardly stands out.
  const fs::path cloth = root / "cloth" / "run";
  setup.logo_grey = 190;
  setup.case_json = "{}";
  setup.meta_json = R"({"mode": "cloth", "seed_local": 3})";
  testing::make_run(cloth, setup);
  const auto c = audit({cloth.string()});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out,
            "{\"stats\": {\"mode\": \"cloth\", \"surface\": \"generic\", \"frames\": 11, "
            "\"logo_w_px\": 96.0, \"logo_h_px\": 32.0, \"width_short\": 0.4, "
            "\"width_object\": 0.4174, \"letter_px\": 24.0, \"letter_short\": 0.1, "
            "\"low_contrast\": 1.0}, \"fails\": [\"low_contrast\"]}\n");
}

TEST_F(SpotauditCommand, NeverInViewAndErrors) {
  const fs::path run = root / "run";
  testing::RunSetup setup;
  setup.frames = 3;
  setup.render = false;
  testing::make_run(run, setup);
  testing::write_text(run / names::QUADS_FILE, R"({"0": null, "1": null, "2": null})");
  const auto r = audit({run.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"stats\": {\"mode\": \"rigid\", \"surface\": \"flat_edged\", \"frames\": 0, "
            "\"note\": \"logo never in view\"}, \"fails\": []}\n");

  // No folder, or a call for help: the one-line usage, status 1.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"--help", run.string()}}) {
    const auto usage = audit(args);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "usage: spotaudit RUN_DIR\n");
  }

  fs::remove(run / names::QUADS_FILE);
  const auto broken = audit({run.string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find(names::QUADS_FILE), std::string::npos) << broken.err;
}

// A run whose masks are missing measures no frame: the verdict line stays,
// the error output names the input it missed.
TEST_F(SpotauditCommand, SaysWhichInputItMissed) {
  const fs::path run = root / "run";
  testing::RunSetup setup;
  setup.frames = 6;
  testing::make_run(run, setup);
  const auto whole = audit({run.string()});
  EXPECT_EQ(whole.err, "");
  fs::remove_all(run / names::masks_dir);
  const auto r = audit({run.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"frames\": 0, \"note\": \"logo never in view\""), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "spotaudit: no frame could be measured: cannot read " +
                       (run / names::masks_dir / names::frame(0, "png")).string() + "\n");
}

}  // namespace
}  // namespace lv::spotaudit
