// The placement command on synthetic reconstructions with known truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/testing/scene.hpp"
#include "support/fileio.hpp"
#include "support/pyfmt.hpp"
#include "tests/testing/test_dir.hpp"

namespace fs = std::filesystem;
namespace bs = lv::badgeset;
using bs::testing::Scene;
using bs::testing::SceneSpec;

namespace {

// Everything one run leaves behind: the exit code, the captured standard output and error text,
// and the parsed tracks file. The tracks value stays default when the run wrote no tracks file.
struct Result {
  int code = 0;
  std::string out, err;
  lv::pyjson::Value tracks;
};

// Runs the command in-process with every required flag pointing at the scene's paths, capturing
// both streams in strings so tests can match exact messages. Any options, such as a cap hook, are
// handed straight through.
Result run(const Scene& s, const bs::Options& opt = {}) {
  std::ostringstream out, err;
  Result r;
  r.code = bs::run_command(
      {"--recon", s.recon.string(), "--case", s.kase.string(), "--frames", s.frames.string(),
       "--masks", s.masks.string(), "--logo", s.logo.string(), "--out", s.out.string()},
      out, err, opt);
  r.out = out.str();
  r.err = err.str();
  // Failing runs may write no tracks file, so it is loaded only when present; the failure tests
  // then check that it is absent.
  if (fs::exists(s.out / lv::names::TRACKS_FILE))
    r.tracks = lv::pyjson::load_file((s.out / lv::names::TRACKS_FILE).string());
  return r;
}

// Reads the four lifted world corners from the tracks' "corners3d" entry, one row per corner in
// stored order. The tests below take row 1 minus row 0 as the width edge and row 3 minus row 0 as
// the height edge.
Eigen::Matrix<double, 4, 3> corners3d(const lv::pyjson::Value& tracks) {
  Eigen::Matrix<double, 4, 3> c;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      c(i, j) =
          tracks.at("corners3d").at(static_cast<size_t>(i)).at(static_cast<size_t>(j)).as_double();
  return c;
}

}  // namespace

constexpr double kPi = 3.14159265358979323846;

// Unsigned angle between two lines, in degrees. The absolute dot product counts opposite
// directions as 0, and the clamp keeps acos defined when rounding pushes the cosine just past 1.
double angle_deg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::clamp(std::fabs(a.normalized().dot(b.normalized())), 0.0, 1.0)) * 180.0 /
         kPi;
}

// Copies one preview frame into the artifacts folder under a fixed name, overwriting any earlier
// copy, so it survives the temporary directory.
void keep_artifact(const Scene& s, int64_t frame, const std::string& name) {
  fs::copy_file(s.out / lv::names::frame(frame), bs::testing::artifacts_dir() / name,
                fs::copy_options::overwrite_existing);
}

// Takes the spec by value and returns it with the extra case JSON parsed in, so a default spec can
// be altered inline.
SceneSpec with_case(SceneSpec spec, const char* json) {
  spec.case_extra = lv::pyjson::loads(json);
  return spec;
}

TEST(BadgesetRun, LiftedQuadFollowsTheTrueCornersInEveryFrame) {
  lv::testing::TempDir dir("badgeset");
  const SceneSpec spec;
  const Scene s = bs::testing::make_scene(dir.path(), spec);
  const Result r = run(s);
  ASSERT_EQ(r.code, 0) << r.err;
  // Exact depth: every sample on the face's plane.
  EXPECT_TRUE(r.out.starts_with("plane inliers 1.0 support px ")) << r.out;
  // The only newline is the last character, so a clean run prints exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.tracks.at("plane_inlier_frac").as_double(), 1.0);
  // The lifted corners must match the scene's true logo corners to a relative 1e-6.
  EXPECT_TRUE(corners3d(r.tracks).isApprox(s.logo3d, 1e-6)) << corners3d(r.tracks);
  const auto& quads = r.tracks.at("quads").as_object();
  // One quad per frame, keyed by the frame number as a string and in the scene's frame order.
  ASSERT_EQ(quads.size(), s.frame_numbers.size());
  for (size_t i = 0; i < quads.size(); ++i) {
    EXPECT_EQ(quads[i].first, std::to_string(s.frame_numbers[i]));
    for (size_t c = 0; c < 4; ++c) {
      // Each tracked corner must equal the true 3D corner projected into source frame i, so every
      // frame follows the truth, not just the seed frame.
      const cv::Point2d want = s.project_src(i, s.logo3d.row(static_cast<int>(c)).transpose());
      EXPECT_NEAR(quads[i].second.at(c).at(0).as_double(), want.x, 1e-4) << i;
      EXPECT_NEAR(quads[i].second.at(c).at(1).as_double(), want.y, 1e-4) << i;
    }
    EXPECT_TRUE(fs::exists(s.out / lv::names::frame(s.frame_numbers[i])));
  }
  // The seed frame's quad is the case's own.
  const lv::pyjson::Value kase = lv::pyjson::load_file(s.kase.string());
  for (size_t c = 0; c < 4; ++c)
    for (size_t a = 0; a < 2; ++a)
      EXPECT_NEAR(quads[spec.seed].second.at(c).at(a).as_double(),
                  kase.at("logo_quad").at(c).at(a).as_double(), 1e-6);
  EXPECT_EQ(r.tracks.at("seed_frame"), kase.at("seed_frame"));
  EXPECT_FALSE(fs::exists(s.out / lv::names::CLEAN_CAP_FILE));  // not a plane_rect case
  // Frame index 2 is kept for inspection and reused for the pixel checks below.
  keep_artifact(s, s.frame_numbers[2], "badgeset_preview.jpg");

  // The preview shows the logo's red inside the quad and leaves the frame
  // elsewhere (up to JPEG noise).
  const cv::Mat frame = cv::imread((s.frames / lv::names::frame(s.frame_numbers[2])).string());
  const cv::Mat prev = cv::imread((s.out / lv::names::frame(s.frame_numbers[2])).string());
  // Canvas point (70, 60) of the 400 x 200 logo: in its opaque red box.
  const Eigen::Vector3d X = s.logo3d.row(0) + 0.175 * (s.logo3d.row(1) - s.logo3d.row(0)) +
                            0.3 * (s.logo3d.row(3) - s.logo3d.row(0));
  // Projects the chosen canvas point into frame index 2, the same frame whose preview was read.
  const cv::Point inside = s.project_src(2, X);
  const cv::Vec3b p = prev.at<cv::Vec3b>(inside);
  // Pixels are BGR, so a high channel 2 with a low channel 0 means the logo's red is showing.
  EXPECT_GT(p[2], 180);
  EXPECT_LT(p[0], 90);
  // The top-left 100 x 100 block lies away from the logo, so its largest channel difference from
  // the source frame must stay below 12.
  EXPECT_LT(cv::norm(frame(cv::Rect(0, 0, 100, 100)), prev(cv::Rect(0, 0, 100, 100)), cv::NORM_INF),
            12);
}

// The plane_rect fit is checked with four cap values. Caps of 1.0 and 0.5 scale the width by
// themselves, a cap of 1.2 still gives the uncapped width (factor 1.0), and the fourth case
// repeats the first with a 16-bit logo file.
TEST(BadgesetRun, PlaneRectTakesTheLogoAspectAndTheCleanCap) {
  struct Case {
    double cap;
    double factor;  // of the uncapped size
    bool deep;      // the logo stored at 16 bits
  };
  // Filled from the first case's preview bytes; the 16-bit case must match it byte for byte.
  std::string preview8;  // a preview of the first case, from the 8-bit logo
  for (const Case c : {Case{1.0, 1.0, false}, Case{0.5, 0.5, false}, Case{1.2, 1.0, false},
                       Case{1.0, 1.0, true}}) {
    lv::testing::TempDir dir("badgeset");
    const Scene s =
        bs::testing::make_scene(dir.path(), with_case({}, R"({"logo_fit": "plane_rect"})"));
    if (c.deep) {
      cv::Mat deep;
      // Multiplying by 257 maps 255 to 65535, so the 16-bit file holds the same picture at full
      // range.
      cv::imread(s.logo.string(), cv::IMREAD_UNCHANGED).convertTo(deep, CV_16U, 257.0);
      ASSERT_TRUE(cv::imwrite(s.logo.string(), deep));
    }
    bs::Options opt;
    int calls = 0;
    // Stub for the clean-cap hook. It checks that it receives the full 960 x 540 image and mask,
    // and a first corner within 40 px of the case's quad. It then returns the case's scale with a
    // small JSON record.
    opt.cap_from_hint = [&](const cv::Mat& img, const cv::Mat& mask, const lv::picture::QuadD& fp,
                            const lv::pyjson::Value& quad) {
      ++calls;
      EXPECT_EQ(img.size(), cv::Size(960, 540));
      EXPECT_EQ(mask.size(), cv::Size(960, 540));
      EXPECT_TRUE(quad.is_array());
      EXPECT_NEAR(fp[0].x, quad.at(0).at(0).as_double(), 40);
      return lv::sizing::Cap{c.cap, lv::pyjson::Value::object({{"scale", c.cap}, {"why", "test"}})};
    };
    const Result r = run(s, opt);
    ASSERT_EQ(r.code, 0) << r.err;
    // The hook runs exactly once per run.
    EXPECT_EQ(calls, 1);
    const auto C = corners3d(r.tracks);
    const Eigen::Vector3d w = C.row(1) - C.row(0), h = C.row(3) - C.row(0);
    EXPECT_NEAR(w.norm() / h.norm(), 3.0, 1e-9);  // the 300 x 100 opaque box
    // Perpendicular width and height edges with equal opposite sides make the lifted quad a true
    // rectangle.
    EXPECT_NEAR(w.dot(h), 0.0, 1e-9);
    EXPECT_NEAR((C.row(2) - C.row(3)).norm(), w.norm(), 1e-9);
    // Width: the lifted distance between the quad's side midpoints, times the cap.
    EXPECT_NEAR(w.norm(), 1.2 * c.factor, 1e-6) << c.cap;
    // The hook's record is written unchanged, with the scale in Python repr form, so 0.5 reads
    // "0.5" and 1.0 reads "1.0".
    EXPECT_EQ(lv::fileio::read_file((s.out / lv::names::CLEAN_CAP_FILE).string()),
              "{\"scale\": " + lv::pyfmt::repr(c.cap) + ", \"why\": \"test\"}");
    // A 16-bit logo is taken at 8 bits: the very previews of its 8-bit twin.
    const std::string preview =
        lv::fileio::read_file((s.out / lv::names::frame(s.frame_numbers[2])).string());
    // Only the first case fills it, because the string starts out empty.
    if (preview8.empty()) preview8 = preview;
    if (c.deep) {
      EXPECT_EQ(preview, preview8);
    }
  }
}

// When size_from is "hint box", the run writes no clean cap file. When it is "mask" and no cap
// hook is set, the run writes a cap file holding only scale 1.0.
TEST(BadgesetRun, HintBoxSkipsTheCleanCapAndTheStandInCapsNothing) {
  lv::testing::TempDir dir("badgeset");
  const Scene hint = bs::testing::make_scene(
      dir / "hint",
      with_case(
          {},
          R"({"logo_fit": "plane_rect", "auto": {"hint": {"used": true, "size_from": "hint box"}}})"));
  ASSERT_EQ(run(hint).code, 0);
  EXPECT_FALSE(fs::exists(hint.out / lv::names::CLEAN_CAP_FILE));
  const Scene plain = bs::testing::make_scene(
      dir / "plain",
      with_case(
          {},
          R"({"logo_fit": "plane_rect", "auto": {"hint": {"used": true, "size_from": "mask"}}})"));
  ASSERT_EQ(run(plain).code, 0);
  EXPECT_EQ(lv::fileio::read_file((plain.out / lv::names::CLEAN_CAP_FILE).string()),
            "{\"scale\": 1.0}");
}

TEST(BadgesetRun, EdgeAndLengthAlignment) {
  struct Case {
    double turn;
    const char* extra;
    const char* line;  // expected message start, or "" for none
    double axis_deg;   // angle of the logo's width axis to the box's length afterwards
  };
  // Case 1: align_edges turns a 20-degree logo back to 0 and reports it. Case 2: an object under
  // "auto" turns 10 degrees back to the length. Case 3: 25 degrees is left as placed. Case 4: the
  // object given outside "auto" leaves the 10-degree logo as placed.
  const Case cases[] = {
      {20, R"({"logo_fit": "plane_rect", "align_edges": true, "auto": {"object": "СЕДАН"}})",
       "logo axis aligned with the object's edge: turned ", 0},
      {10, R"({"logo_fit": "plane_rect", "auto": {"object": "СЕДАН"}})",
       "logo aligned with the car's length: turned ", 0},
      {25, R"({"logo_fit": "plane_rect", "auto": {"object": "СЕДАН"}})", "", 25},
      {10, R"({"logo_fit": "plane_rect", "object": "trucks"})", "", 10},
  };
  for (const Case& c : cases) {
    lv::testing::TempDir dir("badgeset");
    SceneSpec spec = with_case({}, c.extra);
    // Turns the placed logo by c.turn degrees in the scene.
    spec.logo_turn_deg = c.turn;
    const Scene s = bs::testing::make_scene(dir.path(), spec);
    const Result r = run(s);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto C = corners3d(r.tracks);
    // The angle of the width edge to world X, which the Case comment calls the box's length.
    EXPECT_NEAR(angle_deg(C.row(1) - C.row(0), Eigen::Vector3d::UnitX()), c.axis_deg, 0.5)
        << c.extra;
    if (*c.line) {
      ASSERT_TRUE(r.out.starts_with(c.line)) << r.out;
      // The number right after the message prefix is the printed turn, and it must be within 0.5
      // degrees of the applied turn.
      const double printed = std::stod(r.out.substr(std::string(c.line).size()));
      EXPECT_NEAR(printed, c.turn, 0.5) << r.out;
    } else {
      // Without an alignment, the first line is the plane-inliers report.
      EXPECT_TRUE(r.out.starts_with("plane inliers")) << r.out;
    }
  }
}

TEST(BadgesetRun, OutlineRefinementRestoresATiltedPlate) {
  lv::testing::TempDir dir("badgeset");
  SceneSpec spec = with_case({}, R"({"silhouette_plane": true})");
  // A thin plate with half extents 1.5 x 0.6 x 0.001.
  spec.half = Eigen::Vector3d(1.5, 0.6, 0.001);
  // Tilts the synthetic depth by 8 degrees, so a fit to depth alone comes out tilted.
  spec.depth_tilt_deg = 8.0;
  spec.elevation_swing = 4.0;  // views from above and below pin the plate's tilt both ways
  const Scene s = bs::testing::make_scene(dir / "on", spec);
  const Result r = run(s);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("plane refined from the object's outline: {'outline_err_before_pct': "))
      << r.out;
  const auto C = corners3d(r.tracks);
  // The plane normal is the cross product of the width and height edges.
  const Eigen::Vector3d n = (C.row(1) - C.row(0)).cross(C.row(3) - C.row(0)).transpose();
  // With refinement, the normal comes back within 1 degree of world Z.
  EXPECT_LT(angle_deg(n, Eigen::Vector3d::UnitZ()), 1.0) << r.out;
  // Without the refinement the plane keeps the depth's tilt.
  spec.case_extra = lv::pyjson::Value::object();
  const Scene off = bs::testing::make_scene(dir / "off", spec);
  const Result r0 = run(off);
  ASSERT_EQ(r0.code, 0) << r0.err;
  const auto C0 = corners3d(r0.tracks);
  const Eigen::Vector3d n0 = (C0.row(1) - C0.row(0)).cross(C0.row(3) - C0.row(0)).transpose();
  // Without refinement, the normal keeps the depth's 8-degree tilt to within 0.5 degrees.
  EXPECT_NEAR(angle_deg(n0, Eigen::Vector3d::UnitZ()), 8.0, 0.5);
}

TEST(BadgesetRun, LogoPartlyOffTheObjectShrinksUntilCovered) {
  lv::testing::TempDir dir("badgeset");
  SceneSpec spec;
  // Moves the logo centre toward one end of the object, so the requested quad overhangs the
  // object.
  spec.logo_centre = Eigen::Vector2d(1.75, 0.0);
  const Scene s = bs::testing::make_scene(dir.path(), spec);
  const Result r = run(s);
  ASSERT_EQ(r.code, 0) << r.err;
  // A printed fraction starting "0." means the logo was shrunk below its requested size.
  ASSERT_TRUE(r.out.starts_with("logo shrunk to 0.")) << r.out;
  EXPECT_NE(r.out.find(" of the requested size to stay on the object\n"), std::string::npos);
  // Rebuilds a context from the seed camera, the source-to-working scale and the seed mask, to
  // measure how much of the final quad lands on the object.
  bs::Context ctx;
  ctx.K = s.K[spec.seed];
  ctx.E = s.E[spec.seed];
  ctx.scale = {s.sx, s.sy};
  const cv::Mat m =
      cv::imread((s.masks / lv::names::frame(s.frame_numbers[spec.seed], "png")).string(), 0);
  ctx.seed_mask = m > 0;
  // m > 0 yields 255 for each set pixel; dividing by 255 makes the mask 0/1 to match the polygon
  // fill value of 1.
  ctx.seed_mask /= 255;
  // At least 95% of the projected quad must lie on the object mask.
  EXPECT_GE(ctx.mask_coverage(corners3d(r.tracks)), 0.95);
}

TEST(BadgesetRun, TooFewDepthSamplesTakeTheCameraFacingPlane) {
  lv::testing::TempDir dir("badgeset");
  SceneSpec spec;
  // A 0.06 x 0.04 logo is too small to gather enough depth samples.
  spec.logo_w = 0.06;
  spec.logo_h = 0.04;
  const Scene s = bs::testing::make_scene(dir.path(), spec);
  const Result r = run(s);
  ASSERT_EQ(r.code, 0) << r.err;
  // The fallback prints its notice and then a report with inlier fraction 0.0 and 0 support
  // pixels.
  EXPECT_EQ(r.out,
            "too few depth samples on the surface: using a camera-facing plane\n"
            "plane inliers 0.0 support px 0\n");
  // The fraction stays a JSON float even at zero.
  EXPECT_TRUE(r.tracks.at("plane_inlier_frac").is_float());
  EXPECT_EQ(r.tracks.at("plane_inlier_frac").as_double(), 0.0);
  // The plane faces the seed camera: its normal runs along the ray through
  // the logo quad's centre.
  const auto C = corners3d(r.tracks);
  const Eigen::Vector3d n = (C.row(1) - C.row(0)).cross(C.row(3) - C.row(0)).transpose();
  const lv::pyjson::Value q = lv::pyjson::load_file(s.kase.string()).at("logo_quad");
  double cx = 0, cy = 0;
  // Sums the four corners; dividing by 4 below gives their mean.
  for (size_t i = 0; i < 4; ++i) cx += q.at(i).at(0).as_double(), cy += q.at(i).at(1).as_double();
  const Eigen::Matrix3d R = s.E[spec.seed].leftCols<3>();
  const Eigen::Vector3d ray =
      R.transpose() * (s.K[spec.seed].inverse() * Eigen::Vector3d(cx / 4 * s.sx, cy / 4 * s.sy, 1));
  EXPECT_LT(angle_deg(n, ray), 1e-5);
}

namespace {

// Loads the scene's archive, replaces every array named key, and saves it back. A key that is
// absent leaves the archive unchanged.
void rewrite_archive(const Scene& s, const std::string& key, const lv::npz::Array& a) {
  lv::npz::Archive r = lv::npz::load_npz(s.recon.string());
  for (auto& [name, arr] : r)
    if (name == key) arr = a;
  lv::npz::save_npz(s.recon.string(), r, false);
}

// Loads the case JSON, sets one key and writes the file back atomically.
void rewrite_case(const Scene& s, const char* key, lv::pyjson::Value v) {
  lv::pyjson::Value k = lv::pyjson::load_file(s.kase.string());
  k.set(key, std::move(v));
  lv::fileio::write_atomic(s.kase.string(), lv::pyjson::dumps(k));
}

// Builds a JSON array of [x, y] pairs, the form the case file uses for quads.
lv::pyjson::Value quad_json(const std::array<cv::Point2d, 4>& q) {
  lv::pyjson::Value v = lv::pyjson::Value::array();
  for (const auto& p : q) v.push_back(lv::pyjson::Value::array({p.x, p.y}));
  return v;
}

}  // namespace

// Each case spoils one input of a fresh scene. The run must then exit 1 and print one stderr line
// starting "badgeset: " that contains the message. It must also add nothing to the frames folder
// and write no tracks file; out_made says whether the out folder exists afterwards.
TEST(BadgesetRun, FailuresAreOneClearLineAndExitOne) {
  lv::testing::TempDir dir("badgeset");
  const SceneSpec spec;
  struct Case {
    const char* name;
    std::function<void(Scene&)> spoil;
    const char* message;
    bool out_made;
  };
  // A source size with width 0 and height 540.
  const int64_t zero_src[2] = {0, 540};
  const Case cases[] = {
      {"unreadable archive", [](Scene& s) { fs::remove(s.recon); }, "recon.npz", false},
      {"out is frames", [](Scene& s) { s.out = s.frames / "."; }, "is the --frames folder", true},
      {"seed not in frames", [](Scene& s) { rewrite_case(s, "seed_frame", 99); },
       "seed_frame 99 is not among the archive's frames", true},
      {"source size 0",
       [&](Scene& s) { rewrite_archive(s, "src_size", lv::npz::Array::i8({2}, zero_src)); },
       "source size 0x540 is not a picture size", true},
      {"width 0",
       [](Scene& s) {
         // All four logo corners at one point give a zero-width quad on a valid surface quad.
         rewrite_case(s, "logo_fit", "plane_rect");
         rewrite_case(s, "logo_quad",
                      quad_json({cv::Point2d(400, 300), {400, 300}, {400, 300}, {400, 300}}));
         rewrite_case(s, "surface_quad",
                      quad_json({cv::Point2d(300, 250), {500, 250}, {500, 350}, {300, 350}}));
       },
       "width 0", true},
      {"corner behind the camera",
       [&](Scene& s) {
         // The top face carries the plane; a corner above the horizon never meets it.
         std::array<cv::Point2d, 4> top;
         // The top face's corners at x of plus or minus 1 and z of plus or minus 0.4, at height
         // -0.65, projected into the seed frame.
         const double xs[4] = {-1, 1, 1, -1}, zs[4] = {-0.4, -0.4, 0.4, 0.4};
         for (int i = 0; i < 4; ++i)
           top[static_cast<size_t>(i)] = s.project_src(spec.seed, {xs[i], -0.65, zs[i]});
         rewrite_case(s, "surface_quad", quad_json(top));
         // A logo quad reaching up to row 5, whose top corners see above the plane's horizon.
         rewrite_case(s, "logo_quad",
                      quad_json({cv::Point2d(400, 5), {560, 5}, {560, 200}, {400, 200}}));
       },
       "the logo quad's top-left corner does not meet the plane in front of the seed camera", true},
      {"view mask of another size",
       [](Scene& s) {
         rewrite_case(s, "silhouette_plane", true);
         // A 480 x 270 mask for the first frame, half the seed frame's 960 x 540.
         cv::imwrite((s.masks / lv::names::frame(s.frame_numbers[0], "png")).string(),
                     cv::Mat::zeros(270, 480, CV_8U));
       },
       "unlike the seed frame's 960x540", true},
      {"logo without alpha",
       [](Scene& s) {
         // A three-channel logo with no alpha channel.
         cv::imwrite(s.logo.string(), cv::Mat(20, 20, CV_8UC3, cv::Scalar(1, 2, 3)));
       },
       "must be an 8-bit picture with alpha", true},
  };
  for (const Case& c : cases) {
    Scene s = bs::testing::make_scene(dir / c.name, spec);
    c.spoil(s);
    // Counted before the run, so the check after it catches any file added to the frames folder,
    // including when out is that folder.
    const size_t frames_before =
        std::distance(fs::directory_iterator(s.frames), fs::directory_iterator());
    const Result r = run(s);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("badgeset: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Exactly one newline, so the error is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(fs::exists(s.out), c.out_made) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(s.frames), fs::directory_iterator()),
              frames_before);
    EXPECT_FALSE(fs::exists(s.out / lv::names::TRACKS_FILE)) << c.name;
  }
}

TEST(BadgesetRun, OptionsAndUnwritablePreviews) {
  lv::testing::TempDir dir("badgeset");
  const Scene s = bs::testing::make_scene(dir.path(), SceneSpec{});
  std::ostringstream out, err;
  // Leaving out --logo is a usage error: it exits 2 and creates no out folder.
  EXPECT_EQ(
      bs::run_command({"--recon", s.recon.string(), "--case", s.kase.string(), "--frames",
                       s.frames.string(), "--masks", s.masks.string(), "--out", s.out.string()},
                      out, err),
      2);
  EXPECT_NE(err.str().find("the following arguments are required: --logo"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.out));
  // A preview that cannot be written is a warning; the run goes on.
  fs::create_directories(s.out / lv::names::frame(s.frame_numbers[3]) / "x");
  const Result r = run(s);
  EXPECT_EQ(r.code, 0);
  // The warning is the only stderr line, and the tracks still cover every frame.
  EXPECT_EQ(r.err, "badgeset: warning: cannot write preview " +
                       (s.out / lv::names::frame(s.frame_numbers[3])).string() + "\n");
  EXPECT_EQ(r.tracks.at("quads").size(), s.frame_numbers.size());
}
