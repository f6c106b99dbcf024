// The clip render command with a recording encoder: command line, cloth
// visibility, 3D mode from a NumPy-written reconstruction, and the drawn look
// against a NumPy/OpenCV reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/testing/clip_run.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/testing/clip_scene.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

namespace fs = std::filesystem;
namespace cf = lv::clipforge;
using cf::testing::clean_env;
using cf::testing::Result;
using cf::testing::run;
using lv::shirtink::testing::Recording;
using lv::shirtink::testing::ScopedEnv;

namespace {

std::string read(const std::string& path) {
  return lv::fileio::read_file(path);
}

cv::Mat frame_file(const lv::fixtures::ClothClip& c, int i) {
  return cv::imread(c.frames + "/" + lv::names::frame(i), cv::IMREAD_COLOR);
}

double max_diff(const cv::Mat& a, const cv::Mat& b) {
  double m = 0;
  cv::Mat d;
  cv::absdiff(a, b, d);
  cv::minMaxLoc(d.reshape(1), nullptr, &m);
  return m;
}

}  // namespace

TEST(ClipforgeCommandLine, RefusesBadLinesAndReadsItsVariables) {
  auto env = clean_env();
  auto rec = std::make_shared<Recording>();
  const Result none = run({}, rec);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("the following arguments are required: --frames, --masks, --logo, --out"),
            std::string::npos)
      << none.err;
  const std::vector<std::string> base = {"--frames", "f", "--masks", "m",
                                         "--logo",   "l", "--out",   "o"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Result deform = run(with({"--deform", "wave"}), rec);
  EXPECT_EQ(deform.status, 2);
  EXPECT_NE(deform.err.find("argument --deform: invalid choice: 'wave'"), std::string::npos)
      << deform.err;
  for (const char* d : {"auto", "tracks", "flow", "off"})
    EXPECT_EQ(cf::parse_options(with({"--deform", d})).deform, d);

  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> extra;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, {}, "auto"},
                                         {"3", {}, "3"},
                                         {"", {}, ""},
                                         {"3", {"--workers", "2"}, "2"}}) {
    ScopedEnv e({{"LUMIVARN_RENDER_WORKERS", c.env}});
    EXPECT_EQ(cf::parse_options(with(c.extra)).workers, c.want) << c.env.value_or("(unset)");
  }
  const cf::Options o = cf::parse_options(with({"--frame-range", "10", "20", "--fps", "30"}));
  ASSERT_TRUE(o.frame_range);
  EXPECT_EQ(*o.frame_range, (std::pair<int64_t, int64_t>(10, 20)));
  EXPECT_EQ(o.fps, 30.0);
  EXPECT_EQ(cf::parse_options(base).fps, 24.0);
  EXPECT_FALSE(cf::parse_options(base).frame_range);
  EXPECT_EQ(run(with({"--frame-range", "10"}), rec).status, 2);
  EXPECT_EQ(run(with({"--fps", "fast"}), rec).status, 2);
  EXPECT_EQ(rec->made, 0);
}

TEST(ClipforgeCommandLine, RunStartFailuresEndWithOneLine) {
  lv::testing::TempDir dir("clipforge_start");
  auto env = clean_env();
  const auto s = cf::testing::make_cloth_run(dir.path(), 6, {96, 72});
  auto rec = std::make_shared<Recording>();
  for (const char* bad : {"", "four", "2.5"}) {
    ScopedEnv e({{"LUMIVARN_RENDER_THREADS", std::optional<std::string>(bad)}});
    const Result r = run(s.args, rec);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("LUMIVARN_RENDER_THREADS"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.out)) << "nothing is read or written before the threads";
  }
  std::vector<std::string> a = s.args;
  a.insert(a.end(), {"--frame-range", "2", "7"});
  Result r = run(a, rec);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--frame-range 2 7 lies outside the clip's 6 frames\n");
  // An empty range is refused the same way: nothing is encoded or written.
  for (const char* f1 : {"2", "4"}) {
    a = s.args;
    a.insert(a.end(), {"--frame-range", "4", f1});
    r = run(a, rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "--frame-range 4 " + std::string(f1) + " holds no frame\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(s.out));
  }
  // --out may not be the frames or masks folder, also through a link.
  fs::create_symlink(s.clip.masks, dir.path() / "masks_link");
  for (const auto& [folder, name] : {std::pair{s.clip.frames, "--frames"},
                                     std::pair{(dir.path() / "masks_link").string(), "--masks"}}) {
    std::vector<std::string> same = s.args;
    for (size_t i = 0; i + 1 < same.size(); ++i)
      if (same[i] == "--out") same[i + 1] = folder;
    r = run(same, rec);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "clipforge: --out " + folder + " is the " + name +
                         " folder: the render would write among its inputs\n");
  }
  a = s.args;
  a.insert(a.end(), {"--frame-range", "1", "3"});
  auto part = std::make_shared<Recording>();
  r = run(a, part);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(part->frames.size(), 2u);
  EXPECT_EQ(read(s.out + "/facing.json"), "[1.0, 1.0]");
  EXPECT_EQ(rec->made, 0);
}

// A cloth quad that is not four [x, y] numbers ends the run naming its frame,
// with or without the print-look hand-off; a non-finite number is still a number.
TEST(ClipforgeCommandLine, BadClothQuadEndsTheRun) {
  lv::testing::TempDir dir("clipforge_bad_quad");
  auto env = clean_env();
  const auto s = cf::testing::make_cloth_run(dir.path(), 4, {96, 72});
  const lv::pyjson::Value good = lv::pyjson::load_file(s.quads);
  for (const char* bad :
       {"null", "\"four\"", "[[1, 2], [3, 4], [5, 6]]", "[[1, 2], [3, 4], [5, 6], [7, \"8\"]]",
        "[[1, 2], [3, 4], [5, 6], [7]]", "[[1, 2, 0], [3, 4], [5, 6], [7, 8]]",
        "[[1, 2], [3, 4], [5, 6], [7, true]]"}) {
    lv::pyjson::Value q = good;
    q.set("2", lv::pyjson::loads(bad));
    lv::fileio::write_atomic(s.quads, lv::pyjson::dumps(q));
    for (bool look : {false, true}) {
      std::vector<std::string> a = s.args;
      if (look) a.push_back("--print-look");
      const Result r = run(a);
      EXPECT_EQ(r.status, 1) << bad;
      EXPECT_EQ(r.err, "clipforge: --quads: the quad of frame 2 is not four [x, y] points\n")
          << bad;
    }
  }
  lv::pyjson::Value q = good;
  q.set("2", lv::pyjson::loads("[[NaN, 2], [3, 4], [5, 6], [7, 8]]"));
  lv::fileio::write_atomic(s.quads, lv::pyjson::dumps(q));
  auto rec = std::make_shared<Recording>();
  const Result r = run(s.args, rec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rec->frames.size(), 4u);
}

// Cloth visibility as read: 0.3 drawn faintly, 0 and NaN not drawn, 1.5 drawn
// past full strength but still a valid colour; facing.json keeps the values.
TEST(ClipforgeRender, ClothFacingValuesDecideWhatIsDrawn) {
  lv::testing::TempDir dir("clipforge_facing");
  auto env = clean_env();
  const auto s = cf::testing::make_cloth_run(dir.path(), 4, {160, 120}, "[0.3, 0, NaN, 1.5]");
  auto rec = std::make_shared<Recording>();
  std::vector<std::string> a = s.args;
  a.push_back("--plain");
  const Result r = run(a, rec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 7), "done 4\n");
  ASSERT_EQ(rec->frames.size(), 4u);
  EXPECT_TRUE(rec->released);
  EXPECT_EQ(rec->path, (fs::path(s.out) / "result.tmp.mp4").string());  // renamed when done
  EXPECT_EQ(rec->fps, 24.0);
  EXPECT_EQ(read(s.out + "/facing.json"), "[0.3, 0, NaN, 1.5]");
  EXPECT_EQ(max_diff(rec->frames[1], frame_file(s.clip, 1)), 0);
  EXPECT_EQ(max_diff(rec->frames[2], frame_file(s.clip, 2)), 0);
  const double faint = max_diff(rec->frames[0], frame_file(s.clip, 0));
  const double strong = max_diff(rec->frames[3], frame_file(s.clip, 3));
  EXPECT_GT(faint, 10);
  EXPECT_GT(strong, faint);
  // the side file of quads holds the input's numbers unchanged
  const lv::pyjson::Value in = lv::pyjson::load_file(s.quads);
  EXPECT_EQ(lv::pyjson::load_file(s.out + "/quads.json"), in);
}

// A visibility above 1 (cloth facing values are not clipped) pushes the mix
// past 0..1: it is clipped, never wrapped round; a NaN gives 0; halves round up.
TEST(ClipforgeRender, CompositeStaysAColour) {
  cv::Mat frame(3, 4, CV_8UC3, cv::Scalar(7, 7, 7));
  cf::CropLook c;
  c.bg = cv::Mat(1, 2, CV_32FC3, cv::Scalar(0.2, 0.9, 0.5));
  c.col = cv::Mat(1, 2, CV_32FC3, cv::Scalar(1.0, 0.0, 0.5));
  c.alpha = (cv::Mat_<float>(1, 2) << 1.5f, std::nanf(""));
  cf::composite_into(frame, c, 1, 1);
  // 1.5 * col - 0.5 * bg = (1.4, -0.45, 0.5)
  EXPECT_EQ(frame.at<cv::Vec3b>(1, 1), cv::Vec3b(255, 0, 128));
  EXPECT_EQ(frame.at<cv::Vec3b>(1, 2), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(1, 3), cv::Vec3b(7, 7, 7));
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 1), cv::Vec3b(7, 7, 7));
}

// 3D mode: a reconstruction written by NumPy, the logo plane from tracks.json.
// Frame 0's camera sees the plane; from keyframe 1 on a corner lies exactly
// 1e-6 in front of the camera, which counts as behind.
TEST(ClipforgeRender, ThreeDModeProjectsThePlaneAndSkipsFramesBehind) {
  lv::testing::TempDir dir("clipforge_3d");
  auto env = clean_env({{"NO_MASK", "0"}});
  const auto s = cf::testing::make_cloth_run(dir.path(), 3, {160, 120});
  const std::string recon = (dir / "recon.npz").string(), tracks = (dir / "tracks.json").string();
  const std::string script =
      "import numpy as np, sys\n"
      "K = np.array([[200., 0, 80], [0, 200., 60], [0, 0, 1]])\n"
      "E0 = np.array([[1., 0, 0, 0.1], [0, 1, 0, -0.05], [0, 0, 1, 5.0]])\n"
      "E1 = np.array([[1., 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 1e-6]])\n"
      "np.savez(sys.argv[1], size=np.array([320, 240]), src_size=np.array([160, 120]),\n"
      "         frames=np.array([0, 1]), intrinsic=np.stack([K, K]), extrinsic=np.stack([E0, "
      "E1]))\n";
  const auto py = lv::process::run({LV_PYTHON, "-c", script, recon});
  ASSERT_EQ(py.status, 0) << py.err;
  lv::fileio::write_atomic(
      tracks,
      "{\"corners3d\": [[-0.5, -0.3, 0], [0.5, -0.3, 0], [0.5, 0.3, 0], [-0.5, 0.3, 0]], "
      "\"seed_frame\": 0}");
  auto rec = std::make_shared<Recording>();
  const Result r = run({"--recon", recon, "--tracks", tracks, "--frames", s.clip.frames, "--masks",
                        s.clip.masks, "--logo", s.logo, "--out", s.out},
                       rec);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(rec->frames.size(), 3u);
  EXPECT_EQ(rec->w, 160);
  const lv::pyjson::Value quads = lv::pyjson::load_file(s.out + "/quads.json");
  // The rescaled intrinsics (half of 320 x 240) project corner (x, y, 0).
  const double cx[4] = {-0.5, 0.5, 0.5, -0.5}, cy[4] = {-0.3, -0.3, 0.3, 0.3};
  for (int j = 0; j < 4; ++j) {
    const auto& p = quads.at("0").at(static_cast<size_t>(j));
    EXPECT_NEAR(p.at(0).as_double(), 100 * (cx[j] + 0.1) / 5.0 + 40, 1e-9);
    EXPECT_NEAR(p.at(1).as_double(), 100 * (cy[j] - 0.05) / 5.0 + 30, 1e-9);
    const auto& b = quads.at("2").at(static_cast<size_t>(j));  // divided by 1e-6
    EXPECT_NEAR(b.at(0).as_double(), (100 * cx[j] + 40 * 1e-6) / 1e-6, 1e-3);
  }
  EXPECT_GT(max_diff(rec->frames[0], frame_file(s.clip, 0)), 10);
  EXPECT_EQ(max_diff(rec->frames[1], frame_file(s.clip, 1)), 0);
  EXPECT_EQ(max_diff(rec->frames[2], frame_file(s.clip, 2)), 0);
  // the camera looks along +z at a plane whose normal is +z: signed cosine -1,
  // and the seed camera's side makes it +1
  EXPECT_EQ(read(s.out + "/facing.json"), "[1.0, 1.0, 1.0]");

  // the print look is for cloth clips only; said after the inputs were read
  const std::string look_out = (dir / "look").string();
  const Result look =
      run({"--recon", recon, "--tracks", tracks, "--frames", s.clip.frames, "--masks", s.clip.masks,
           "--logo", s.logo, "--out", look_out, "--print-look"},
          std::make_shared<Recording>());
  EXPECT_EQ(look.status, 1);
  EXPECT_EQ(look.err, "--print-look needs --quads (cloth mode)\n");
  EXPECT_TRUE(fs::is_directory(look_out));
  EXPECT_TRUE(fs::is_empty(look_out));

  lv::fileio::write_atomic(tracks, "{\"corners3d\": [[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]]}");
  const Result flat = run({"--recon", recon, "--tracks", tracks, "--frames", s.clip.frames,
                           "--masks", s.clip.masks, "--logo", s.logo, "--out", s.out},
                          std::make_shared<Recording>());
  EXPECT_EQ(flat.status, 1);
  EXPECT_NE(flat.err.find("corners3d span no plane"), std::string::npos) << flat.err;
}

// The drawn frames against the NumPy/OpenCV reference of the same drawing,
// the grain drawn from NumPy's default_rng(0) in frame order.
TEST(ClipforgeRender, LookMatchesTheNumPyReference) {
  lv::testing::TempDir dir("clipforge_look");
  auto env = clean_env({{"LUMIVARN_NO_LOGO_UPSCALE", "1"}});
  const auto s = cf::testing::make_cloth_run(dir.path(), 3, {160, 120}, "[1.0, 0.8, 1.0]", 96);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--ink", "--texture"}}) {
    auto rec = std::make_shared<Recording>();
    std::vector<std::string> a = s.args;
    a.insert(a.end(), flags.begin(), flags.end());
    const Result r = run(a, rec);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path ref = dir / "ref";
    fs::create_directories(ref);
    std::vector<std::string> py = {LV_PYTHON,     std::string(LV_TEST_DIR) + "/clip_oracle.py",
                                   s.clip.frames, s.clip.masks,
                                   s.quads,       s.facing,
                                   s.logo,        ref.string()};
    py.insert(py.end(), flags.begin(), flags.end());
    const auto o = lv::process::run(py);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(rec->frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const cv::Mat want = cv::imread((ref / (lv::names::frame(i, "png"))).string());
      cv::Mat d;
      cv::absdiff(rec->frames[static_cast<size_t>(i)], want, d);
      double worst = 0;
      cv::minMaxLoc(d.reshape(1), nullptr, &worst);
      EXPECT_LE(worst, 2) << "frame " << i << (flags.empty() ? "" : " --ink --texture");
      EXPECT_LT(cv::mean(d)[0], 0.05) << "frame " << i;
      EXPECT_GT(max_diff(rec->frames[static_cast<size_t>(i)], frame_file(s.clip, i)), 10);
    }
    if (flags.empty()) {
      fs::create_directories(fs::path(LV_BINARY_DIR) / "tests/artifacts");
      cv::imwrite((fs::path(LV_BINARY_DIR) / "tests/artifacts/clipforge_look.png").string(),
                  rec->frames[1]);
    }
  }
}

// A clip blurred more from frame to frame: the meter reads the blur at the
// object's outline, and the smoothed series set the logo's blur and smear in
// every frame, as in the NumPy/SciPy reference that measures for itself.
TEST(ClipforgeRender, MeasuredBlurReachesTheDrawing) {
  lv::testing::TempDir dir("clipforge_blurred");
  auto env = clean_env({{"LUMIVARN_NO_LOGO_UPSCALE", "1"}});
  constexpr int n = 12;
  std::string facing = "[1.0";
  for (int i = 1; i < n; ++i) facing += ", 1.0";
  // Moving 8 px a frame, so the measured motion blur caps the smear.
  const auto s = cf::testing::make_cloth_run(dir.path(), n, {240, 160}, facing + "]", 96, 8.0);
  for (int i = 0; i < n; ++i) {
    cv::Mat f = frame_file(s.clip, i);
    // A rising blur with a three-frame bump that the running median takes out.
    cv::GaussianBlur(f, f, cv::Size(0, 0), 0.9 + 0.12 * i + (i >= 4 && i <= 6 ? 1.2 : 0.0));
    ASSERT_TRUE(cv::imwrite(s.clip.frames + "/" + lv::names::frame(i), f));
  }
  for (const char* flag : {"--defocus", "--texture"}) {
    SCOPED_TRACE(flag);
    auto rec = std::make_shared<Recording>();
    std::vector<std::string> a = s.args;
    a.push_back(flag);
    const Result r = run(a, rec);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path ref = dir / "ref";
    fs::create_directories(ref);
    const auto o =
        lv::process::run({LV_PYTHON, std::string(LV_TEST_DIR) + "/clip_oracle.py", s.clip.frames,
                          s.clip.masks, s.quads, s.facing, s.logo, ref.string(), flag});
    ASSERT_EQ(o.status, 0) << o.err;
    // The reference measured a blur that grows over the clip.
    const lv::pyjson::Value series = lv::pyjson::load_file((ref / "series.json").string());
    ASSERT_TRUE(series.at("defocus").is_array()) << o.out;
    const double first = series.at("defocus").at(0).as_double(),
                 last = series.at("defocus").at(n - 1).as_double();
    EXPECT_GT(first, 0.6);
    EXPECT_GT(last, first + 0.6);
    EXPECT_NE(r.out.find("scene blur at the object: sigma median "), std::string::npos) << r.out;
    ASSERT_EQ(rec->frames.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
      const cv::Mat want = cv::imread((ref / (lv::names::frame(i, "png"))).string());
      cv::Mat d;
      cv::absdiff(rec->frames[static_cast<size_t>(i)], want, d);
      double worst = 0;
      cv::minMaxLoc(d.reshape(1), nullptr, &worst);
      EXPECT_LE(worst, 2) << "frame " << i;
      EXPECT_LT(cv::mean(d)[0], 0.05) << "frame " << i;
    }
  }
}

// A hand-made clip of three dark frames, the object filling the mask, one
// fixed quad of 60 x 33 px, and a 45 x 22 logo whose visible box is 40 x 21
// (factor 2 * 33 / 21): 5 clear columns on the right, a top row at alpha 10
// (not visible) and a bottom row at alpha 11 (visible).
TEST(ClipforgeRender, ArtworkIsEnlargedOnceAndDarkObjectsTurnTheInkOff) {
  lv::testing::TempDir dir("clipforge_artwork");
  auto env = clean_env();
  const fs::path frames = dir / "frames", masks = dir / "masks";
  fs::create_directories(frames);
  fs::create_directories(masks);
  lv::pyjson::Value quads = lv::pyjson::Value::object();
  for (int i = 0; i < 3; ++i) {
    cv::imwrite((frames / lv::names::frame(i)).string(),
                cv::Mat(48, 96, CV_8UC3, cv::Scalar(20, 25, 30)));
    cv::imwrite((masks / lv::names::frame(i, "png")).string(), cv::Mat(48, 96, CV_8U, 255));
    quads.set(std::to_string(i), lv::pyjson::loads("[[10, 5], [70, 5], [70, 38], [10, 38]]"));
  }
  const std::string quads_path = (dir / "quads.json").string();
  lv::fileio::write_atomic(quads_path, lv::pyjson::dumps(quads));
  cv::Mat logo(22, 45, CV_8UC4, cv::Scalar(200, 180, 160, 255));
  logo.row(0).setTo(cv::Scalar(90, 90, 90, 10));
  logo.row(21).setTo(cv::Scalar(90, 90, 90, 11));
  logo(cv::Rect(40, 0, 5, 22)).setTo(cv::Scalar(0, 0, 0, 0));
  const std::string logo_path = (dir / "logo.png").string();
  cv::imwrite(logo_path, logo);
  const std::string facing = (dir / "facing.json").string();
  const std::vector<std::string> args = {
      "--quads", quads_path,     "--facing", facing,    "--frames", frames.string(),
      "--masks", masks.string(), "--logo",   logo_path, "--out",    (dir / "out").string()};
  const std::string enlarged =
      "logo artwork 40 px wide, drawn up to 60 px: enlarged x3.14 with crisp edges\n";
  const std::string ink_off =
      "ink rules off: a dark material (the object's bright parts stay under L 0.4)\n";

  lv::fileio::write_atomic(facing, "[1, 1, 1]");
  Result r = run(args, std::make_shared<Recording>());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, enlarged + "done 3\n");

  std::vector<std::string> a = args;
  a.push_back("--ink");
  r = run(a, std::make_shared<Recording>());
  EXPECT_EQ(r.out, enlarged + ink_off + "done 3\n");
  // hidden in every frame: no frame to judge the material by, the ink rules stay
  lv::fileio::write_atomic(facing, "[0, 0, 0]");
  r = run(a, std::make_shared<Recording>());
  EXPECT_EQ(r.out, enlarged + "done 3\n");
  {
    ScopedEnv e({{"LUMIVARN_NO_LOGO_UPSCALE", std::optional<std::string>("0")}});
    r = run(args, std::make_shared<Recording>());
    EXPECT_EQ(r.out, "done 3\n");
  }
}

// The clip's blur series from a scripted meter over 100 tiny frames: which
// frames are measured, how gaps are filled and when a series is dropped.
TEST(ClipforgeRender, BlurSeriesAreFilledSmoothedOrDropped) {
  lv::testing::TempDir dir("clipforge_blur");
  const fs::path frames = dir / "frames", masks = dir / "masks";
  fs::create_directories(frames);
  fs::create_directories(masks);
  const int n = 100;
  for (int i = 0; i < n; ++i) {
    cv::imwrite((frames / lv::names::frame(i)).string(),
                cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 90, 90)));
    cv::imwrite((masks / lv::names::frame(i, "png")).string(), cv::Mat(8, 8, CV_8U, 200));
  }
  const double nan = std::nan("");
  struct Case {
    std::string name;
    bool defocus, texture, geometry_only;
    std::map<int, double> sigma, motion;  // what the meter gives per frame, else NaN
    int calls;
    std::string out;
    std::optional<double> sigma_all, motion_all;  // the filled series, when kept
    bool motion_raw;                              // the motion series kept as measured
  };
  const std::vector<Case> cases = {
      {"one sigma",
       true,
       false,
       false,
       {{40, 1.2}},
       {},
       99,
       "scene blur at the object: sigma median 1.20px (p10 1.20, p90 1.20)\n",
       1.2,
       std::nullopt,
       false},
      {"two motions",
       false,
       true,
       false,
       {{3, 0.9}},
       {{10, 2.0}, {50, 2.0}},
       99,
       "scene blur at the object: sigma median 0.90px (p10 0.90, p90 0.90)\n",
       0.9,
       std::nullopt,
       false},
      {"three motions",
       true,
       false,
       false,
       {{3, 0.9}},
       {{10, 2.0}, {50, 2.0}, {90, 2.0}},
       99,
       "motion blur measured at the object: median 2.0px\n"
       "scene blur at the object: sigma median 0.90px (p10 0.90, p90 0.90)\n",
       0.9,
       2.0,
       false},
      {"no sigma",
       true,
       false,
       false,
       {},
       {{10, 2.0}, {50, 2.0}, {90, 2.0}},
       99,
       "",
       std::nullopt,
       std::nullopt,
       true},
      {"geometry only",
       true,
       false,
       true,
       {{40, 1.2}},
       {},
       0,
       "",
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    cf::Options o;
    o.frames = frames.string();
    o.masks = masks.string();
    o.defocus = c.defocus;
    o.texture = c.texture;
    o.geometry_only = c.geometry_only;
    std::ostringstream out;
    cf::ClipRun r(o, n, out, {});
    r.W = 400;  // keeps the centres inside their band
    r.H = 400;
    for (int i = 0; i < n; ++i)  // 40 px wide, moving 0.5 px a frame
      r.clip_quads.push_back(
          {cv::Point2d(i * 0.5, 0), {i * 0.5 + 40, 0}, {i * 0.5 + 40, 4}, {i * 0.5, 4}});
    r.clip_quads[7][2].x = nan;  // never measured
    cf::quad_centres(r);
    int calls = 0;
    r.meter = [&](const cv::Mat& grey, const cv::Mat& mask, cv::Point2d centre, double radius,
                  std::optional<cv::Point2d> motion) {
      const int i = static_cast<int>(std::lround((centre.x - 20) / 0.5));
      EXPECT_NE(i, 7);
      EXPECT_EQ(grey.type(), CV_32F);
      EXPECT_NEAR(grey.at<float>(0, 0), 90 / 255.0, 1e-6);
      EXPECT_EQ(mask.at<uint8_t>(0, 0), 255);
      EXPECT_NEAR(radius, 120.0, 1e-9);
      // centre to centre over two frames (one at the ends); frame 7's NaN
      // corner makes its centre x 0
      const double want = i == 6 ? -22.5 : i == 8 ? 24.5 : i == 0 || i == n - 1 ? 0.5 : 1.0;
      EXPECT_NEAR(motion->x, want, 1e-9) << i;
      ++calls;
      cf::EdgeBlur b;
      b.defocus = c.sigma.count(i) ? c.sigma.at(i) : nan;
      b.motion_length = c.motion.count(i) ? c.motion.at(i) : nan;
      return b;
    };
    cf::measure_clip(r);
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    ASSERT_EQ(r.defocus_sigma.has_value(), c.sigma_all.has_value()) << c.name;
    if (c.sigma_all) {
      for (double v : *r.defocus_sigma) ASSERT_NEAR(v, *c.sigma_all, 1e-12) << c.name;
    }
    ASSERT_EQ(r.motion_blur_px.has_value(), c.motion_all || c.motion_raw) << c.name;
    if (c.motion_all) {
      for (double v : *r.motion_blur_px) ASSERT_NEAR(v, *c.motion_all, 1e-12) << c.name;
    }
    if (c.motion_raw) {
      EXPECT_EQ((*r.motion_blur_px)[10], 2.0);
      EXPECT_TRUE(std::isnan((*r.motion_blur_px)[11]));
    }
    EXPECT_EQ(r.first_frame, 0);
    EXPECT_EQ(r.last_frame, n);
  }
}

// The clip's blur series handed over with --measures: NaN (no reading) is
// taken as the parent writes it, a value the meter cannot give ends the run
// with one line before anything is drawn; the same for a worker's readings.
TEST(ClipforgeRender, MeasuresArchivesHoldOnlyWhatTheMeterGives) {
  lv::testing::TempDir dir("clipforge_measures_in");
  auto env = clean_env();
  constexpr int n = 6;
  const auto s = cf::testing::make_cloth_run(dir.path(), n, {96, 72});
  const double nan = std::nan(""), inf = HUGE_VAL;
  const std::vector<double> calm(n, 1.5);
  auto with = [&](std::vector<double> v, int at, double x) {
    v[static_cast<size_t>(at)] = x;
    return v;
  };
  struct Case {
    std::string name;
    std::optional<std::vector<double>> defocus, motion;
    std::string refusal;  // empty: the render runs
  };
  const std::string sigma_bound = ": a measured blur lies within 0 .. 8.0 px\n";
  const std::vector<Case> cases = {
      {"infinite", with(calm, 3, inf), calm, "defocus_sigma holds inf at frame 3" + sigma_bound},
      {"negative", with(calm, 0, -0.5), calm, "defocus_sigma holds -0.5 at frame 0" + sigma_bound},
      {"huge", with(calm, 5, 1e6), std::nullopt,
       "defocus_sigma holds 1000000.0 at frame 5" + sigma_bound},
      {"motion", calm, with(calm, 2, 30.0),
       "motion_blur_px holds 30.0 at frame 2: a measured blur lies within 0 .. 27.68 px\n"},
      {"minus infinity", std::nullopt, with(calm, 1, -inf),
       "motion_blur_px holds -inf at frame 1: a measured blur lies within 0 .. 27.68 px\n"},
      {"raw motion with gaps", std::nullopt, with(with(calm, 1, nan), 4, nan), ""},
      {"no reading", std::vector<double>(n, nan), std::nullopt, ""},
      {"at the bounds", std::vector<double>(n, 8.0), std::vector<double>(n, 27.68), ""},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / (c.name + ".npz")).string();
    lv::npz::Archive a;
    if (c.defocus) a.emplace_back("defocus_sigma", lv::npz::Array::f8({n}, *c.defocus));
    if (c.motion) a.emplace_back("motion_blur_px", lv::npz::Array::f8({n}, *c.motion));
    lv::npz::save_npz(path, a, false);
    std::vector<std::string> args = s.args;
    args.insert(args.end(), {"--defocus", "--measures", path});
    auto rec = std::make_shared<Recording>();
    const Result r = run(args, rec);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(rec->frames.size(), size_t(n)) << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, "clipforge: " + path + ": " + c.refusal) << c.name;
      EXPECT_TRUE(rec->frames.empty()) << c.name;
    }
  }
  // A worker's readings: its range is checked, the rest never read.
  const std::string part = (dir / "part.npz").string();
  cf::save_frame_measures(part, {99.0, nan, 2.0, 2.5, nan, inf}, {nan, nan, 1.0, 1.0, nan, nan});
  std::vector<double> ds(n, nan), mb(n, nan);
  cf::load_frame_measures(part, 2, 4, ds, mb);
  EXPECT_EQ(ds[3], 2.5);
  cf::save_frame_measures(part, {nan, nan, 2.0, 9.5, nan, nan}, std::vector<double>(n, nan));
  try {
    cf::load_frame_measures(part, 2, 4, ds, mb);
    ADD_FAILURE() << "a reading of 9.5 px was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              part + ": defocus holds 9.5 at frame 3: a measured blur lies within 0 .. 8.0 px");
  }
}
