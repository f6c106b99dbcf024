// The stillgate command on synthetic runs, run as a child process.
#include <gtest/gtest.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::stillgate {
namespace {

using pyjson::Value;
// Each test reads this many frames of the shared scene run and its quads; the jolted quad at frame
// 20 lies inside it.
constexpr int kFrames = 40;

class StillgateCommand : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the scene run and quads.json are written one time; later
  // tests add files beside them but must leave these two as written, because every test reads
  // them.
  static void SetUpTestSuite() {
    dir_ = new lv::testing::TempDir("stillgate_cmd");
    testing::write_scene_run(root() / "run", kFrames);
    testing::write_quads(root() / "quads.json", testing::judge_scene().quads(kFrames));
  }
  // dir_ must stay valid until here, since root() reads it in every test.
  static void TearDownTestSuite() { delete dir_; }
  static fs::path root() { return dir_->path(); }
  // Runs the built stillgate executable as a child process with args after its path; a given env
  // goes to process::run, which the LIMITS test uses to set LUMIVARN_CONFIG.
  static process::RunResult gate(
      const std::vector<std::string>& args,
      const std::optional<std::map<std::string, std::string>>& env = std::nullopt) {
    std::vector<std::string> argv = {LV_STILLGATE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv, {}, env);
  }
  static lv::testing::TempDir* dir_;
};
lv::testing::TempDir* StillgateCommand::dir_ = nullptr;

TEST_F(StillgateCommand, PrintsTheVerdictLine) {
  const std::string run = (root() / "run").string(), quads = (root() / "quads.json").string();
  const auto r = gate({run, quads});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The judge's verdict as Python's json.dumps writes it, on one line.
  const Value verdict =
      judge_run(run, pyjson::load_file(quads), std::nullopt, std::vector<double>{});
  EXPECT_EQ(r.out, pyjson::dumps(verdict) + "\n");
  // Python re-encodes the printed line; getting the same text back shows the command already
  // writes what json.dumps writes, separators and number forms included.
  EXPECT_EQ(lv::testing::run_python(
                "import json, sys; print(json.dumps(json.loads(sys.stdin.read())))", r.out),
            r.out);
  EXPECT_EQ(verdict.at("pass"), Value(true));
  // Arguments after the third are ignored.
  EXPECT_EQ(gate({run, quads, (root() / "none.npz").string(), "more"}).status, 1)
      << "the third is read";

  // A jolted decal: the verdict fails, the command still succeeds.
  Value jolted = testing::judge_scene().quads(kFrames);
  // Frame 20's corners all move 4 px right while its neighbours stay put: a one-frame jolt that
  // fails the verdict as "jerk" while the command still exits 0.
  picture::QuadD q = testing::judge_scene().quad(20);
  for (auto& p : q) p.x += 4.0;
  jolted.set("20", landmarks::testing::quad_json(q));
  testing::write_quads(root() / "jolted.json", jolted);
  const auto j = gate({run, (root() / "jolted.json").string()});
  EXPECT_EQ(j.status, 0) << j.err;
  const Value jv = pyjson::loads(j.out);
  EXPECT_EQ(jv.at("pass"), Value(false));
  EXPECT_EQ(jv.at("fails"), pyjson::loads(R"(["jerk"])"));
}

TEST_F(StillgateCommand, SeamsOnlyFromTheThirdArgument) {
  // A wrap run whose cut lies at u = 0.5: judged with two arguments it has no seams.
  const fs::path run = root() / "wrap";
  fs::create_directories(run);
  // The frames and masks are links into the scene run, so the wrap archive is the only thing that
  // differs from it.
  for (const char* d : {names::frames_dir, names::masks_dir})
    fs::create_directory_symlink(root() / "run" / d, run / d);
  // 10 rows by 100 columns, with column 50 set in every row.
  testing::write_cut_archive(run / names::wrap_file, 10, 100, {50});
  const std::string quads = (root() / "quads.json").string();
  const auto two = gate({run.string(), quads});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(pyjson::loads(two.out).at("seams"), Value(0));
  EXPECT_EQ(pyjson::loads(two.out).at("advisory"), Value::array()) << "still a wrap run";
  // The same archive passed as the third argument yields one seam; the fourth argument is never
  // read.
  const auto three = gate({run.string(), quads, (run / names::wrap_file).string(), "ignored"});
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_EQ(pyjson::loads(three.out).at("seams"), Value(1));
}

TEST_F(StillgateCommand, ErrorsLeaveStdoutEmpty) {
  const std::string run = (root() / "run").string(), quads = (root() / "quads.json").string();
  // Truncated JSON; the parser's message, which contains "Expecting", must reach stderr.
  testing::write_text(root() / "bad.json", "{\"0\": [[1, 2]");
  // Frame 1 is absent, so the error names it; frame 2 is null.
  testing::write_text(root() / "gap.json", R"({"0": [[1, 1], [9, 1], [9, 9], [1, 9]], "2": null})");
  // This archive has a member "x" but no "cut", and is refused when given as the third argument.
  npz::save_npz((root() / "nocut.npz").string(),
                {{"x", npz::Array::f8({1}, std::vector<double>{1})}}, false);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "run folder"},
      {{run}, "quads"},
      {{run, (root() / "missing.json").string()}, "missing.json"},
      {{run, (root() / "bad.json").string()}, "Expecting"},
      {{run, quads, (root() / "missing.npz").string()}, "missing.npz"},
      {{run, quads, quads}, "quads.json"},
      {{run, quads, (root() / "nocut.npz").string()}, "cut"},
      {{run, (root() / "gap.json").string()}, "frame 1"},
  };
  // Every failure must exit 1, print nothing on stdout, and write exactly one stderr line that
  // starts with "stillgate: " and names its cause.
  for (const Case& c : cases) {
    const auto r = gate(c.args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_EQ(r.err.rfind("stillgate: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(StillgateCommand, BadLimitsStopTheProgramAtStart) {
  // A jerk_frames of 1 is refused when the limits are checked at start, so the run is never judged
  // and stdout stays empty.
  testing::write_text(root() / "config.json",
                      R"({"stillgate": {"LIMITS": {"jerk": 2.0, "jerk_frames": 1}}})");
  const auto r = gate(
      {(root() / "run").string(), (root() / "quads.json").string()},
      std::map<std::string, std::string>{{"LUMIVARN_CONFIG", (root() / "config.json").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("LIMITS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("jerk_frames"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lv::stillgate
