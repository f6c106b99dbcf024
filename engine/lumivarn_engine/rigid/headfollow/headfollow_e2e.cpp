// The headfollow command on attempt folders made at test time, run as a child process.
#include <gtest/gtest.h>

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

struct Result {
  process::RunResult run;
  std::vector<std::string> lines;
};

Result headfollow(const std::vector<std::string>& args,
                  std::map<std::string, std::string> env = {}) {
  process::Options o;
  o.argv = {LV_HEADFOLLOW_EXE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos && kv.compare(0, eq, "LUMIVARN_FACE_DEVICE") != 0)
      all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  o.env = all;
  Result r;
  r.run = process::run(o);
  std::string cur;
  for (char c : r.run.out) {
    if (c == '\n') r.lines.push_back(cur), cur.clear();
    else cur += c;
  }
  return r;
}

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
    for (const auto& v : q) p.emplace_back(cvRound(v.x * 4), cvRound(v.y * 4));
    cv::polylines(img, p, true, c, th, cv::LINE_AA, 2);
  };
  poly(a.truth[size_t(f)], cv::Scalar(0, 255, 0), 3);
  poly(got[size_t(f)], cv::Scalar(0, 0, 255), 1);
  const fs::path art = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(art);
  cv::imwrite((art / name).string(), img);
}

// Checks the archives and JSON files with NumPy and Python's json: types,
// shapes, member order and the exact text json.dump would write.
std::string python_check(const fs::path& out) {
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

class HeadfollowCommand : public ::testing::Test {
 protected:
  void SetUp() override { root = lv::testing::fresh_test_dir("headfollow_cmd"); }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(HeadfollowCommand, GrafFaceUnderKnownHomographies) {
  const Attempt a = testing::make_graf_attempt(root / "attempt", 60, 20);
  const fs::path out = root / "out" / "face";
  const Result r = headfollow({"--attempt", a.dir.string(), "--out", out.string(), "--device", "cpu",
                               "--threads", "2"});
  ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.out;
  EXPECT_EQ(r.run.err, "");
  const pyjson::Value rep = pyjson::load_file((out / names::FACE_REPORT_FILE).string());
  const int64_t grid = rep.at("grid_points").as_int(), on = rep.at("on_face").as_int();
  ASSERT_EQ(r.lines.size(), 4u) << r.run.out;
  EXPECT_EQ(r.lines[0], "seed 20, 60 frames, region auto: " + std::to_string(grid) + " grid points");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.lines[1], m, std::regex(R"(tracked (\d+) points in \d+s)")))
      << r.lines[1];
  EXPECT_GT(std::stoi(m[1]), grid);  // the control points went through the same run
  EXPECT_EQ(r.lines[2], "points on the logo's plane: " + std::to_string(on) + " of " +
                            std::to_string(grid));
  EXPECT_EQ(r.lines[3], "measured 60/60; missing []; jerk p50/p95 " +
                            pyfmt::repr(rep.at("jerk_p50").as_double()) + "/" +
                            pyfmt::repr(rep.at("jerk_p95").as_double()));
  EXPECT_GT(grid, 600);
  EXPECT_GT(on, grid * 9 / 10);  // the whole region is the one plane

  const std::vector<QuadD> got = read_quads(out / names::QUADS_FILE, a.n);
  double worst = 0;
  for (int f = 0; f < a.n; ++f) worst = std::max(worst, testing::corner_error(got[size_t(f)], a.truth[size_t(f)]));
  EXPECT_LT(worst, 1.0);
  draw(a, got, a.n - 1, "headfollow_graf.png");
  const pyjson::Value facing = pyjson::load_file((out / names::facing_file).string());
  for (const auto& v : facing.as_array()) EXPECT_EQ(v, pyjson::Value(1.0));

  EXPECT_EQ(python_check(out),
            "tracks.npz 60 " + std::to_string(grid) + " 20 tracks_ctrl.npz 60 " +
                std::to_string(std::stoi(m[1]) - grid) + " 20 measured 60\n");
}

}  // namespace
}  // namespace lv::headfollow
