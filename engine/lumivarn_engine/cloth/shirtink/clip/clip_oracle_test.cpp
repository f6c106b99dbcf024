// The clip pipeline's numbers against clip_oracle.py (NumPy / SciPy / OpenCV).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/testing/clip_run.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace si = lv::shirtink;
namespace fs = std::filesystem;
using namespace lv::shirtink::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs clip_oracle.py with the defaults file, the mode and the folder as its arguments. Dropping
// the first argv entry makes the script path argv[0]. Returns the script's standard output, which
// the stats test parses as JSON.
std::string oracle(const std::string& mode, const fs::path& dir) {
  return lv::testing::run_python(
      "import runpy, sys\nsys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], "
      "run_name='__main__')\n",
      "",
      {std::string(LV_SOURCE_DIR) + "/engine/lumivarn_engine/cloth/shirtink/clip/clip_oracle.py",
       std::string(LV_SOURCE_DIR) + "/engine/lumivarn_engine/config/defaults.json", mode,
       dir.string()});
}

// Float64 is stored as is and every other depth as float32. A 3-D matrix keeps its three axes, and
// a multi-channel 2-D matrix stores its channels as a third axis.
void save(const fs::path& p, const cv::Mat& m) {
  cv::Mat c;
  m.convertTo(c, m.depth() == CV_64F ? CV_64F : CV_32F);
  c = c.isContinuous() ? c : c.clone();
  std::vector<size_t> shape;
  if (c.dims == 3) {
    shape = {size_t(c.size[0]), size_t(c.size[1]), size_t(c.size[2])};
  } else {
    shape = {size_t(c.rows), size_t(c.cols)};
    if (c.channels() > 1) shape.push_back(size_t(c.channels()));
  }
  const size_t count = c.total() * size_t(c.channels());
  lv::npz::save_npy(p.string(), c.depth() == CV_64F
                                    ? lv::npz::Array::f8(shape, {c.ptr<double>(), count})
                                    : lv::npz::Array::f4(shape, {c.ptr<float>(), count}));
}

std::vector<double> values(const lv::npz::Array& a) {
  return lv::npz::as_doubles(a);
}

std::vector<double> values(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  d = d.isContinuous() ? d : d.clone();
  return {d.ptr<double>(), d.ptr<double>() + d.total() * size_t(d.channels())};
}

// Sizes must agree. NaN in both counts as equal, and NaN in only one gives infinity so that any
// tolerance fails. Only the shared length is compared.
double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    m = std::max(m, std::isnan(a[i] - b[i]) ? INFINITY : std::fabs(a[i] - b[i]));
  }
  return m;
}

// Packs the quads as an n by 4 by 2 float64 array, the layout written to quads.npy.
cv::Mat quads_mat(const si::Quads& q) {
  const int sz[3] = {int(q.size()), 4, 2};
  cv::Mat m(3, sz, CV_64F);
  for (size_t f = 0; f < q.size(); ++f)
    for (int i = 0; i < 4; ++i) {
      m.at<double>(int(f), i, 0) = q[f][size_t(i)].x;
      m.at<double>(int(f), i, 1) = q[f][size_t(i)].y;
    }
  return m;
}

// ---- shading field ----------------------------------------------------------------

TEST(ClipOracle, ShadingFieldMatchesNumPy) {
  lv::testing::TempDir dir("shade");
  lv::fixtures::ClothClipOptions o;
  o.n = 24;
  o.fold_amp = 0.35;
  const auto clip = lv::fixtures::make_cloth_clip(dir / "run", o);
  si::Quads quads = clip.quads;
  // A NaN corner in frame 15 and a quad in frame 16 moved 600 pixels left both have to come out
  // invalid (checked below).
  quads[15][2].x = kNaN;
  for (auto& p : quads[16]) p.x -= 600;  // wholly outside: crop under 8 pixels
  struct Case {
    const char* what;
    std::vector<double> vis;
  };
  // Frames 0 and 12 are the only visible ones.
  std::vector<double> lone(24, 0.0);
  lone[0] = lone[12] = 1.0;  // the first frame and one inner frame alone
  const Case cases[] = {{"every frame visible", std::vector<double>(24, 1.0)},
                        {"lone frames", lone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const si::ShadingField ours = si::shading_field(clip.frames, clip.masks, quads, c.vis, 24, 0.2);
    const fs::path d = dir / "oracle";
    fs::create_directories(d);
    save(d / "quads.npy", quads_mat(quads));
    save(d / "vis.npy", cv::Mat(c.vis, true));
    lv::pyjson::Value p = lv::pyjson::Value::object();
    p.set("n", 24);
    p.set("displace", 0.2);
    p.set("frames", clip.frames);
    p.set("masks", clip.masks);
    lv::fileio::write_atomic((d / "params.json").string(), lv::pyjson::dumps(p));
    oracle("shading", d);
    const lv::npz::Archive ref = lv::npz::load_npz((d / "oracle.npz").string());
    ASSERT_TRUE(ours.B);
    EXPECT_LT(max_diff(values(*ours.B), values(lv::npz::member(ref, "B"))), 1e-5);
    // Validity flags have to match exactly, with no tolerance.
    EXPECT_EQ(max_diff(values(ours.valid), values(lv::npz::member(ref, "valid"))), 0.0);
    EXPECT_LT(max_diff(values(ours.Sh), values(lv::npz::member(ref, "Sh"))), 1e-6);
    EXPECT_EQ(ours.valid.at<float>(15), 0.0f);
    EXPECT_EQ(ours.valid.at<float>(16), 0.0f);
    // The bend limit: no vector beyond 2 % of the quad's top edge.
    double longest = 0;
    for (int k = 0; k < si::GF() * si::GF(); ++k)
      longest =
          std::max(longest, std::hypot(ours.B->at<double>(3, k, 0), ours.B->at<double>(3, k, 1)));
    // The 1e-6 relative slack absorbs rounding at the limit.
    EXPECT_LE(longest, 0.02 * cv::norm(quads[3][1] - quads[3][0]) * (1 + 1e-6));
    // vis[5] is zero only in the lone-frames case.
    if (c.vis[5] == 0.0) {
      // A lone inner frame (smoothed flag 0.1995) loses its bend but keeps its
      // shading; the first frame, its end repeated, keeps both.
      EXPECT_EQ(ours.valid.at<float>(12), 1.0f);
      EXPECT_EQ(cv::norm(si::deform_row(*ours.B, 12), cv::NORM_INF), 0.0);
      cv::Mat sh12;
      ours.Sh.convertTo(sh12, CV_64F);
      EXPECT_GT(cv::norm(si::deform_row(sh12, 12), cv::NORM_INF), 0.0);
      EXPECT_GT(cv::norm(si::deform_row(*ours.B, 0), cv::NORM_INF), 0.0);
    } else {
      EXPECT_GT(longest, 0.0);
    }
  }
  // Without displacement: no bend field, the same shading.
  const si::ShadingField a = si::shading_field(clip.frames, clip.masks, quads, lone, 24, 0.2);
  const si::ShadingField b = si::shading_field(clip.frames, clip.masks, quads, lone, 24, 0.0);
  EXPECT_FALSE(b.B);
  EXPECT_EQ(max_diff(values(a.Sh), values(b.Sh)), 0.0);
}

// ---- one frame's look ------------------------------------------------------------------

TEST(ClipOracle, OneFramesLookMatchesNumPy) {
  auto env = print_env();
  lv::testing::TempDir dir("look");
  const auto clip = lv::fixtures::make_cloth_clip(dir / "run", {});
  const int f = 10;
  const cv::Mat frame = cv::imread(clip.frames + "/" + lv::names::frame(f));
  const cv::Mat mask8 =
      cv::imread(clip.masks + "/" + lv::names::frame(f, "png"), cv::IMREAD_GRAYSCALE);
  const lv::picture::QuadD quad = clip.quads[f];
  const cv::Rect box = *si::padded_box(quad, 44, frame.cols, frame.rows, 4);
  cv::Mat crop, mask, mask_soft;
  frame(box).convertTo(crop, CV_32F, 1.0 / 255.0);
  mask8(box).convertTo(mask, CV_32F, 1.0 / 255.0);
  cv::GaussianBlur(mask, mask_soft, cv::Size(3, 3), 0);
  cv::Mat logo = lv::fixtures::cloth_logo(300), premult;
  {
    std::vector<cv::Mat> ch;
    cv::split(logo, ch);
    // The logo colour is premultiplied by alpha, as print_geometry and print_look expect.
    for (int c = 0; c < 3; ++c) ch[size_t(c)] = ch[size_t(c)].mul(ch[3]);
    cv::merge(ch, premult);
  }
  // Smooth mesh and fold fields and a shading field with light and dark sides.
  const int g2 = si::G() * si::G(), gf2 = si::GF() * si::GF(), gs2 = si::GS() * si::GS();
  cv::Mat D(g2, 2, CV_64F), B(gf2, 2, CV_64F), Sh(gs2, 2, CV_32F);
  for (int k = 0; k < g2; ++k) {
    D.at<double>(k, 0) = 2.5 * std::sin(0.7 * k);
    D.at<double>(k, 1) = 1.5 * std::cos(0.3 * k);
  }
  for (int k = 0; k < gf2; ++k) {
    B.at<double>(k, 0) = 0.8 * std::sin(0.2 * k);
    B.at<double>(k, 1) = -0.6;
  }
  for (int k = 0; k < gs2; ++k) {
    Sh.at<float>(k, 0) = static_cast<float>(0.3 * std::sin(0.4 * k));
    Sh.at<float>(k, 1) = static_cast<float>(k % 5 == 0 ? 0.1 : 0.0);
  }
  // Cases without fields use an all-zero mesh, which stays under the 0.05 threshold, so no mesh
  // displacement is applied.
  const cv::Mat zeroD = cv::Mat::zeros(g2, 2, CV_64F);

  struct Case {
    std::string name, abl;
    cv::Point2d motion;
    // Braced cases fill the members in order: name, abl, motion, blur_len, defocus, Lfab, chroma,
    // bvalid, fields, cast. So "no_chroma" sets defocus 0.6, Lfab 0.7 and chroma 0. "fields" also
    // sets bvalid 1 and uses D, B and Sh. "nan_fabric" gives NaN defocus, Lfab and cast channel 0.
    double blur_len, defocus = 1.3, Lfab = 0.5, chroma = 1.0, bvalid = 0;
    bool fields = false;
    cv::Vec3d cast{1.05, 1.0, 0.95};
  };
  const std::vector<Case> cases = {
      {"plain", "", {3, 1}, 1.6},
      {"abl_blur", "blur", {20, 0}, 9.0, 2.5},
      {"abl_opacity", "opacity", {1, 0}, 0.5},
      {"line_1_0", "", {2, 0}, 1.0},
      {"line_1_01", "", {2, 0}, 1.01},
      {"vertical", "", {0, 9}, 4.2},
      {"diagonal", "", {4, 4}, 4.5},
      {"no_chroma", "", {1, 1}, 0.7, 0.6, 0.7, 0.0},
      {"fields", "", {2, -1}, 1.2, 1.0, 0.4, 1.5, 1.0, true},
      {"nan_fabric", "", {0, 0}, 0.0, kNaN, kNaN, 1.0, 0, false, {kNaN, 1.2, 0.8}},
  };
  const fs::path root = dir / "cases";
  std::vector<cv::Mat> ours;
  for (const Case& c : cases) {
    // Sets PRINT_ABL for this case only. The empty string selects neither variant.
    auto abl = ScopedEnv({{"PRINT_ABL", c.abl}});
    si::ClipOptions o;
    o.print_chroma = c.chroma;
    const cv::Mat& d = c.fields ? D : zeroD;
    const si::CropGeometry g =
        si::print_geometry(quad, box.x, box.y, crop, mask, premult, d, c.fields ? &B : nullptr);
    si::FrameLook fl;
    fl.motion = c.motion;
    fl.blur_len = c.blur_len;
    fl.frame_w = frame.cols;
    fl.frame_h = frame.rows;
    fl.vis = 0.9;
    fl.Lfab = c.Lfab;
    fl.level = 0.8;
    fl.defocus = c.defocus;
    fl.Bvalid = c.bvalid;
    fl.cast = c.cast;
    fl.fab_rgb = {0.6, 0.55, 0.5};
    fl.Sh_f = Sh;
    ours.push_back(si::print_look(o, g, mask_soft, fl));

    const fs::path cd = root / c.name;
    fs::create_directories(cd);
    lv::pyjson::Value p = lv::pyjson::Value::object();
    p.set("x0", box.x);
    p.set("y0", box.y);
    p.set("motion", lv::pyjson::Value::array({c.motion.x, c.motion.y}));
    p.set("blur_len", c.blur_len);
    p.set("frame_w", frame.cols);
    p.set("frame_h", frame.rows);
    p.set("vis", 0.9);
    p.set("Lfab", c.Lfab);
    p.set("level", 0.8);
    p.set("defocus", c.defocus);
    p.set("Bvalid", c.bvalid);
    p.set("cast", lv::pyjson::Value::array({c.cast[0], c.cast[1], c.cast[2]}));
    p.set("fab_rgb", lv::pyjson::Value::array({0.6, 0.55, 0.5}));
    p.set("ink_max", o.print_ink_max);
    p.set("texture", o.print_texture);
    p.set("chroma", c.chroma);
    p.set("abl", c.abl);
    lv::fileio::write_atomic((cd / "params.json").string(), lv::pyjson::dumps(p));
    save(cd / "crop.npy", crop);
    save(cd / "mask.npy", mask);
    save(cd / "quad.npy", cv::Mat(4, 2, CV_64F, const_cast<double*>(&quad[0].x)).clone());
    save(cd / "logo.npy", premult);
    save(cd / "D.npy", d);
    if (c.fields) save(cd / "B.npy", B);
    save(cd / "Sh.npy", Sh);
  }
  // One oracle run covers every case folder, and each case writes its own out.npy.
  oracle("look", root);
  for (size_t i = 0; i < cases.size(); ++i) {
    const lv::npz::Array ref = lv::npz::load_npy((root / cases[i].name / "out.npy").string());
    // Each case must match the oracle within 2e-5 on every pixel and channel.
    EXPECT_LT(max_diff(values(ours[i]), values(ref)), 2e-5) << cases[i].name;
  }
  // A line of 1.01 pixels already blurs; one of 1.0 does not.
  EXPECT_GT(cv::norm(ours[4], ours[3], cv::NORM_INF), 1e-3);
}

// ---- fold-bend statistics ------------------------------------------------------------------

TEST(ClipOracle, FoldBendStatisticsMatchNumPy) {
  lv::testing::TempDir dir("stats");
  const int n = 14, gf2 = si::GF() * si::GF();
  // The fixed seed makes the noisy field the same on every run.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.7);
  const int sz[3] = {n, gf2, 2};
  cv::Mat B(3, sz, CV_64F);
  for (int f = 0; f < n; ++f)
    for (int k = 0; k < gf2; ++k)
      for (int a = 0; a < 2; ++a)
        B.at<double>(f, k, a) = std::sin(0.3 * f + 0.1 * k + a) + noise(rng);
  cv::Mat valid(n, 1, CV_32F, cv::Scalar(1));
  // Frame 3 is invalid and frame 9 gets a NaN corner. The quads move and widen each frame, so the
  // jerk statistics are nonzero.
  valid.at<float>(3) = 0;
  si::Quads quads;
  for (int f = 0; f < n; ++f)
    quads.push_back(lv::picture::rect_quad(50.0 + 2.0 * f + 0.3 * f * f, 40.0, 120.0 + f, 90.0));
  quads[9][1].y = kNaN;

  const si::FoldBendStats s = si::fold_bend_stats(B, valid, quads, n);
  save(dir / "B.npy", B);
  save(dir / "Bvalid.npy", valid);
  save(dir / "quads.npy", quads_mat(quads));
  // In stats mode the oracle prints its results as JSON on standard output.
  const lv::pyjson::Value ref = lv::pyjson::loads(oracle("stats", dir.path()));
  EXPECT_NEAR(s.displace_p95_px, ref.at("displace_p95_px").as_double(), 1e-9);
  EXPECT_NEAR(s.displace_jerk_p95_pct, ref.at("displace_jerk_p95_pct").as_double(), 1e-9);
  ASSERT_TRUE(s.points_jerk_p95_pct_quad && s.points_jerk_p95_pct_print);
  EXPECT_NEAR(*s.points_jerk_p95_pct_quad, ref.at("points_jerk_p95_pct_quad").as_double(), 1e-9);
  EXPECT_NEAR(*s.points_jerk_p95_pct_print, ref.at("points_jerk_p95_pct_print").as_double(), 1e-9);

  // No valid field, or a clip too short for a jerk.
  const si::FoldBendStats none = si::fold_bend_stats(B, cv::Mat::zeros(n, 1, CV_32F), quads, n);
  EXPECT_TRUE(std::isnan(none.displace_p95_px));
  EXPECT_EQ(none.displace_jerk_p95_pct, 0.0);
  EXPECT_FALSE(none.points_jerk_p95_pct_quad);
  const si::FoldBendStats two = si::fold_bend_stats(B, valid, quads, 2);
  EXPECT_EQ(two.displace_jerk_p95_pct, 0.0);
  EXPECT_FALSE(two.points_jerk_p95_pct_print);
}

}  // namespace
