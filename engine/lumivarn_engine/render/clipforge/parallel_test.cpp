/*
 * Tests the helpers that split and pass on the work, and the cases where render_parallel declines.
 * In those cases the command is a path that does not exist, so any attempt to start a child would
 * fail the test.
 */
#include "engine/lumivarn_engine/render/clipforge/parallel.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/testing/test_dir.hpp"

namespace lv::clipforge {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Each case gives the expected worker count and the bounds derived from it, including the cap of
// one worker per 24 frames and truncated boundaries.
TEST(Parallel, WorkerCountAndBounds) {
  const struct {
    const char* workers;
    int64_t frames;
    int64_t k;
    std::vector<int64_t> bounds;
  } cases[] = {
      {"4", 100, 4, {0, 25, 50, 75, 100}},
      {"4", 60, 2, {0, 30, 60}},  // at most one process per 24 frames
      {"4", 47, 1, {0, 47}},      // fewer than 48 frames never split
      {"4", 48, 2, {0, 24, 48}},
      {"3", 100, 3, {0, 33, 66, 100}},  // truncated, not rounded
      {"0", 100, 1, {0, 100}},
      {"-2", 100, 1, {0, 100}},
      {"auto", 10000, 1, {0, 10000}},  // never a number of cores
      {" 1_0 ", 1000, 10, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      {"7", 0, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.workers) + " over " + std::to_string(c.frames));
    const int64_t k = worker_count(c.workers, c.frames);
    EXPECT_EQ(k, c.k);
    EXPECT_EQ(frame_bounds(k, c.frames), c.bounds);
  }
  // Empty, non-numeric and fractional texts throw instead of falling back to a default.
  for (const char* bad : {"", "x", "2.5", "four"})
    EXPECT_THROW(worker_count(bad, 100), std::invalid_argument) << bad;
}

TEST(Parallel, ChildArguments) {
  const struct {
    Strings args, want;
  } cases[] = {
      {{"--out", "A", "--workers", "3", "--frames", "F"}, {"--frames", "F", "--workers", "1"}},
      {{"--frames", "F", "--precomp", "P", "--out", "A", "--texture"},
       {"--frames", "F", "--texture", "--workers", "1"}},
      // "=" forms stay; the options appended later override them.
      {{"--out=A", "--workers=3", "--ink"}, {"--out=A", "--workers=3", "--ink", "--workers", "1"}},
      // A value that is itself one of the names goes with its option.
      {{"--frames", "F", "--out", "--workers"}, {"--frames", "F", "--workers", "1"}},
      {{"--frames", "F", "--out"}, {"--frames", "F", "--workers", "1"}},
  };
  // A name at the very end is dropped alone, because there is no value after it.
  for (const auto& c : cases) EXPECT_EQ(child_arguments(c.args), c.want);
}

TEST(Parallel, ConcatListQuotesQuotes) {
  EXPECT_EQ(concat_list({"/r/parts/0/result.mp4", "/r/it's/1/result.mp4"}),
            "file '/r/parts/0/result.mp4'\nfile '/r/it'\\''s/1/result.mp4'\n");
}

TEST(Parallel, DeclinesWithoutStartingAnything) {
  const lv::testing::TempDir dir("parallel");
  Options base;
  base.workers = "4";
  base.out = (dir / "out").string();
  std::vector<std::pair<const char*, Options>> cases;
  // Each case is a copy of base with one setting changed.
  auto with = [&](const char* what, auto change) {
    Options o = base;
    change(o);
    cases.emplace_back(what, o);
  };
  with("frame range", [](Options& o) { o.frame_range = std::pair<int64_t, int64_t>{10, 20}; });
  with("geometry only", [](Options& o) { o.geometry_only = true; });
  with("precompute only", [](Options& o) { o.precompute_only = true; });
  with("auto", [](Options& o) { o.workers = "auto"; });
  with("one", [](Options& o) { o.workers = "1"; });
  for (const auto& [what, o] : cases) {
    SCOPED_TRACE(what);
    std::ostringstream out;
    // A child would fail to start: declining must not try.
    EXPECT_FALSE(render_parallel(o, 100, {}, out, "/nonexistent/clipforge"));
    EXPECT_EQ(out.str(), "");
    // The output folder is never created, which shows that declining happens before anything
    // touches the disk.
    EXPECT_FALSE(fs::exists(base.out));
  }
  std::ostringstream out;
  // 47 frames allow only one worker, so the call declines.
  EXPECT_FALSE(render_parallel(base, 47, {}, out, "/nonexistent/clipforge"));
  // A workers text that is no number is read only when the split is considered.
  Options bad = base;
  bad.workers = "many";
  bad.frame_range = std::pair<int64_t, int64_t>{0, 10};
  // With a frame range set, the call declines before "many" is ever parsed.
  EXPECT_FALSE(render_parallel(bad, 100, {}, out, "/nonexistent/clipforge"));
  bad.frame_range.reset();
  EXPECT_THROW(render_parallel(bad, 100, {}, out, "/nonexistent/clipforge"), std::invalid_argument);
  ::setenv("PRINT_FRAMES", "5", 1);
  // Any non-empty PRINT_FRAMES makes the call decline.
  EXPECT_FALSE(render_parallel(base, 100, {}, out, "/nonexistent/clipforge"));
  ::setenv("PRINT_FRAMES", "", 1);
  // An empty PRINT_FRAMES counts as unset, so the render goes ahead and ends in std::system_error.
  EXPECT_THROW(render_parallel(base, 100, {}, out, "/nonexistent/clipforge"), std::system_error);
  ::unsetenv("PRINT_FRAMES");
}

}  // namespace
}  // namespace lv::clipforge
