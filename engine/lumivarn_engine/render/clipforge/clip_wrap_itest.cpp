// The clip render command in wrap and cylinder mode: the wrap points side file
// against the NumPy/SciPy/OpenCV oracle of the wrap stage (also drawn on a 2x
// upload), and the cylinder turn moving a cloth clip's quads sideways.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/testing/clip_run.hpp"
#include "engine/lumivarn_engine/config/config.hpp"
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

// Runs LV_PYTHON with the given arguments and shows the child's error output if it exits non-zero;
// because ASSERT_EQ sits in a void helper, a failure only returns from this helper, and the
// calling test goes on running.
void python(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{LV_PYTHON};
  cmd.insert(cmd.end(), args.begin(), args.end());
  const auto r = lv::process::run(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Every drawn frame against clip_oracle.py given the run's own quads and
// facing files and `extra` options; the print changed the frame.
void matches_reference(const cf::testing::ClothRun& s, const std::string& out,
                       const std::vector<cv::Mat>& drawn, const fs::path& ref,
                       const std::vector<std::string>& extra) {
  // The oracle writes its reference PNGs into `ref`, so the folder must exist before it runs.
  fs::create_directories(ref);
  // Argument order the oracle expects: source frames, masks, the quads and facing files this run
  // wrote into `out`, the logo, the reference folder, and then any `extra` options.
  std::vector<std::string> py = {LV_TEST_DIR "/clip_oracle.py",
                                 s.clip.frames,
                                 s.clip.masks,
                                 out + "/" + lv::names::QUADS_FILE,
                                 out + "/" + lv::names::FACING_FILE,
                                 s.logo,
                                 ref.string()};
  py.insert(py.end(), extra.begin(), extra.end());
  python(py);
  // Reference frames are read as PNG, while source frames use the name's default extension; frame
  // i of the recording is paired with frame i of each.
  for (size_t i = 0; i < drawn.size(); ++i) {
    const cv::Mat want = cv::imread((ref / lv::names::frame(int(i), "png")).string());
    const cv::Mat frame = cv::imread(s.clip.frames + "/" + lv::names::frame(int(i)));
    cv::Mat d;
    cv::absdiff(drawn[i], want, d);
    double worst = 0, printed = 0;
    // reshape(1) folds the channels into one, so minMaxLoc finds the largest difference over every
    // channel of every pixel.
    cv::minMaxLoc(d.reshape(1), nullptr, &worst);
    // At most 2 levels of difference anywhere, and a mean below 0.05 on the first channel, so only
    // rounding may separate the render from the oracle.
    EXPECT_LE(worst, 2) << "frame " << i;
    EXPECT_LT(cv::mean(d)[0], 0.05) << "frame " << i;
    // Compared with the untouched source frame, a difference above 40 somewhere shows the logo was
    // actually drawn; a frame passed through unchanged would fail here.
    cv::absdiff(drawn[i], frame, d);
    cv::minMaxLoc(d.reshape(1), nullptr, &printed);
    EXPECT_GT(printed, 40) << "frame " << i;
  }
}

}  // namespace

TEST(ClipforgeWrap, WrapPointsFileMatchesTheOracleAlsoFromAFullSizeUpload) {
  lv::testing::TempDir dir("clipforge_wrap");
  auto env = clean_env();
  // Six frames at 160x120 analysis size; the recon below declares 320x240 with src_size 160x120.
  const int n = 6;
  const auto s = cf::testing::make_cloth_run(dir.path(), n, {160, 120});
  const std::string recon = (dir / "recon.npz").string(), tracks = (dir / "tracks.json").string();
  const std::string wrap = (dir / "wrap.npz").string(), off = (dir / "off.npz").string();
  const std::string corr = (dir / "corr.npz").string();
  // Two keyframes looking at a curved decal; a landmark map and a chain offset per frame.
  const std::string script =
      "import numpy as np, sys\n"
      "d = sys.argv[1]\n"
      "K = np.array([[400., 0, 160], [0, 400., 120], [0, 0, 1]])\n"
      "E0 = np.array([[1., 0, 0, 0.1], [0, 1, 0, -0.05], [0, 0, 1, 5.0]])\n"
      "E1 = np.array([[1., 0, 0, -0.2], [0, 1, 0, 0.05], [0, 0, 1, 4.5]])\n"
      "np.savez(d + '/recon.npz', size=np.array([320, 240]), src_size=np.array([160, 120]),\n"
      "         frames=np.array([0, 5]), intrinsic=np.stack([K, K]), extrinsic=np.stack([E0, "
      "E1]))\n"
      "u, v = np.meshgrid(np.linspace(-0.6, 0.6, 6), np.linspace(-0.4, 0.4, 4))\n"
      "grid = np.stack([u, v, 0.3 * u ** 2], -1)\n"
      "cut = np.zeros((20, 30), np.float32); cut[:, 14:16] = 1\n"
      "np.savez(d + '/wrap.npz', grid=grid, cut=cut)\n"
      "c = np.tile(np.array([[1.01, 0, 0.5], [0, 0.99, -0.3]]), (7, 1, 1))\n"
      "np.savez(d + '/corr.npz', corr=c)\n"
      "o = np.zeros((6, 4, 2)); o[1] = 1.5; o[3, 2] = [2.0, -1.0]\n"
      "np.savez(d + '/off.npz', off=o)\n";
  // The meshgrid gives a grid of 4 rows by 6 columns, 24 points in all, which is the Gv == 4, Gu
  // == 6 and shape (6, 24, 2) checked later; corr holds 7 copies of one 2x3 matrix, and off holds
  // one 4x2 offset table per frame.
  python({"-c", script, dir.path().string()});
  // Four 3D corners on the z = 0 plane, with frame 0 as the seed.
  lv::fileio::write_atomic(
      tracks,
      "{\"corners3d\": [[-0.5, -0.3, 0], [0.5, -0.3, 0], [0.5, 0.3, 0], [-0.5, 0.3, 0]], "
      "\"seed_frame\": 0}");
  // Every run gets the same inputs and differs only in --out, so the geometry, full-size and drawn
  // runs can be compared with one another.
  auto args = [&](const std::string& out) {
    return std::vector<std::string>{
        "--recon", recon,        "--tracks", tracks,          "--wrap", wrap,       "--wrap-corr",
        corr,      "--wrap-off", off,        "--wrap-smooth", "1.5",    "--frames", s.clip.frames,
        "--masks", s.clip.masks, "--logo",   s.logo,          "--out",  out};
  };

  const std::string geo = (dir / "geo").string();
  std::vector<std::string> a = args(geo);
  a.push_back("--geometry-only");
  // A geometry-only run first: its standard output and side files are checked against the oracle
  // before anything is drawn.
  const Result g = run(a);
  ASSERT_EQ(g.status, 0) << g.err;

  // The same stage in the oracle, the cameras interpolated from the recon there too.
  const lv::pyjson::Value cases = lv::pyjson::Value::array({lv::pyjson::Value::object(
      {{"wrap", wrap},
       {"recon", recon},
       {"n", n},
       {"frames", s.clip.frames},
       {"wmax",
        lv::pyjson::loads(lv::pyjson::dumps(lv::config::config_value("clipforge", "WOBBLE_MAX")))},
       {"wrap_smooth", 1.5},
       {"track2d_sigma", 6.0},
       {"wrap_H_sigma", 0.0},
       {"wrap_corr", corr},
       {"wrap_off", off}})});
  // WOBBLE_MAX comes from the engine's own config and goes through dumps and loads, so the oracle
  // sees the value the command uses.
  std::ofstream(dir / "cases.json") << lv::pyjson::dumps(cases);
  python({LV_TEST_DIR "/wrap_oracle.py", "run", (dir / "cases.json").string(),
          (dir / "oracle.npz").string()});
  const auto want = lv::npz::load_npz((dir / "oracle.npz").string());
  const std::vector<double> P = lv::npz::as_doubles(lv::npz::member(want, "0_P"));
  const lv::npz::Array& lines = lv::npz::member(want, "0_lines");
  // The condition i + 1 < size skips the oracle's last line and also holds an empty array without
  // wrapping; each remaining line must appear in the output as a whole line.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_NE(g.out.find(lines.str(i) + "\n"), std::string::npos) << lines.str(i) << "\n" << g.out;

  // Read back by NumPy: the points as float32 in analysis pixels, Gv and Gu as 0-d int64.
  auto check_points = [&](const std::string& out_dir) {
    const std::string f = out_dir + "/" + lv::names::WRAP_POINTS_FILE;
    const std::string py =
        "import numpy as np, sys\n"
        "z = np.load(sys.argv[1]); w = np.load(sys.argv[2])\n"
        "assert z['P2'].dtype == np.float32 and z['P2'].shape == (6, 24, 2), z['P2'].shape\n"
        "assert z['Gv'].shape == () and z['Gv'].dtype == np.int64 and int(z['Gv']) == 4\n"
        "assert int(z['Gu']) == 6\n"
        "d = np.abs(z['P2'] - w['0_P'].astype(np.float32)).max()\n"
        "assert d <= 1e-4, d\n";
    // The side file is passed as the first argument and the oracle file as the second; the points
    // may differ by at most 1e-4 after the oracle's values are cast to float32.
    python({"-c", py, f, (dir / "oracle.npz").string()});
  };
  check_points(geo);
  // quads.json holds the grid's corners.
  const auto quads = lv::pyjson::load_file(geo + "/quads.json");
  // Frame 2, grid point 23 (the last of 24), x coordinate: (2 * 24 + 23) * 2 = 142; it must equal
  // the x of corner 2 in frame 2's quad.
  EXPECT_NEAR(quads.at("2").at(2).at(0).as_double(), P[(2 * 24 + 23) * 2], 1e-9);

  // Drawn on an upload of twice the size: the side file is back in analysis pixels.
  const std::string upload = (dir / "upload.mp4").string();
  // Encodes the same frames at 320x240, twice the analysis size, as an upload would be.
  const auto enc = lv::process::run(
      {"ffmpeg", "-v", "error", "-y", "-framerate", "24", "-i", s.clip.frames + "/%05d.jpg", "-vf",
       "scale=320:240", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", upload});
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string full = (dir / "full").string();
  a = args(full);
  a.insert(a.end(), {"--full-source", upload});
  const Result f = run(a);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("full-size render: 320x240 from the analysis at 160x120 (x2.000)"),
            std::string::npos)
      << f.out;
  // The full-size run still writes wrap points in analysis pixels, so the same oracle check
  // passes, and quads.json is identical byte for byte.
  check_points(full);
  EXPECT_EQ(lv::fileio::read_file(full + "/quads.json"),
            lv::fileio::read_file(geo + "/quads.json"));

  // Drawn in analysis pixels: the logo draped over the grid, its cut left out.
  ScopedEnv plain_art({{"LUMIVARN_NO_LOGO_UPSCALE", std::optional<std::string>("1")}});
  const std::string drawn = (dir / "drawn").string();
  auto rec = std::make_shared<Recording>();
  // The Recording collects each drawn frame in memory, one per clip frame.
  const Result d = run(args(drawn), rec);
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_EQ(rec->frames.size(), size_t(n));
  // The oracle draws from this run's own wrap points file together with the wrap grid, looking at
  // the facing.
  matches_reference(s, drawn, rec->frames, dir / "ref",
                    {"--wrap", drawn + "/" + lv::names::WRAP_POINTS_FILE, wrap, "--view-facing"});
}

TEST(ClipforgeWrap, CylinderRunTurnsTheQuadsSideways) {
  lv::testing::TempDir dir("clipforge_cylinder");
  auto env = clean_env();
  // Four frames; the loop and the frame count below both depend on this value.
  const auto s = cf::testing::make_cloth_run(dir.path(), 4, {160, 120});
  std::vector<std::string> a = s.args;
  a.push_back("--cylinder");
  const Result r = run(a);
  ASSERT_EQ(r.status, 0) << r.err;
  // Both the angle line and the turn line must be printed when --cylinder is given.
  EXPECT_NE(r.out.find(" deg towards the middle of the visible side\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cylinder: logo turned "), std::string::npos) << r.out;
  // Every quad moved by one x shift for all four corners; y kept.
  const auto in = lv::pyjson::load_file(s.quads),
             out = lv::pyjson::load_file(s.out + "/quads.json");
  bool moved = false;
  // For each frame, dx is taken from corner 0; every corner must move by that same dx within 1e-9,
  // and its y must stay exactly equal. moved requires at least one frame shifted by more than
  // 1e-6.
  for (int i = 0; i < 4; ++i) {
    const auto &qi = in.at(std::to_string(i)), &qo = out.at(std::to_string(i));
    const double dx = qo.at(0).at(0).as_double() - qi.at(0).at(0).as_double();
    moved |= std::abs(dx) > 1e-6;
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(qo.at(k).at(0).as_double() - qi.at(k).at(0).as_double(), dx, 1e-9);
      EXPECT_EQ(qo.at(k).at(1).as_double(), qi.at(k).at(1).as_double());
    }
  }
  EXPECT_TRUE(moved);
  // The drawn frames: the logo bent round the cylinder measured in the masks.
  {
    ScopedEnv plain_art({{"LUMIVARN_NO_LOGO_UPSCALE", std::optional<std::string>("1")}});
    auto rec = std::make_shared<Recording>();
    ASSERT_EQ(run(a, rec).status, 0);
    ASSERT_EQ(rec->frames.size(), 4u);
    // The references go into this test's own temporary folder, next to the cylinder run's output.
    matches_reference(s, s.out, rec->frames, dir / "ref", {"--cylinder"});
  }
  // Without --cylinder, nothing is turned.
  const Result plain = run(s.args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("cylinder:"), std::string::npos);
}
