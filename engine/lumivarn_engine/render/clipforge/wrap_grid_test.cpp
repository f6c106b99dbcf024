/*
 * Tests the wrap stage in two ways: against a Python oracle, and on small hand-built grids whose
 * results can be worked out by hand. The WrapStage fixture has the oracle's "make" command write a
 * synthetic recon once, then loads its cameras. `compare` runs each case through run_wrap_stage
 * here, writes every case's arguments to one JSON file and runs the oracle once over all of them.
 * It then checks drape points, quads and printed lines against the oracle within 1e-6. The other
 * tests call single steps on rect_grid grids and check moved nodes, summary lines, refusals and
 * error messages.
 */
#include "engine/lumivarn_engine/render/clipforge/wrap_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "engine/lumivarn_engine/config/config.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace cf = lv::clipforge;
namespace fs = std::filesystem;
using lv::npz::Array;

namespace {

const std::string kOracle = LV_TEST_DIR "/wrap_oracle.py";
constexpr int kFrames = 40, kGv = 12, kGu = 20;

// Deletes and recreates the directory, so files left by an earlier run are never read.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::path(LV_BINARY_DIR) / "tests" / "wrap_grid" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Runs the oracle script with the given arguments; a non-zero exit fails with the script's stderr.
void python(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{LV_PYTHON, kOracle};
  cmd.insert(cmd.end(), args.begin(), args.end());
  const auto r = lv::process::run(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
}

// getline drops each newline, so "a\nb\n" gives exactly two entries and no empty last one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares every channel of a double matrix element by element; a size mismatch returns INFINITY,
// so the EXPECT_LE that follows fails instead of comparing only part.
double max_diff(const cv::Mat& got, const std::vector<double>& want) {
  const double* g = got.ptr<double>();
  const size_t n = got.total() * got.channels();
  if (n != want.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(g[i] - want[i]));
  return worst;
}

// Axis-aligned grid with Gv and Gu of at least 2, moved right by i px in frame i; e.g. w=200, Gu=5
// puts the columns 50 px apart, and frame 2 starts at x0 + 2.
cf::WrapGrid rect_grid(int n, int Gv, int Gu, double x0, double y0, double w, double h) {
  cf::WrapGrid g{Gv, Gu, cv::Mat(n, Gv * Gu, CV_64FC2)};
  for (int i = 0; i < n; ++i)
    for (int r = 0; r < Gv; ++r)
      for (int c = 0; c < Gu; ++c)
        g.node(i, r, c) = {x0 + w * c / (Gu - 1) + i, y0 + h * r / (Gv - 1)};
  return g;
}

void save(const fs::path& p, lv::npz::Archive a) {
  lv::npz::save_npz(p.string(), a, false);
}

// The synthetic recon and its correction archives, made once by the oracle.
class WrapStage : public ::testing::Test {
 protected:
  // Runs once for all WrapStage tests, so every case shares the same recon and correction archives
  // under dir_.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fresh_dir("stage"));
    python({"make", dir_->string(), std::to_string(kFrames), std::to_string(kGv),
            std::to_string(kGu)});
    // K is read as 9 doubles per frame and E as 12 (a 3x4 extrinsic), each row-major; cams.npz
    // must hold at least kFrames of each.
    const auto cams = lv::npz::load_npz((*dir_ / "cams.npz").string());
    const auto K = lv::npz::as_doubles(lv::npz::member(cams, "K"));
    const auto E = lv::npz::as_doubles(lv::npz::member(cams, "E"));
    // The statics are heap pointers so they can be set from static set-up; TearDownTestSuite frees
    // them.
    cameras_ = new std::vector<cf::Camera>(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      (*cameras_)[i].K = cv::Matx33d(K.data() + 9 * i);
      (*cameras_)[i].P = cv::Matx34d(E.data() + 12 * i);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete cameras_;
  }

  // One stage run. wmax and wmax_json must describe the same limit: the C++ side gets both, while
  // the oracle gets only the parsed JSON text.
  struct Case {
    std::string name;
    cf::WrapSettings s;
    double wmax = 1.5;
    std::string wmax_json = "1.5";
    const char* no_wobble_guard = nullptr;  // the environment variable's text, or unset
  };

  // Runs every case here and, in one process, in the oracle; compares nodes,
  // quads and lines.
  void compare(std::vector<Case> cases) {
    const fs::path& d = *dir_;
    lv::pyjson::Value all = lv::pyjson::Value::array();
    struct Got {
      cf::Drape drape;
      std::vector<lv::picture::QuadD> quads;
      std::string lines;
    };
    std::vector<Got> got;
    // Each case runs here first, and its oracle arguments are collected for one oracle run
    // afterwards.
    for (Case& c : cases) {
      c.s.frames_dir = (d / "frames").string();
      // run_wrap_stage reads NO_WOBBLE_GUARD from the environment, so it is set or cleared before
      // every case.
      if (c.no_wobble_guard)
        ::setenv("NO_WOBBLE_GUARD", c.no_wobble_guard, 1);
      else
        ::unsetenv("NO_WOBBLE_GUARD");
      Got g;
      std::ostringstream lines;
      // quads starts empty; the hand-off resizes it to the clip's frame count.
      g.drape = cf::run_wrap_stage((d / "wrap.npz").string(), c.s, *cameras_,
                                   cf::WobbleLimit{c.wmax, c.wmax_json}, g.quads, lines);
      g.lines = lines.str();
      got.push_back(std::move(g));
      // The arguments mirror WrapSettings field by field. wmax goes as parsed JSON, so the oracle
      // sees "3" as an integer and "1.5" as a float.
      lv::pyjson::Value args = lv::pyjson::Value::object({{"wrap", (d / "wrap.npz").string()},
                                                          {"cams", (d / "cams.npz").string()},
                                                          {"frames", c.s.frames_dir},
                                                          {"wmax", lv::pyjson::loads(c.wmax_json)},
                                                          {"wrap_smooth", c.s.wrap_smooth},
                                                          {"track2d_sigma", c.s.track2d_sigma},
                                                          {"wrap_H_sigma", c.s.wrap_H_sigma},
                                                          {"wrap_corr", c.s.wrap_corr},
                                                          {"wrap_track2d", c.s.wrap_track2d},
                                                          {"edge_corr", c.s.edge_corr},
                                                          {"wrap_H", c.s.wrap_H},
                                                          {"wrap_off", c.s.wrap_off},
                                                          {"wrap_D", c.s.wrap_D}});
      // The key is added only when set, so the oracle can tell an unset variable from "0".
      if (c.no_wobble_guard) args.set("NO_WOBBLE_GUARD", c.no_wobble_guard);
      all.push_back(args);
    }
    ::unsetenv("NO_WOBBLE_GUARD");
    const fs::path args_path = d / "cases.json", out_path = d / "oracle_out.npz";
    std::ofstream(args_path) << lv::pyjson::dumps(all);
    python({"run", args_path.string(), out_path.string()});
    const auto want = lv::npz::load_npz(out_path.string());
    for (size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE(cases[k].name);
      // Oracle outputs are keyed by case index, e.g. "0_P", "0_quads", "0_lines".
      const std::string key = std::to_string(k) + "_";
      const Got& g = got[k];
      EXPECT_LE(max_diff(g.drape.P2, lv::npz::as_doubles(lv::npz::member(want, key + "P"))), 1e-6);
      // Flattens each quad to one row of 8 values: TL, TR, BR, BL, each as x then y.
      cv::Mat q(static_cast<int>(g.quads.size()), 8, CV_64F);
      for (size_t i = 0; i < g.quads.size(); ++i)
        for (int c = 0; c < 4; ++c) {
          q.at<double>(static_cast<int>(i), 2 * c) = g.quads[i][c].x;
          q.at<double>(static_cast<int>(i), 2 * c + 1) = g.quads[i][c].y;
        }
      EXPECT_LE(max_diff(q, lv::npz::as_doubles(lv::npz::member(want, key + "quads"))), 1e-6);
      const Array& wl = lv::npz::member(want, key + "lines");
      std::vector<std::string> expect;
      // Every entry but the last is compared. Writing the test as i + 1 < size keeps an empty
      // array from wrapping the size_t.
      for (size_t i = 0; i + 1 < wl.size(); ++i) expect.push_back(wl.str(i));
      EXPECT_EQ(split_lines(g.lines), expect);
      EXPECT_EQ(g.drape.Gv, kGv);
      EXPECT_EQ(g.drape.Gu, kGu);
      EXPECT_EQ(g.drape.cut.type(), CV_32F);
    }
  }

  // Static, so the captureless case lambdas below can build paths in the shared directory.
  static std::string at(const char* f) { return (*dir_ / f).string(); }

  static fs::path* dir_;
  static std::vector<cf::Camera>* cameras_;
};
fs::path* WrapStage::dir_ = nullptr;
std::vector<cf::Camera>* WrapStage::cameras_ = nullptr;

// Each correction alone, then all chained; then, with a tiny limit, every
// guarded correction refused except the anchoring when NO_WOBBLE_GUARD holds
// any text ("0" too).
TEST_F(WrapStage, CorrectionsAloneChainedAndRefusedMatchTheOracle) {
  std::vector<Case> cases;
  // Each case starts from the defaults (wrap_smooth 1.0, limit 1.5) and then changes only what
  // `set` touches.
  auto with = [&](const char* name, auto&& set) {
    Case c;
    c.name = name;
    set(c);
    cases.push_back(c);
  };
  // A sigma of 0 skips smooth_grid, so only the projected grid reaches the hand-off.
  with("projection_only", [](Case& c) { c.s.wrap_smooth = 0; });
  with("smoothed", [](Case& c) { c.s.wrap_smooth = 2.5; });
  with("landmark", [](Case& c) { c.s.wrap_corr = at("corr.npz"); });
  with("track2d", [](Case& c) { c.s.wrap_track2d = at("t2d/quads.json"); });
  with("edge", [](Case& c) { c.s.edge_corr = at("edge.npz"); });
  with("align", [](Case& c) { c.s.wrap_H = at("H.npz"); });
  with("align_smoothed", [](Case& c) {
    c.s.wrap_H = at("H.npz");
    c.s.wrap_H_sigma = 2.0;
  });
  with("chain", [](Case& c) { c.s.wrap_off = at("off.npz"); });
  with("sections", [](Case& c) { c.s.wrap_D = at("D.npz"); });
  // WrapSettings has no sigma for sections; this case sets wrap_H_sigma to smooth the section
  // correction.
  with("sections_smoothed", [](Case& c) {
    c.s.wrap_D = at("D.npz");
    c.s.wrap_H_sigma = 3.0;
  });
  // All six corrections in the stage's fixed order, with the anchoring's sigma lowered from its
  // default of 6 to 4.
  auto chained = [](Case& c) {
    c.s.wrap_corr = at("corr.npz");
    c.s.wrap_track2d = at("t2d/quads.json");
    c.s.track2d_sigma = 4.0;
    c.s.edge_corr = at("edge.npz");
    c.s.wrap_H = at("H.npz");
    c.s.wrap_off = at("off.npz");
    c.s.wrap_D = at("D.npz");
    c.s.wrap_H_sigma = 1.5;
  };
  with("chained", chained);
  // A limit of 0.01 px makes the guarded corrections refuse, so the lines compared are the
  // oracle's refusal lines.
  with("all_refused", [&](Case& c) {
    chained(c);
    c.wmax = 0.01;
    c.wmax_json = "0.01";
  });
  // Identical to all_refused except for NO_WOBBLE_GUARD, which lifts only the 2D anchoring's
  // guard.
  with("anchoring_lifted", [&](Case& c) {
    chained(c);
    c.wmax = 0.01;
    c.wmax_json = "0.01";
    c.no_wobble_guard = "0";
  });
  compare(cases);
}

// Checks that the refusal line repeats the configured limit exactly as it is written in the config
// file.
TEST(WobbleGuard, RefusalLineCarriesTheConfiguredValueAsWritten) {
  const fs::path d = fresh_dir("guard");
  // A track whose wobble is known: a jittery sine, scaled to the wanted value.
  cv::Mat base(60, 2, CV_64F);
  for (int i = 0; i < 60; ++i) {
    base.at<double>(i, 0) = std::sin(i * 1.7) + 0.3 * i;
    base.at<double>(i, 1) = std::cos(i * 2.3);
  }
  // Scaling the track by c.wobble / w0 is taken to give it a wobble of c.wobble.
  const double w0 = cf::track_wobble(base);
  struct Case {
    const char* config;  // the configured WOBBLE_MAX as JSON text
    double wobble;       // the track's wobble
    const char* line;    // "" when the track passes
  };
  // w0 written as JSON text, so the limit equals the track's wobble exactly.
  const std::string equal = lv::pyjson::dumps(lv::pyjson::Value(w0));
  // 3.467 is printed with two decimals as 3.47, while the limit is repeated as written: "3" stays
  // "3" and "3.0" stays "3.0".
  const Case cases[] = {
      {"2.5", 3.467, "p (3.47px > 2.5px)"},
      {"3", 3.467, "p (3.47px > 3px)"},
      {"3.0", 3.467, "p (3.47px > 3.0px)"},
      {"3.5", 3.467, ""},
      {equal.c_str(), w0, ""},  // equality passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const fs::path cfg = d / "config.json";
    std::ofstream(cfg) << "{\"clipforge\": {\"WOBBLE_MAX\": " << c.config << "}}";
    const auto config = lv::config::Config::builtin(cfg.string());
    // Builds the limit the same way the engine reads it, from the config's "clipforge" section.
    const cf::WobbleLimit limit = cf::wobble_limit(config.value("clipforge", "WOBBLE_MAX"));
    const cv::Mat track = base * (c.wobble / w0);
    std::ostringstream out;
    // The prefix "p (" followed by "3.47px > 2.5px)" gives the whole expected line.
    EXPECT_EQ(cf::wobble_refused(track, "p (", limit, out), *c.line != '\0');
    EXPECT_EQ(out.str(), *c.line ? std::string(c.line) + "\n" : "");
  }
  // A JSON string is not a number, even when its text is numeric, so wobble_limit throws.
  EXPECT_THROW(cf::wobble_limit(lv::pyjson::Value("2")), std::runtime_error);
}

TEST(WobbleGuard, RefusedCorrectionsLeaveTheNodes) {
  const fs::path d = fresh_dir("refused");
  const int n = 30;
  std::vector<double> corr(n * 6), shift(n * 2);
  for (int i = 0; i < n; ++i) {
    // Translations that jump between -20 and +20 px every frame, far over the 1.5 px limit.
    const double jump = i % 2 ? 20.0 : -20.0;
    // Affine row-major [[1.1, 0, jump], [0, 1, jump]], laid out as n x 2 x 3.
    const double m[6] = {1.1, 0, jump, 0, 1, jump};
    std::copy(m, m + 6, corr.begin() + 6 * i);
    // An x shift of 0.2 of the 90 px width, alternating sign: 18 px each way. Column 1 stays 0.
    shift[2 * i] = i % 2 ? 0.2 : -0.2;
  }
  save(d / "corr.npz", {{"corr", Array::f8({n, 2, 3}, corr)}});
  save(d / "edge.npz", {{"shift", Array::f8({n, 2}, shift)}});
  const cf::WrapGrid before = rect_grid(n, 3, 4, 100, 50, 90, 60);
  cf::WrapGrid g{3, 4, before.points.clone()};
  std::ostringstream out;
  const cf::WobbleLimit limit{1.5, "1.5"};
  cf::landmark_correction(g, (d / "corr.npz").string(), limit, out);
  cf::edge_correction(g, (d / "edge.npz").string(), limit, out);
  // An exact match: a refused correction must leave every node as it was, not just close to it.
  EXPECT_EQ(cv::norm(g.points, before.points, cv::NORM_INF), 0.0);
  const auto lines = split_lines(out.str());
  ASSERT_EQ(lines.size(), 2u);
  // rfind(..., 0) == 0 tests that the line starts with the given text.
  EXPECT_EQ(lines[0].rfind("landmark correction refused: it would make the decal wobble (", 0), 0u);
  EXPECT_EQ(lines[1].rfind("edge correction refused: it would make the decal wobble (", 0), 0u);
}

TEST(WrapCorrections, EdgeShiftsMoveAlongTheDecalsWidthAndHeight) {
  const fs::path d = fresh_dir("edge");
  // Frame 0 (0.1, 0): a tenth of the 200 px width to the right; frame 1
  // (0, -0.1): a tenth of the 100 px height up; frame 2 has no row.
  save(d / "edge.npz", {{"shift", Array::f8({2, 2}, std::vector<double>{0.1, 0, 0, -0.1})}});
  // The width is 200 and the height 100, so a shift of 0.1 moves 20 px across and -0.1 moves 10 px
  // up.
  const cf::WrapGrid before = rect_grid(3, 4, 5, 10, 20, 200, 100);
  cf::WrapGrid g{4, 5, before.points.clone()};
  std::ostringstream out;
  cf::edge_correction(g, (d / "edge.npz").string(), {1.5, "1.5"}, out);
  // The two-frame shifts stay under the limit, so nothing is refused and edge_correction prints
  // nothing.
  EXPECT_EQ(out.str(), "");
  for (int j = 0; j < 20; ++j) {
    EXPECT_NEAR(g.frame(0)[j].x - before.frame(0)[j].x, 20.0, 1e-9);
    EXPECT_NEAR(g.frame(0)[j].y - before.frame(0)[j].y, 0.0, 1e-9);
    EXPECT_NEAR(g.frame(1)[j].x - before.frame(1)[j].x, 0.0, 1e-9);
    EXPECT_NEAR(g.frame(1)[j].y - before.frame(1)[j].y, -10.0, 1e-9);
    EXPECT_EQ(g.frame(2)[j], before.frame(2)[j]);
  }
}

TEST(WrapCorrections, IdentityAlignmentAndAllZeroChainLeaveTheGrid) {
  const fs::path d = fresh_dir("neutral");
  const int n = 5;
  std::vector<double> H;
  // n + 2 identity matrices, two more than the clip has frames; the extra frames must not cause an
  // error.
  for (int i = 0; i < n + 2; ++i)
    for (double v : {1, 0, 0, 0, 1, 0, 0, 0, 1}) H.push_back(v);
  save(d / "H.npz", {{"H", Array::f8({n + 2, 3, 3}, H)}});
  save(d / "off.npz", {{"off", Array::f8({n, 4, 2}, std::vector<double>(n * 8, 0.0))}});
  // Fractional origins make the float32 pass round the values, hence the 1e-4 tolerance below.
  const cf::WrapGrid before = rect_grid(n, 3, 4, 100.3, 50.7, 90, 60);
  cf::WrapGrid g{3, 4, before.points.clone()};
  std::ostringstream out;
  cf::image_alignment(g, (d / "H.npz").string(), "frames", 0.0, out);
  cf::chain_correction(g, (d / "off.npz").string(), out);
  EXPECT_LE(cv::norm(g.points, before.points, cv::NORM_INF), 1e-4);  // once through float32
  // With all-zero offsets no frame is counted, so the mean divides zero by zero and prints "nan".
  EXPECT_EQ(out.str(),
            "wrap: aligned to the body, mean corner correction 0.00px\n"
            "wrap: 2D chain correction on 0 frames, mean nanpx\n");
}

TEST(WrapCorrections, ChainCountsArchiveFramesBeyondTheClip) {
  const fs::path d = fresh_dir("chain");
  // Frame 0 shifts by (3, -2) at every corner; frame 1 is zero; frame 2 lies
  // beyond the 2-frame clip but still counts.
  std::vector<double> off(3 * 8, 0.0);
  for (int k = 0; k < 4; ++k) {
    // Sets x = 3 and y = -2 at all four corners of frame 0.
    off[2 * k] = 3;
    off[2 * k + 1] = -2;
  }
  // Frame 2's first corner x; frame 2 lies outside the 2-frame grid.
  off[16] = 4;
  save(d / "off.npz", {{"off", Array::f8({3, 4, 2}, off)}});
  const cf::WrapGrid before = rect_grid(2, 3, 4, 100, 50, 90, 60);
  cf::WrapGrid g{3, 4, before.points.clone()};
  std::ostringstream out;
  cf::chain_correction(g, (d / "off.npz").string(), out);
  for (int j = 0; j < 12; ++j) {
    EXPECT_NEAR(g.frame(0)[j].x - before.frame(0)[j].x, 3.0, 1e-4);
    EXPECT_NEAR(g.frame(0)[j].y - before.frame(0)[j].y, -2.0, 1e-4);
    EXPECT_EQ(g.frame(1)[j], before.frame(1)[j]);
  }
  // N = 2; M = (8 * 2.5 + 4) / 16 = 1.5.
  EXPECT_EQ(out.str(), "wrap: 2D chain correction on 2 frames, mean 1.50px\n");
}

TEST(WrapCorrections, SectionsSpreadOverColumns) {
  const fs::path d = fresh_dir("sections");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Frame 0: x known at 0.25 (2) and 0.75 (6), y only at 0.75 (-1).
  // Frame 1: nothing known. The archive has 2 frames for a clip of 3.
  const std::vector<double> D{nan, nan, 2, nan, 6, -1, nan, nan, nan, nan, nan, nan};
  save(d / "D.npz", {{"D", Array::f8({2, 3, 2}, D)},
                     {"u", Array::f8({3}, std::vector<double>{0.0, 0.25, 0.75})}});
  // Three frames against a two-frame archive: frame 1 has only NaNs and frame 2 has no row, so
  // neither moves.
  const cf::WrapGrid before = rect_grid(3, 3, 5, 0, 0, 100, 50);
  cf::WrapGrid g{3, 5, before.points.clone()};
  std::ostringstream out;
  cf::section_correction(g, (d / "D.npz").string(), "frames", 0.0, out);
  // The five columns sit at u = 0, 0.25, 0.5, 0.75 and 1. x holds 2 before the first known
  // section, reaches 4 midway between 2 and 6, and holds 6 after the last one. y is known only at
  // 0.75, so it is -1 everywhere.
  const double want_x[5] = {2, 2, 4, 6, 6};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) {
      EXPECT_DOUBLE_EQ(g.node(0, r, c).x - before.node(0, r, c).x, want_x[c]);
      EXPECT_DOUBLE_EQ(g.node(0, r, c).y - before.node(0, r, c).y, -1.0);
      EXPECT_EQ(g.node(1, r, c), before.node(1, r, c));
      EXPECT_EQ(g.node(2, r, c), before.node(2, r, c));
    }
  // (2+2+4+6+6 + 5) / 20 = 1.25
  EXPECT_EQ(out.str(), "wrap: sections held to the body, mean correction 1.25px\n");
}

// Section positions that interpolation cannot use are refused naming the archive.
TEST(WrapCorrections, BadSectionPositionsAreErrors) {
  const fs::path d = fresh_dir("bad_sections");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> D(2 * 3 * 2, 1.0);
  struct Case {
    const char* name;
    std::vector<double> u;
    int Gu;
  };
  // In turn: a decreasing u, a NaN in u, a u of two entries against the three sections in D, and a
  // grid of one column.
  const Case cases[] = {{"decreasing", {0.0, 0.6, 0.5}, 4},
                        {"nonfinite", {0.0, nan, 1.0}, 4},
                        {"short", {0.0, 1.0}, 4},
                        {"one_column", {0.0, 0.5, 1.0}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = d / (std::string(c.name) + ".npz");
    save(p, {{"D", Array::f8({2, 3, 2}, D)}, {"u", Array::f8({c.u.size()}, c.u)}});
    // Two frames of a 2 x Gu grid, with every node at (1, 1).
    cf::WrapGrid g{2, c.Gu, cv::Mat(2, 2 * c.Gu, CV_64FC2, cv::Scalar(1, 1))};
    std::ostringstream out;
    try {
      cf::section_correction(g, p.string(), "frames", 0.0, out);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
  // Equal neighbours are fine.
  save(d / "flat.npz",
       {{"D", Array::f8({2, 3, 2}, D)}, {"u", Array::f8({3}, std::vector<double>{0, 0.5, 0.5})}});
  cf::WrapGrid g{2, 4, cv::Mat(2, 8, CV_64FC2, cv::Scalar(1, 1))};
  std::ostringstream out;
  EXPECT_NO_THROW(cf::section_correction(g, (d / "flat.npz").string(), "frames", 0.0, out));
}

TEST(WrapCorrections, SingleMeasuredFrameAnchorsEveryFrame) {
  const fs::path d = fresh_dir("anchor");
  const int n = 6;
  const cf::WrapGrid before = rect_grid(n, 3, 4, 100, 50, 90, 60);
  lv::pyjson::Value quads = lv::pyjson::Value::object();
  for (int i = 0; i < n; ++i) {
    const auto c = before.corners(i);
    // Only frame 3 is measured: its corners 5 px right; the others are junk.
    const double dx = i == 3 ? 5.0 : 400.0;
    lv::pyjson::Value q = lv::pyjson::Value::array();
    for (const auto& p : c) q.push_back(lv::pyjson::Value::array({p.x + dx, p.y}));
    quads.set(std::to_string(i), q);
  }
  std::ofstream(d / "quads.json") << lv::pyjson::dumps(quads);
  // The flags file lies beside quads.json. Only index 3 counts as measured among the clip's frames
  // 0 to 5; index 6 lies beyond the clip.
  std::ofstream(d / "track2d_flags.json") << "[0, 0, 0, 1.0, 0.5, 0, 1]";
  cf::WrapGrid g{3, 4, before.points.clone()};
  std::ostringstream out;
  cf::anchor_to_track2d(g, (d / "quads.json").string(), "frames", 6.0, {1.5, "1.5"}, false, out);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 12; ++j) {
      // The single measured frame's 5 px offset moves every frame, the unmeasured ones included.
      EXPECT_NEAR(g.frame(i)[j].x - before.frame(i)[j].x, 5.0, 1e-4);
      EXPECT_NEAR(g.frame(i)[j].y - before.frame(i)[j].y, 0.0, 1e-4);
    }
  EXPECT_EQ(out.str(), "wrap: 2D anchoring, mean corner correction 2.50px\n");

  // No measured frame, or too few flags: errors.
  std::ofstream(d / "track2d_flags.json") << "[0, 0, 0, 0.5, 0.5, 0]";
  EXPECT_THROW(cf::anchor_to_track2d(g, (d / "quads.json").string(), "frames", 6.0, {1.5, "1.5"},
                                     false, out),
               std::runtime_error);
  // Two flags for a six-frame clip.
  std::ofstream(d / "track2d_flags.json") << "[1, 1]";
  EXPECT_THROW(cf::anchor_to_track2d(g, (d / "quads.json").string(), "frames", 6.0, {1.5, "1.5"},
                                     false, out),
               std::runtime_error);
}

TEST(WrapHandOff, SummaryLineQuadsAndCut) {
  const int Gv = 12, Gu = 20;
  std::vector<float> cut(48 * 80, 0.0f);
  // 3456 cut pixels equal to 1; the next one, 0.9, is at row 43, column 16 (43 * 80 + 16 = 3456)
  // and is not counted in the summary.
  for (size_t i = 0; i < 3456; ++i) cut[i] = 1.0f;
  cut[3456] = 0.9f;
  const lv::npz::Archive wrap{{"cut", Array::f4({48, 80}, cut)}};
  const cf::WrapGrid g = rect_grid(3, Gv, Gu, 10, 20, 190, 110);
  std::vector<lv::picture::QuadD> quads(1);
  std::ostringstream out;
  const cf::Drape drape = cf::hand_off(g, wrap, "w.npz", quads, out);
  // The summary prints the grid as Gu x Gv.
  EXPECT_EQ(out.str(), "wrap: 20x12 grid, 3456 cut texture px\n");
  ASSERT_EQ(quads.size(), 3u);
  // Frame 2 is moved right by 2 px, so TL is (10 + 2, 20) and BR is (10 + 190 + 2, 20 + 110).
  EXPECT_EQ(quads[2][0], cv::Point2d(12, 20));
  EXPECT_EQ(quads[2][1], cv::Point2d(202, 20));
  EXPECT_EQ(quads[2][2], cv::Point2d(202, 130));
  EXPECT_EQ(quads[2][3], cv::Point2d(12, 130));
  EXPECT_EQ(drape.cut.size(), cv::Size(80, 48));
  EXPECT_FLOAT_EQ(drape.cut.at<float>(43, 16), 0.9f);
}

// Archives missing a key or of the wrong shape name archive and key.
TEST(WrapArchives, MissingKeysAndWrongShapesNameArchiveAndKey) {
  const fs::path d = fresh_dir("archives");
  struct Case {
    const char* file;
    lv::npz::Archive content;
    const char* key;
    std::function<void(cf::WrapGrid&, const std::string&)> run;
  };
  std::ostringstream out;
  auto corr = [&](cf::WrapGrid& g, const std::string& p) {
    cf::landmark_correction(g, p, {1.5, "1.5"}, out);
  };
  auto edge = [&](cf::WrapGrid& g, const std::string& p) {
    cf::edge_correction(g, p, {1.5, "1.5"}, out);
  };
  auto align = [&](cf::WrapGrid& g, const std::string& p) {
    cf::image_alignment(g, p, "frames", 0, out);
  };
  auto chain = [&](cf::WrapGrid& g, const std::string& p) { cf::chain_correction(g, p, out); };
  auto sections = [&](cf::WrapGrid& g, const std::string& p) {
    cf::section_correction(g, p, "frames", 0, out);
  };
  auto grid = [](cf::WrapGrid&, const std::string& p) {
    cf::project_grid(lv::npz::load_npz(p), p, {});
  };
  const std::vector<double> six(6, 0.0);
  // Each case breaks one key: a wrong name ('h' is not 'H'), a missing 'u' next to a good 'D', or
  // an array of the wrong rank. The grid case passes no cameras, so the shape check must happen
  // before any projection.
  const Case cases[] = {
      {"corr_missing.npz", {{"other", Array::f8({1, 2, 3}, six)}}, "corr", corr},
      {"corr_shape.npz", {{"corr", Array::f8({2, 3}, six)}}, "corr", corr},
      {"edge_shape.npz", {{"shift", Array::f8({6}, six)}}, "shift", edge},
      {"H_missing.npz", {{"h", Array::f8({6}, six)}}, "H", align},
      {"off_shape.npz", {{"off", Array::f8({3, 2}, six)}}, "off", chain},
      {"D_missing.npz", {{"D", Array::f8({1, 3, 2}, six)}}, "u", sections},
      {"grid_shape.npz", {{"grid", Array::f8({3, 2}, six)}}, "grid", grid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path p = d / c.file;
    save(p, c.content);
    cf::WrapGrid g = rect_grid(2, 2, 2, 0, 0, 10, 10);
    try {
      c.run(g, p.string());
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(p.string()), std::string::npos) << m;
      // The key must appear in single quotes as well as the archive's path.
      EXPECT_NE(m.find(std::string("'") + c.key + "'"), std::string::npos) << m;
    }
  }
}

}  // namespace
