// The TorchScript path of the trackers: tiny networks defined here, saved as
// TorchScript files, configured as checkpoints and run by the real back ends.
// Built only with libtorch (never in the sanitizer build).
#include <gtest/gtest.h>
#include <torch/script.h>

#include <cmath>
#include <fstream>

#include "engine/lumivarn_engine/cloth/trackers/testing.hpp"
#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"

namespace lv::trackers {
namespace {

namespace fs = std::filesystem;

fs::path work_dir() {
  return fs::temp_directory_path() / ("trackers_torch_" + std::to_string(::getpid()));
}

// Online: every frame after the first moves each point 1 px right and 0.5 px
// down. forward is what freezing (compiling) keeps besides track_frame.
const char* kOnline = R"(
def track_frame(self, frame: Tensor, query: Optional[Tensor], state: Optional[List[Tensor]]):
    if query is not None:
        pts = query.clone()
    else:
        assert state is not None
        pts = state[0] + torch.tensor([1.0, 0.5])
    vis = torch.ones([pts.size(0)]) > 0.5
    return pts, vis, [pts]

def forward(self, frame: Tensor, query: Optional[Tensor], state: Optional[List[Tensor]]):
    return self.track_frame(frame, query, state)
)";

// Dense: frame t is displaced by (2t, t) working pixels; visibility 0.1 on the
// left half of the picture and the next float above it on the right half.
const char* kDense = R"(
def forward_sliding(self, clip: Tensor, iters: int, sw: Optional[int] = None, is_training: bool = False):
    T = clip.size(1)
    H = clip.size(3)
    W = clip.size(4)
    flow = torch.zeros([1, T, 2, H, W])
    for t in range(T):
        flow[0, t, 0] = 2.0 * t
        flow[0, t, 1] = 1.0 * t
    vis = torch.full([1, T, 3, H, W], 0.1)
    vis[:, :, 1, :, W // 2:] = 0.10000001
    return flow, vis, None, None
)";

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path d = work_dir();
    fs::remove_all(d);
    fs::create_directories(d);
    torch::jit::Module online("Online"), dense("Dense");
    online.define(kOnline);
    dense.define(kDense);
    online.save((d / "online.pt").string());
    dense.save((d / "dense.pt").string());
    const std::string cfg = R"({"trackers": {"tapnext_checkpoint": ")" +
                            (d / "online.pt").string() + R"(", "alltracker_checkpoint": ")" +
                            (d / "dense.pt").string() + R"(", "alltracker_size": 128}})";
    fileio::write_atomic((d / "config.json").string(), cfg);
    ::setenv("LUMIVARN_CONFIG", (d / "config.json").c_str(), 1);
    const auto clip = testing::make_plane_clip(5, cv::Size(256, 192), 0, 0);
    testing::write_frames(clip, d / "frames");
  }
  void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setup);

TEST(TorchScript, OnlineNetworkCarriesItsStateBothWays) {
  const Points g = {{10, 20}, {200.5f, 100.25f}};
  const int seed = 2, n = 5;
  const Tracks r = track_tapnext(work_dir() / "frames", g, seed, n);
  ASSERT_EQ(r.n, n);
  for (int t = 0; t < n; ++t)
    for (int i = 0; i < 2; ++i) {
      const float k = static_cast<float>(std::abs(t - seed));  // steps from the seed
      EXPECT_EQ(r.at(t, i), g[i] + cv::Point2f(k, 0.5f * k)) << t;
      EXPECT_TRUE(r.visible(t, i));
    }
}

TEST(TorchScript, DenseNetworkSampledAtThePointsWithTheThreshold) {
  // 256 x 192 frames at a limit of 128: working size 128 x 96, sx = sy = 0.5.
  const Points g = {{40, 50}, {200, 50}, {127.f, 10.f}, {129.f, 10.f}};
  const int seed = 1, n = 5;
  const Tracks r = track_alltracker(work_dir() / "frames", g, seed, n);
  ASSERT_EQ(r.n, n);
  for (int t = 0; t < n; ++t) {
    const int k = t < seed ? seed - t : t - seed;  // position in its run
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(r.at(t, i).x, g[i].x + 2.f * k / 0.5f, 1e-4) << t << "," << i;
      EXPECT_NEAR(r.at(t, i).y, g[i].y + 1.f * k / 0.5f, 1e-4) << t << "," << i;
    }
  }
  // Left half scores exactly 0.1: not visible; right half just above: visible.
  for (int t = 0; t < n; ++t) {
    EXPECT_FALSE(r.visible(t, 0)) << t;
    EXPECT_TRUE(r.visible(t, 1)) << t;
  }
}

TEST(TorchScript, SamplerAgreesWithTorchGridSample) {
  torch::Tensor field = torch::rand({1, 3, 9, 13}) * 4 - 2;
  torch::Tensor grid = torch::rand({1, 1, 40, 2}) * 2.4 - 1.2;
  // Modes 0, 0: bilinear, zero padding.
  const torch::Tensor want = at::grid_sampler(field, grid, 0, 0, true);
  const torch::Tensor hwc = field[0].permute({1, 2, 0}).contiguous();
  const cv::Mat f(9, 13, CV_32FC3, hwc.data_ptr<float>());
  Points pts;
  for (int k = 0; k < 40; ++k)
    pts.emplace_back(grid[0][0][k][0].item<float>(), grid[0][0][k][1].item<float>());
  const cv::Mat got = grid_sample(f, pts);
  for (int k = 0; k < 40; ++k)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got.at<float>(k, c), want[0][c][0][k].item<float>(), 1e-5);
}

TEST(TorchScript, PickledCheckpointsAndBrokenFilesAreRefused) {
  const fs::path d = work_dir();
  std::ofstream(d / "pickle.pt", std::ios::binary) << "\x80\x02}q\x00.";
  fileio::write_atomic((d / "notzip.pt").string(), std::string_view("PK\x03\x04garbage"));
  for (const char* name : {"pickle.pt", "notzip.pt", "missing.pt"}) {
    EXPECT_ANY_THROW(load_torch_dense((d / name).string())) << name;
    EXPECT_ANY_THROW(load_torch_online((d / name).string(), true, false)) << name;
  }
  // A TorchScript file without the method the back end calls.
  torch::jit::Module bare("Bare");
  bare.define("def forward(self, x: Tensor):\n    return x\n");
  bare.save((d / "bare.pt").string());
  auto model = load_torch_dense((d / "bare.pt").string());
  EXPECT_ANY_THROW(model->forward_sliding({cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3))}, 4));
}

TEST(TorchScript, CompiledOnlineNetworkAnswersTheSame) {
  auto plain = load_torch_online((work_dir() / "online.pt").string(), true, false);
  auto compiled = load_torch_online((work_dir() / "online.pt").string(), true, true);
  const cv::Mat frame(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
  const Points q = {{1, 2}};
  auto a = plain->track_frame(frame, &q, nullptr), b = compiled->track_frame(frame, &q, nullptr);
  a = plain->track_frame(frame, nullptr, a.state);
  b = compiled->track_frame(frame, nullptr, b.state);
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.points[0], cv::Point2f(2, 2.5f));
}

// Run by the test below in a copy of this program that has no module beside it.
TEST(TorchScript, WithoutTheModuleBesideTheProgramNoneRuns) {
  if (!std::getenv("LV_TORCH_MODULE_ABSENT")) GTEST_SKIP() << "runs in a copy of the program";
  EXPECT_FALSE(torchscript_available());
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  try {
    load_torch_online((work_dir() / "online.pt").string(), false, false);
    ADD_FAILURE() << "a model loaded without the module";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("runs no TorchScript (no " +
                                         (exe_dir / "lumivarn_torchscript.so").string() + ")"),
              std::string::npos)
        << e.what();
  }
}

TEST(TorchScript, ModuleIsLookedForOnlyBesideTheProgram) {
  if (std::getenv("LV_TORCH_MODULE_ABSENT")) GTEST_SKIP();
  // A copy of this program elsewhere, started from this folder (which holds
  // the module) with the module's folder on the library path: neither counts.
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(here / "lumivarn_torchscript.so"));
  const fs::path dir = work_dir() / "copy";
  fs::create_directories(dir);
  fs::copy_file("/proc/self/exe", dir / "torch_test", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "torch_test", fs::perms::owner_exec, fs::perm_options::add);
  process::Options opt;
  opt.argv = {(dir / "torch_test").string(),
              "--gtest_filter=TorchScript.WithoutTheModuleBesideTheProgramNoneRuns"};
  opt.cwd = here.string();
  opt.env = {{"LV_TORCH_MODULE_ABSENT", "1"},
             {"LD_LIBRARY_PATH", here.string()},
             {"TMPDIR", fs::temp_directory_path().string()}};
  const auto r = process::run(opt);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lv::trackers
