// The headfollow command on attempt folders made at test time, run as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/testing/attempt.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::headfollow {
namespace {

using testing::Attempt;

// Exit status and streams of one child run, plus its stdout split into lines.
struct Result {
  process::RunResult run;
  std::vector<std::string> lines;
};

// Runs the headfollow executable with the parent's environment minus LUMIVARN_FACE_DEVICE, then
// adds env on top. The device variable reaches the child only when a test passes it.
Result headfollow(const std::vector<std::string>& args,
                  std::map<std::string, std::string> env = {}) {
  process::Options o;
  o.argv = {LV_HEADFOLLOW_EXE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    // compare(0, eq, ...) is 0 only when the name is exactly that variable. Entries without '='
    // are dropped.
    if (eq != std::string::npos && kv.compare(0, eq, "LUMIVARN_FACE_DEVICE") != 0)
      all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  o.env = all;
  Result r;
  r.run = process::run(o);
  std::string cur;
  // Only text ended by a newline becomes a line; an unterminated tail is dropped.
  for (char c : r.run.out) {
    if (c == '\n')
      r.lines.push_back(cur), cur.clear();
    else
      cur += c;
  }
  return r;
}

// quads.json maps frame numbers, as strings, to four [x, y] corners; exactly n keys, 0 to n-1, are
// expected.
std::vector<QuadD> read_quads(const fs::path& file, int n) {
  const pyjson::Value v = pyjson::load_file(file.string());
  EXPECT_EQ(v.size(), size_t(n));
  std::vector<QuadD> out;
  for (int f = 0; f < n; ++f) {
    const pyjson::Value& q = v.at(std::to_string(f));
    QuadD d;
    for (size_t k = 0; k < 4; ++k) d[k] = {q.at(k).at(0).as_double(), q.at(k).at(1).as_double()};
    out.push_back(d);
  }
  return out;
}

void draw(const Attempt& a, const std::vector<QuadD>& got, int f, const std::string& name) {
  cv::Mat img = cv::imread((a.dir / names::frames_dir / names::frame(f)).string());
  auto poly = [&](const QuadD& q, cv::Scalar c, int th) {
    std::vector<cv::Point> p;
    // Coordinates are scaled by 4 and drawn with shift 2, which places corners to a quarter pixel.
    for (const auto& v : q) p.emplace_back(cvRound(v.x * 4), cvRound(v.y * 4));
    cv::polylines(img, p, true, c, th, cv::LINE_AA, 2);
  };
  // The found quad is drawn red and thick and the truth green and thin; the picture goes to the
  // build tree's tests/artifacts.
  poly(got[size_t(f)], cv::Scalar(0, 0, 255), 3);
  poly(a.truth[size_t(f)], cv::Scalar(0, 255, 0), 1);
  const fs::path art = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(art);
  cv::imwrite((art / name).string(), img);
}

// Checks the archives and JSON files with NumPy and Python's json: types,
// shapes, member order and the exact text json.dump would write.
std::string python_check(const fs::path& out) {
  // Prints one group per archive, such as "tracks.npz 60 700 20" (frames, points, seed), or "name
  // none" when the file is absent, then "measured M". The json.dumps comparisons require compact
  // quads.json and facing.json and a report indented by 1.
  return lv::testing::run_python(R"(
import json, sys, numpy as np
d = sys.argv[1]
res = []
for name in ("tracks.npz", "tracks_ctrl.npz"):
    try:
        z = np.load(d + "/" + name)
    except FileNotFoundError:
        res.append(name + " none"); continue
    assert sorted(z.files) == ["g", "seed", "tracks", "vis"], z.files
    t, v, g, s = z["tracks"], z["vis"], z["g"], z["seed"]
    assert t.dtype == np.float32 and v.dtype == np.bool_ and g.dtype == np.float32, (t.dtype, v.dtype, g.dtype)
    assert s.dtype == np.int64 and s.shape == (), (s.dtype, s.shape)
    assert t.shape == (v.shape[0], g.shape[0], 2) and v.shape[1] == g.shape[0]
    res.append("%s %d %d %d" % (name, t.shape[0], t.shape[1], int(s)))
q = open(d + "/quads.json").read(); assert json.dumps(json.loads(q)) == q
f = open(d + "/facing.json").read(); assert json.dumps(json.loads(f)) == f
r = open(d + "/report.json").read(); rep = json.loads(r); assert json.dumps(rep, indent=1) == r
assert list(rep) == ["seed", "frames", "measured", "missing", "region", "grid_points", "on_face",
                     "jerk_p50", "jerk_p95", "frames_detail"], list(rep)
assert list(json.loads(q)) == [str(i) for i in range(rep["frames"])]
facing = json.loads(f)
assert [i for i, x in enumerate(facing) if x == 0.0] == rep["missing"]
assert all(x in (0.0, 1.0) and isinstance(x, float) for x in facing)
res.append("measured %d" % rep["measured"])
print(" ".join(res))
)",
                                 "", {out.string()});
}

// Each test gets a fresh folder, removed afterwards.
class HeadfollowCommand : public ::testing::Test {
 protected:
  void SetUp() override { root = lv::testing::fresh_test_dir("headfollow_cmd"); }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(HeadfollowCommand, GrafFaceUnderKnownHomographies) {
  // 60 frames with seed frame 20, as the first output line confirms.
  const Attempt a = testing::make_graf_attempt(root / "attempt", 60, 20);
  const fs::path out = root / "out" / "face";
  const Result r = headfollow(
      {"--attempt", a.dir.string(), "--out", out.string(), "--device", "cpu", "--threads", "2"});
  ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.out;
  EXPECT_EQ(r.run.err, "");
  const pyjson::Value rep = pyjson::load_file((out / names::FACE_REPORT_FILE).string());
  const int64_t grid = rep.at("grid_points").as_int(), on = rep.at("on_face").as_int();
  // The four lines are seed and grid size, the tracking count and time, the plane points, and the
  // summary.
  ASSERT_EQ(r.lines.size(), 4u) << r.run.out;
  EXPECT_EQ(r.lines[0],
            "seed 20, 60 frames, region auto: " + std::to_string(grid) + " grid points");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.lines[1], m, std::regex(R"(tracked (\d+) points in \d+s)")))
      << r.lines[1];
  EXPECT_GT(std::stoi(m[1]), grid);  // the control points went through the same run
  EXPECT_EQ(r.lines[2],
            "points on the logo's plane: " + std::to_string(on) + " of " + std::to_string(grid));
  // The jerk values print with Python's repr, so the expected text is built from the report's
  // numbers the same way.
  EXPECT_EQ(r.lines[3], "measured 60/60; missing []; jerk p50/p95 " +
                            pyfmt::repr(rep.at("jerk_p50").as_double()) + "/" +
                            pyfmt::repr(rep.at("jerk_p95").as_double()));
  EXPECT_GT(grid, 600);
  EXPECT_GT(on, grid * 9 / 10);  // the whole region is the one plane

  const std::vector<QuadD> got = read_quads(out / names::QUADS_FILE, a.n);
  double worst = 0;
  // The worst corner error over all frames must stay under one pixel.
  for (int f = 0; f < a.n; ++f)
    worst = std::max(worst, testing::corner_error(got[size_t(f)], a.truth[size_t(f)]));
  EXPECT_LT(worst, 1.0);
  draw(a, got, a.n - 1, "headfollow_graf.png");
  const pyjson::Value facing = pyjson::load_file((out / names::facing_file).string());
  for (const auto& v : facing.as_array()) EXPECT_EQ(v, pyjson::Value(1.0));

  // The control archive's N is the tracked total minus the grid, for example 700 tracked with 620
  // grid points leaves 80. Both archives store seed 20.
  EXPECT_EQ(python_check(out), "tracks.npz 60 " + std::to_string(grid) + " 20 tracks_ctrl.npz 60 " +
                                   std::to_string(std::stoi(m[1]) - grid) + " 20 measured 60\n");
}

TEST_F(HeadfollowCommand, BoxOfTwoFacesKeepsTheLogoFace) {
  const Attempt a = testing::make_box_attempt(root / "attempt", 40, 10);
  const fs::path out = root / "out";
  // --region mask lays points over the whole eroded object mask, so both faces of the box get
  // points.
  const Result r = headfollow({"--attempt", a.dir.string(), "--out", out.string(), "--device",
                               "cpu", "--region", "mask", "--threads", "2"});
  ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.out;
  const pyjson::Value rep = pyjson::load_file((out / names::FACE_REPORT_FILE).string());
  EXPECT_EQ(rep.at("region"), pyjson::Value("mask"));

  // The points kept lie on the logo's face; the side face's do not come along,
  // except within the tracker's window (21 px) of the edge, whose tracks follow
  // the front's texture.
  const TrackArchive arc = load_track_archive(out / names::TRACKS_NPZ_FILE, a.n);
  // Limits the stored tracks by the masks, as the command does before finding the plane, so
  // on_face can be recomputed here.
  const Tracks limited = [&] {
    Tracks t = arc.tracks;
    t.vis = visible_in_mask(t, a.dir / names::masks_dir, a.n, a.size.width, a.size.height);
    return t;
  }();
  // plane_points gets the seed frame's true quad; its count must equal the report's on_face.
  const Mask on =
      plane_points(arc.g, limited, picture::points_cast<float>(a.truth[size_t(a.seed)]));
  EXPECT_EQ(rep.at("on_face").as_int(), int64_t(std::count(on.begin(), on.end(), 1)));
  int front = 0, side = 0;
  for (size_t i = 0; i < arc.g.size(); ++i) {
    // A point more than 3 px inside counts as front, and one more than 12 px outside counts as
    // side; the band between is left to the tracker window.
    const double d = cv::pointPolygonTest(a.face_polygon, arc.g[i], true);  // > 0 inside
    if (d > 3) front += 1;
    if (d < -12) side += 1;
    if (on[i]) {
      EXPECT_GT(d, -12) << "point " << i << " at " << arc.g[i] << " is on the side face";
    }
  }
  EXPECT_GT(side, 50);  // the region holds both faces
  // At least 80% of the front points must be kept.
  EXPECT_GT(std::count(on.begin(), on.end(), 1), front * 8 / 10);

  const std::vector<QuadD> got = read_quads(out / names::QUADS_FILE, a.n);
  const pyjson::Value facing = pyjson::load_file((out / names::facing_file).string());
  int measured = 0;
  for (int f = 0; f < a.n; ++f) {
    // facing holds 1.0 for a measured frame. Only those frames are checked against the truth, and
    // all 40 must be measured.
    if (facing.at(size_t(f)).as_double() != 1.0) continue;
    ++measured;
    EXPECT_LT(testing::corner_error(got[size_t(f)], a.truth[size_t(f)]), 1.5) << "frame " << f;
  }
  EXPECT_EQ(measured, a.n);
  draw(a, got, a.n - 1, "headfollow_box.png");
}

// An attempt whose region lays a 5 x 5 lattice of control points (--grid 6)
// and no ring points, with `holes` of them punched out of the object mask.
Attempt control_attempt(const fs::path& dir, int holes) {
  // 12 frames with seed frame 3; every frame's mask is then rewritten as one square.
  Attempt a = testing::make_graf_attempt(dir, 12, 3);
  cv::Mat mask = cv::Mat::zeros(a.size, CV_8U);
  mask(cv::Rect(96, 76, 208, 208)).setTo(255);  // eroded: 100..299 x 80..279
  const double xs[] = {119.9, 159.7, 199.5, 239.3, 279.1},
               ys[] = {99.9, 139.7, 179.5, 219.3, 259.1};
  // Holes 0 to 4 run along the first row (ys[0]), and hole 5 goes to xs[0], ys[2]. Each 6 x 6 hole
  // removes the control point it covers, so 5 holes leave 20 of 25 points and 6 holes leave 19.
  for (int h = 0; h < holes; ++h)
    mask(cv::Rect(int(xs[h % 5]) - 3, int(ys[h / 5 * 2]) - 3, 6, 6)).setTo(0);
  for (int f = 0; f < a.n; ++f)
    cv::imwrite((dir / names::masks_dir / names::frame(f, "png")).string(), mask);
  // The quad is 300 px wide and centred at (200, 180), so its rings at 1.2 half-sizes and beyond
  // fall outside the 100..299 x 80..279 zone, leaving only lattice control points.
  fileio::write_atomic((dir / names::CASE_FILE).string(),
                       R"({"logo_quad": [[50, 30], [350, 30], [350, 330], [50, 330]]})");
  return a;
}

std::string bytes(const fs::path& p) {
  // Whole file contents, or "(none)" for a missing file, so byte equality also covers absence.
  return fs::exists(p) ? fileio::read_file(p.string()) : std::string("(none)");
}

TEST_F(HeadfollowCommand, ReuseTableAndControlPointCount) {
  const Attempt twenty = control_attempt(root / "twenty", 5);
  const Attempt nineteen = control_attempt(root / "nineteen", 6);
  const fs::path out = root / "out";
  const fs::path tracks = out / names::TRACKS_NPZ_FILE, ctrl = out / names::TRACKS_CTRL_FILE;
  auto run = [&](const Attempt& a, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--attempt", a.dir.string(), "--out", out.string(), "--device",
                                     "cpu",       "--region",     "mask",  "--grid",     "6"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = headfollow(args);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    return r;
  };
  auto tracked = [](const Result& r) {
    std::smatch m;
    for (const auto& l : r.lines)
      if (std::regex_match(l, m, std::regex(R"(tracked (\d+) points in \d+s)")))
        return std::stoi(m[1]);
    return -1;  // line 2 not printed
  };
  // The point count N stored in an archive.
  auto stored = [](const fs::path& p) { return load_track_archive(p).tracks.N; };

  // --reuse without tracks.npz: an ordinary run, grid and 20 control points in one tracker run.
  const Result first = run(twenty, {"--reuse"});
  ASSERT_EQ(first.lines.size(), 4u);
  const int grid = stored(tracks);
  // One tracker run covers grid and control points, so the printed count is their sum.
  EXPECT_EQ(tracked(first), grid + 20);
  EXPECT_EQ(stored(ctrl), 20);
  // Both archives there: nothing tracked, nothing written.
  const std::string t0 = bytes(tracks), c0 = bytes(ctrl);
  const Result both = run(twenty, {"--reuse"});
  // With both archives reused, the tracking line is not printed, leaving three lines, and both
  // files keep their bytes.
  EXPECT_EQ(both.lines.size(), 3u);
  EXPECT_EQ(tracked(both), -1);
  EXPECT_TRUE(bytes(tracks) == t0);
  EXPECT_TRUE(bytes(ctrl) == c0);
  // Control archive missing: only the control points are tracked.
  fs::remove(ctrl);
  const Result only_ctrl = run(twenty, {"--reuse"});
  EXPECT_EQ(tracked(only_ctrl), -1);
  EXPECT_TRUE(bytes(tracks) == t0);
  EXPECT_EQ(stored(ctrl), 20);
  // A stored grid of another --grid: line 1 counts the fresh lattice, the rest the stored one.
  const Result other_grid = run(twenty, {"--reuse", "--grid", "9"});
  ASSERT_EQ(other_grid.lines.size(), 3u);
  EXPECT_EQ(other_grid.lines[0].find(": " + std::to_string(grid) + " grid points"),
            std::string::npos);
  EXPECT_NE(other_grid.lines[1].find(" of " + std::to_string(grid)), std::string::npos);
  EXPECT_EQ(pyjson::load_file((out / names::FACE_REPORT_FILE).string()).at("grid_points").as_int(),
            grid);

  // Nineteen control points: only the grid is tracked; an older control archive stays.
  const Result few = run(nineteen, {});
  // Nineteen control points are not tracked, so the tracked count equals the grid alone.
  EXPECT_EQ(tracked(few), stored(tracks));
  EXPECT_EQ(stored(ctrl), 20);
  fs::remove(ctrl);
  const Result few_reuse = run(nineteen, {"--reuse"});
  EXPECT_EQ(tracked(few_reuse), -1);
  // With 19 control points, no control archive is made, even though its file is missing.
  EXPECT_FALSE(fs::exists(ctrl));

  // A stored archive of another clip is refused, naming it.
  save_track_archive(tracks, Tracks{5, 1, std::vector<cv::Point2f>(5), std::vector<uint8_t>(5, 1)},
                     Points(1), 0);
  const Result bad = headfollow({"--attempt", twenty.dir.string(), "--out", out.string(),
                                 "--device", "cpu", "--region", "mask", "--grid", "6", "--reuse"});
  // Such a failure exits with 1, and the message names the archive's path.
  EXPECT_EQ(bad.run.status, 1);
  EXPECT_NE(bad.run.err.find(tracks.string()), std::string::npos) << bad.run.err;
}

// Two frames: no jerk, and too few frames to find the plane, so every frame
// takes the case's logo_quad.
TEST_F(HeadfollowCommand, TwoFramesHaveNoJerkAndTakeTheLogoQuad) {
  // Two frames with seed frame 0.
  const Attempt a = testing::make_graf_attempt(root / "attempt", 2, 0);
  const fs::path out = root / "out";
  const Result r =
      headfollow({"--attempt", a.dir.string(), "--out", out.string(), "--device", "cpu"});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  ASSERT_EQ(r.lines.size(), 4u) << r.run.out;
  // quad_jerk needs three measured frames in a row, so both jerk values print as None.
  EXPECT_EQ(r.lines[3], "measured 0/2; missing [0, 1]; jerk p50/p95 None/None");
  const pyjson::Value rep = pyjson::load_file((out / names::FACE_REPORT_FILE).string());
  EXPECT_TRUE(rep.at("jerk_p50").is_null());
  EXPECT_TRUE(rep.at("jerk_p95").is_null());
  const std::vector<QuadD> got = read_quads(out / names::QUADS_FILE, 2);
  for (const QuadD& q : got)
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(q[k].x, double(float(a.truth[0][k].x)));  // case_local.json holds float32 values
      EXPECT_EQ(q[k].y, double(float(a.truth[0][k].y)));
    }
  // Unmeasured frames face 0.0, written as floats.
  EXPECT_EQ(pyjson::dumps(pyjson::load_file((out / names::facing_file).string())), "[0.0, 0.0]");
}

TEST_F(HeadfollowCommand, DeviceDefaultAndErrors) {
  const Attempt a = control_attempt(root / "attempt", 0);
  const std::vector<std::string> base = {"--attempt", a.dir.string(), "--region",
                                         "mask",      "--grid",       "6"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // LUMIVARN_FACE_DEVICE=cpu and --device cuda (the cached tracker) give the same files.
  const Result env =
      headfollow(with({"--out", (root / "env").string()}), {{"LUMIVARN_FACE_DEVICE", "cpu"}});
  const Result cuda = headfollow(with({"--out", (root / "cuda").string(), "--device", "cuda"}),
                                 {{"LUMIVARN_FACE_DEVICE", "cpu"}});
  ASSERT_EQ(env.run.status, 0) << env.run.err;
  ASSERT_EQ(cuda.run.status, 0) << cuda.run.err;
  // The three JSON files must match byte for byte, and the grid archive must hold equal tracks,
  // visibility and points.
  for (const char* f : {names::QUADS_FILE, names::facing_file, names::FACE_REPORT_FILE})
    EXPECT_TRUE(bytes(root / "env" / f) == bytes(root / "cuda" / f)) << f;
  const TrackArchive te = load_track_archive(root / "env" / names::TRACKS_NPZ_FILE);
  const TrackArchive tc = load_track_archive(root / "cuda" / names::TRACKS_NPZ_FILE);
  EXPECT_TRUE(te.tracks.xy == tc.tracks.xy && te.tracks.vis == tc.tracks.vis && te.g == tc.g);
  // The environment's value is not held to the choices; the option is.
  EXPECT_EQ(headfollow(with({"--out", (root / "gpu").string()}), {{"LUMIVARN_FACE_DEVICE", "gpu"}})
                .run.status,
            0);
  // gpu is not a valid --device choice, so this is a usage error (exit 2) and the output folder is
  // never made.
  const Result usage = headfollow(with({"--out", (root / "never").string(), "--device", "gpu"}));
  EXPECT_EQ(usage.run.status, 2);
  EXPECT_NE(usage.run.err.find("invalid choice: 'gpu'"), std::string::npos) << usage.run.err;
  EXPECT_FALSE(fs::exists(root / "never"));
  // A missing --attempt is also a usage error, caught before the folder is made.
  EXPECT_EQ(headfollow({"--out", (root / "never").string()}).run.status, 2);
  EXPECT_FALSE(fs::exists(root / "never"));

  // Other failures: one line naming the file, after the output folder was made.
  struct Case {
    // meta is the meta file's text; case_json is the case file's text, and null or empty writes
    // none; names is text the error must contain.
    const char* what;
    const char* meta;
    const char* case_json;
    std::string names;
  } cases[] = {
      {"no seed_local", "{}", nullptr, names::META_FILE},
      {"seed_local not a number", R"({"seed_local": "x3"})", nullptr, names::META_FILE},
      {"seed outside the clip", R"({"seed_local": 12})",
       R"({"logo_quad": [[0, 0], [1, 0], [1, 1], [0, 1]]})", "12"},
      {"three corners", R"({"seed_local": "3"})", R"({"logo_quad": [[0, 0], [1, 0], [1, 1]]})",
       names::CASE_FILE},
      {"a corner not finite",
       R"({"seed_local": 3.9, "case": {"logo_quad": [[0, 0], [1, 0], [1, 1], [0, NaN]]}})", nullptr,
       names::META_FILE},
      {"no case anywhere", R"({"seed_local": 3, "case": {}})", "", names::CASE_FILE},
  };
  for (const auto& c : cases) {
    const fs::path att = root / "broken", o = root / "broken_out";
    fs::remove_all(att);
    fs::remove_all(o);
    fs::create_directories(att);
    // The broken attempt links to the good frames and masks, so only meta and case differ.
    fs::create_directory_symlink(a.dir / names::frames_dir, att / names::frames_dir);
    fs::create_directory_symlink(a.dir / names::masks_dir, att / names::masks_dir);
    fileio::write_atomic((att / names::META_FILE).string(), c.meta);
    if (c.case_json && *c.case_json)
      fileio::write_atomic((att / names::CASE_FILE).string(), c.case_json);
    const Result r = headfollow({"--attempt", att.string(), "--out", o.string()});
    EXPECT_EQ(r.run.status, 1) << c.what;
    // Exactly one line is written on err.
    EXPECT_EQ(std::count(r.run.err.begin(), r.run.err.end(), '\n'), 1)
        << c.what << ": " << r.run.err;
    EXPECT_NE(r.run.err.find(c.names), std::string::npos) << c.what << ": " << r.run.err;
    // These failures come after the output folder is made, yet no tracks archive is written.
    EXPECT_TRUE(fs::is_directory(o)) << c.what;
    EXPECT_FALSE(fs::exists(o / names::TRACKS_NPZ_FILE)) << c.what;
  }
}

}  // namespace
}  // namespace lv::headfollow
