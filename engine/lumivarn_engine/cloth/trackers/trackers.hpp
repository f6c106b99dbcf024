// Point trackers: follow points given in one frame (the seed) through a clip
// of numbered frame pictures, with two back ends of one calling convention.
// Each tracks forward from the seed to the last frame and backward to frame
// 0; frames 0..seed-1 come from the backward run, seed..n-1 from the forward.
//
//   track_tapnext:    an online tracker, fed one frame at a time with its state
//   track_alltracker: a dense tracker, given a whole direction at once at a
//                     working size (long side at most alltracker_size, both
//                     sides multiples of 8), sampled at the points
//
// The networks sit behind OnlineTracker and DenseTracker. With no checkpoint
// configured ("trackers" section of the config) classical stand-ins run:
// pyramidal Lucas-Kanade with a forward-backward check (online) and chained
// DIS optical flow with forward-backward scores (dense). A configured
// checkpoint is a TorchScript file run by libtorch on the processor, through
// the module lumivarn_torchscript.so that builds with libtorch put beside their
// programs and that is opened only then. Models are built once per process
// through weightstore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/tracks.hpp"

namespace lv::trackers {

namespace fs = std::filesystem;
using picture::Points;
using picture::Tracks;

// LUMIVARN_TAPNEXT_HALF (on unless exactly "0") and LUMIVARN_TAPNEXT_COMPILE
// (on only for exactly "1"), read once.
bool TAPNEXT_HALF();
bool TAPNEXT_COMPILE();
bool tapnext_half_from(const char* value);     // null: unset
bool tapnext_compile_from(const char* value);  // null: unset

Tracks track_tapnext(const fs::path& frames, const Points& g, int seed, int n);
Tracks track_alltracker(const fs::path& frames, const Points& g, int seed, int n);
using TrackFn = Tracks (*)(const fs::path&, const Points&, int, int);
// "tapnext" and "alltracker".
extern const std::map<std::string, TrackFn> TRACKERS;

// ---- the networks' interfaces ---------------------------------------------------

struct OnlineState {
  virtual ~OnlineState() = default;
};
struct OnlineStep {
  Points points;                 // N positions in the frame
  std::vector<uint8_t> visible;  // N flags
  std::shared_ptr<OnlineState> state;
};
class OnlineTracker {
 public:
  virtual ~OnlineTracker() = default;
  // frame: BGR 8-bit as read; query: the points on a run's first frame, else
  // null; state: null on the first frame, then the previous step's.
  virtual OnlineStep track_frame(const cv::Mat& frame, const Points* query,
                                 std::shared_ptr<OnlineState> state) = 0;
};

struct DenseOutput {
  std::vector<cv::Mat> flow;  // T of H x W CV_32FC2: displacement from frame 0 to frame t
  std::vector<cv::Mat> vis;   // T of H x W CV_32FC(C), C >= 2; channel 1 is the visibility score
};
class DenseTracker {
 public:
  virtual ~DenseTracker() = default;
  // clip: T frames, RGB 8-bit, H x W each (the working size).
  virtual DenseOutput forward_sliding(const std::vector<cv::Mat>& clip, int iters) = 0;
};

// The process's models, built on first use (weightstore keys
// ("tapnext", checkpoint, input resolution, half, compile) and
// ("alltracker", checkpoint)).
std::shared_ptr<OnlineTracker> tapnext_loader();
std::shared_ptr<DenseTracker> alltracker_loader();

// A fresh online tracker for the processor, never cached: the stand-in, or
// the configured TorchScript file in float32 without compiling.
std::shared_ptr<OnlineTracker> tapnext_processor();

// Both runs of an online tracker from the seed (the query given on the seed
// frame of each, fresh state), joined; frames read as BGR, a frame that cannot
// be read is an error naming its file.
Tracks track_online(OnlineTracker& model, const fs::path& frames, const Points& g, int seed, int n);

// Threads of the processor's work: OpenCV's pool and, with libtorch, its
// intra-operation pool (process-wide, they stay set), at most the processors
// of the process's affinity.
void set_threads(int threads);

// Classical stand-ins.
class LkTracker : public OnlineTracker {
 public:
  static constexpr int WIN = 21, LEVELS = 3;
  static constexpr float FB_MAX = 1.0f;  // px of forward-backward disagreement still visible
  OnlineStep track_frame(const cv::Mat& frame, const Points* query,
                         std::shared_ptr<OnlineState> state) override;
};
class DisTracker : public DenseTracker {
 public:
  static constexpr float FB_SIGMA =
      1.0f;  // px: score exp(-e^2 / 2 sigma^2) of a step's disagreement
  DenseOutput forward_sliding(const std::vector<cv::Mat>& clip, int iters) override;
};

// ---- pieces of the dense back end --------------------------------------------------

struct WorkingSize {
  int W, H;
  double sx, sy;  // W / W0, H / H0
};
// floor(side * s) down to a multiple of 8 with s = min(1, limit / long side);
// std::invalid_argument when a side comes out below 8.
WorkingSize working_size(cv::Size frame0, int64_t limit);

// PyTorch's grid_sample for N points (align_corners true, bilinear, zero
// padding): field H x W x C float, grid (x, y) normalised to -1..1 over the
// pixel centres. Result N x C CV_32F.
cv::Mat grid_sample(const cv::Mat& field, const Points& grid);

// Backward run (seed..0) reversed without its seed row, then the forward run
// (seed..n-1); std::logic_error naming both lengths when the result is not n.
Tracks join_runs(const Tracks& forward, const Tracks& backward, int n);

// TorchScript models through the module beside the running program
// (std::runtime_error saying why when it is not there or cannot be loaded).
bool torchscript_available();
std::shared_ptr<OnlineTracker> load_torch_online(const std::string& path, bool half, bool compile);
std::shared_ptr<DenseTracker> load_torch_dense(const std::string& path);

}  // namespace lv::trackers
