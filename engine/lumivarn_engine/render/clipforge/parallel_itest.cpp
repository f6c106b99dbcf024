// The parallel render's processes, with a stand-in for the command: a script
// that logs its arguments and writes what each kind of child writes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/parallel.hpp"
#include "support/fileio.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/video_probe.hpp"

namespace lv::clipforge {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Logs its arguments to $LOGDIR/<role>, one per line, then plays its role:
// the cache pass writes --precomp; the geometry child the side files; a
// worker a video of its range's length and facing values equal to F0.
// FAIL_F0 makes that worker exit 1; the worker from 75 on finishes late.
constexpr char kChild[] = R"(#!/bin/bash
args=("$@"); out=; f0=; f1=; geo=0; pre=0; precomp=; measure=0; measures=
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --out) out="${args[i+1]}" ;;
    --frame-range) f0="${args[i+1]}"; f1="${args[i+2]}" ;;
    --geometry-only) geo=1 ;;
    --precompute-only) pre=1 ;;
    --precomp) precomp="${args[i+1]}" ;;
    --measure-only) measure=1 ;;
    --measures) measures="${args[i+1]}" ;;
  esac
done
if [ $pre = 1 ]; then role=cache; elif [ $measure = 1 ]; then role=measure_$f0;
elif [ $geo = 1 ]; then role=geometry; else role=worker_$f0; fi
printf '%s\n' "$@" > "$LOGDIR/$role"
case $role in
  cache) [ -n "$FAIL_CACHE" ] && exit 3; echo npz > "$precomp" ;;
  measure_*) cp "$LOGDIR/readings_$f0.npz" "$measures" || exit 5 ;;
  geometry) echo '[9.0]' > "$out/facing.json"; echo geometry > "$out/quads.json" ;;
  *)
    [ "$f0" = "$FAIL_F0" ] && exit 1
    [ -n "$measures" ] && cp "$measures" "$LOGDIR/measures_$f0.npz"
    [ "$f0" = 75 ] && sleep 0.5
    ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v $((f1 - f0)) \
      -c:v libx264 -pix_fmt yuv420p "file:$out/result.mp4" || exit 4
    vals=$(yes "$f0" | head -n $((f1 - f0)) | paste -sd, -)
    echo "[$vals]" > "$out/facing.json"; echo "worker $f0" > "$out/quads.json"
    echo "end" > "$LOGDIR/done_$f0" ;;
esac
exit 0
)";

// One test run's layout. The output folder's name contains a quote so that concat_list's escaping
// is exercised through a real ffmpeg join.
struct Scene {
  lv::testing::TempDir dir{"parallel"};
  fs::path exe = dir / "child.sh", logs = dir / "logs", out = dir / "it's out";
  Options o;
  Strings args;
  Scene(bool print_look) {
    std::ofstream(exe) << kChild;
    // The script has to be executable, because render_parallel runs it as the command itself.
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(logs);
    ::setenv("LOGDIR", logs.c_str(), 1);
    o.workers = "4";
    o.out = out.string();
    o.frames = "F";
    o.print_look = print_look;
    // args mirrors o as the command line would. What the children receive is this list after
    // child_arguments.
    args = {"--frames", "F", "--out", out.string(), "--workers", "4"};
    if (print_look) args.push_back("--print-look");
  }
  // The failure switches are cleared so they cannot reach the children of a later test.
  ~Scene() {
    ::unsetenv("FAIL_F0");
    ::unsetenv("FAIL_CACHE");
  }
  // Gives the arguments a child of this role logged, one per line, or nothing if that child never
  // ran.
  Strings logged(const std::string& role) const {
    Strings lines;
    std::ifstream in(logs / role);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string text(const fs::path& p) const { return fileio::read_file(p.string()); }
};

// Returns a with b appended, leaving the caller's vector unchanged.
Strings plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ParallelRender, SplitsJoinsMergesAndCleansUp) {
  // The same run is checked once without and once with the print look, since the two start
  // different children and merge side files differently.
  for (bool print_look : {false, true}) {
    SCOPED_TRACE(print_look ? "print look" : "plain");
    Scene s(print_look);
    std::ostringstream out;
    ASSERT_TRUE(render_parallel(s.o, 100, s.args, out, s.exe.string()));
    // Exactly two lines: the split summary, then the done mark with the frame count; the
    // children's own output does not reach this stream.
    EXPECT_EQ(out.str(), "parallel render: 4 workers x ~25 frames\ndone 100\n");

    Strings base = {"--frames", "F"};
    if (print_look) base.push_back("--print-look");
    // The expected base drops --out and --workers 4 and appends --workers 1, while --print-look
    // stays in place.
    base = plus(base, {"--workers", "1"});
    if (print_look) {
      // From the cache pass on, --precomp sits before each child's own options.
      base = plus(base, {"--precomp", (s.out / "precomp.npz").string()});
      EXPECT_EQ(s.logged("cache"), plus(base, {"--out", s.out.string(), "--precompute-only"}));
    } else {
      EXPECT_FALSE(fs::exists(s.logs / "cache"));
    }
    EXPECT_EQ(s.logged("geometry"),
              plus(base, {"--out", (s.out / "parts" / "geometry").string(), "--geometry-only"}));
    // Splitting 100 frames among 4 workers gives exact quarters.
    const int64_t bounds[] = {0, 25, 50, 75, 100};
    std::string list;
    for (int i = 0; i < 4; ++i) {
      const fs::path part = s.out / "parts" / std::to_string(i);
      EXPECT_EQ(s.logged("worker_" + std::to_string(bounds[i])),
                plus(base, {"--out", part.string(), "--frame-range", std::to_string(bounds[i]),
                            std::to_string(bounds[i + 1])}));
      // Each part keeps its side files after the join.
      EXPECT_FALSE(fs::exists(part / "result.mp4"));  // joined, then removed
      EXPECT_TRUE(fs::exists(part / "facing.json"));
      std::string path = fs::canonical(part).string() + "/result.mp4";
      // The expected list line escapes the quote in "it's" the way concat_list does.
      path.replace(path.find("it's"), 4, "it'\\''s");
      list += "file '" + path + "'\n";
    }
    // The quote in the folder's name is escaped, and ffmpeg read the list.
    EXPECT_EQ(s.text(s.out / "parts" / "list.txt"), list);
    // The joined video must count 100 frames, the sum of the four 25-frame parts, at the script's
    // 64-pixel width.
    const auto video = lv::testing::probe_video((s.out / "result.mp4").string());
    EXPECT_EQ(video.frames, 100);
    EXPECT_EQ(video.w, 64);
    EXPECT_FALSE(fs::exists(s.out / "precomp.npz"));
    EXPECT_FALSE(fs::exists(s.out / "parts" / "geometry"));
    // No temporary file is left in the output folder.
    EXPECT_FALSE(fs::exists(s.out / "result.tmp.mp4"));
    if (print_look) {
      // The workers' side files replace the geometry child's.
      std::string facing = "[";
      // Each worker writes its own F0 once per frame, so frame i holds i / 25 * 25: 0 for frames
      // 0–24, 25 for the next, and so on.
      for (int i = 0; i < 100; ++i) facing += (i ? ", " : "") + std::to_string(i / 25 * 25);
      EXPECT_EQ(s.text(s.out / "facing.json"), facing + "]");
      EXPECT_EQ(s.text(s.out / "quads.json"), "worker 0\n");
    } else {
      // Without the print look, the geometry child's files are moved in unchanged.
      EXPECT_EQ(s.text(s.out / "facing.json"), "[9.0]\n");
      EXPECT_EQ(s.text(s.out / "quads.json"), "geometry\n");
    }
  }
}

// Blur measurements: one measuring child per range, the readings reduced once
// in frame order, and every renderer handed the clip's series in one file.
TEST(ParallelRender, MeasuresTheClipOnceForAllWorkers) {
  Scene s(false);
  s.o.defocus = true;
  s.args.push_back("--defocus");
  const int64_t bounds[] = {0, 25, 50, 75, 100};
  std::vector<double> ds(100), mb(100);
  for (int f = 0; f < 100; ++f) {
    // NaN readings every seventh frame test how the reduction handles missing values.
    ds[size_t(f)] = f % 7 == 3 ? std::nan("") : 1.0 + 0.01 * f * (f % 5);
    mb[size_t(f)] = 2.0 + 0.1 * (f % 11);
  }
  const double nan = std::nan("");
  for (int i = 0; i < 4; ++i) {
    // Each child writes only its own range; the rest must not be read.
    std::vector<double> d(100, 99.0), m(100, nan);
    for (int64_t f = bounds[i]; f < bounds[i + 1]; ++f) d[size_t(f)] = ds[size_t(f)];
    for (int64_t f = bounds[i]; f < bounds[i + 1]; ++f) m[size_t(f)] = mb[size_t(f)];
    // The script copies these readings to the --measures path its measuring child is given.
    save_frame_measures((s.logs / ("readings_" + std::to_string(bounds[i]) + ".npz")).string(), d,
                        m);
  }
  std::ostringstream out;
  ASSERT_TRUE(render_parallel(s.o, 100, s.args, out, s.exe.string()));
  const Strings base = {"--frames", "F", "--defocus", "--workers", "1"};
  const std::string shared = (s.out / "measures.npz").string();
  for (int i = 0; i < 4; ++i) {
    const fs::path part = s.out / "parts" / std::to_string(i);
    EXPECT_EQ(s.logged("measure_" + std::to_string(bounds[i])),
              plus(base, {"--out", part.string(), "--frame-range", std::to_string(bounds[i]),
                          std::to_string(bounds[i + 1]), "--measure-only", "--measures",
                          (part / "measures.npz").string()}));
    // Because --measures was appended to base after the measuring pass, it comes before --out in
    // the workers' arguments.
    EXPECT_EQ(s.logged("worker_" + std::to_string(bounds[i])),
              plus(base, {"--measures", shared, "--out", part.string(), "--frame-range",
                          std::to_string(bounds[i]), std::to_string(bounds[i + 1])}));
    EXPECT_FALSE(fs::exists(part / "measures.npz"));
  }
  EXPECT_EQ(s.logged("geometry"),
            plus(base, {"--measures", shared, "--out", (s.out / "parts" / "geometry").string(),
                        "--geometry-only"}));
  // The shared file is gone by now, but the script kept a copy of what each worker read.
  EXPECT_FALSE(fs::exists(shared));  // removed at the end
  // What every worker read is the one-process reduction, to the bit.
  const ClipMeasures want = reduce_measures(ds, mb);
  ASSERT_TRUE(want.defocus_sigma && want.motion_blur_px);
  for (int i = 0; i < 4; ++i) {
    const ClipMeasures got =
        load_measures((s.logs / ("measures_" + std::to_string(bounds[i]) + ".npz")).string(), 100);
    ASSERT_TRUE(got.defocus_sigma && got.motion_blur_px);
    EXPECT_EQ(*got.defocus_sigma, *want.defocus_sigma);
    EXPECT_EQ(*got.motion_blur_px, *want.motion_blur_px);
  }
}

TEST(ParallelRender, AFailedWorkerIsReportedAfterAllHaveEnded) {
  // The worker starting at frame 25 exits 1.
  Scene s(false);
  ::setenv("FAIL_F0", "25", 1);
  // An earlier render's result and side files outlive the failed one.
  fs::create_directories(s.out);
  // Results from an earlier run, which must survive the failed one.
  for (const char* f : {"result.mp4", "facing.json", "quads.json"})
    fileio::write_atomic((s.out / f).string(), std::string("earlier ") + f);
  std::ostringstream out;
  try {
    render_parallel(s.o, 100, s.args, out, s.exe.string());
    FAIL() << "no failure";
  } catch (const CommandError& e) {
    // The statuses are in start order: geometry, then the workers from frame 0, so the failing
    // worker is third.
    EXPECT_STREQ(e.what(), "parallel render: a worker failed (exit codes [0, 0, 1, 0, 0])");
  }
  // The worker from frame 75 sleeps before finishing, so its marker shows that it was awaited
  // after the failure.
  EXPECT_TRUE(fs::exists(s.logs / "done_75"));                    // the slow worker was waited for
  EXPECT_TRUE(fs::exists(s.out / "parts" / "0" / "result.mp4"));  // nothing cleaned up
  // The concat list is written only after every child has succeeded.
  EXPECT_FALSE(fs::exists(s.out / "parts" / "list.txt"));
  for (const char* f : {"result.mp4", "facing.json", "quads.json"})
    EXPECT_EQ(s.text(s.out / f), std::string("earlier ") + f);
  // Nothing is printed when a worker fails.
  EXPECT_EQ(out.str(), "");
}

TEST(ParallelRender, AFailedCachePassStartsNoWorker) {
  Scene s(true);
  ::setenv("FAIL_CACHE", "1", 1);
  std::ostringstream out;
  try {
    render_parallel(s.o, 100, s.args, out, s.exe.string());
    FAIL() << "no failure";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "parallel render: the print look's whole-clip pass failed");
  }
  EXPECT_TRUE(fs::exists(s.logs / "cache"));
  EXPECT_FALSE(fs::exists(s.logs / "geometry"));
  // The parts folder is created only after the cache pass succeeds.
  EXPECT_FALSE(fs::exists(s.out / "parts"));
}

}  // namespace
}  // namespace lv::clipforge
