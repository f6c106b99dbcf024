// The `live` command: the live per-frame chain (segmentation, pose, shirt
// tracker, print) run over a recorded clip on one thread, writing the
// printed video, an optional side-by-side video, the track file the live
// module can replay and a timing report.
//
//   live clip logo out [--max-frames N] [--sbs] [--init-quads PATH]
//
// The pieces below are the command's own steps, apart for the tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/live/runner/ffmpeg_writer.hpp"
#include "engine/proto/live/settings.hpp"
#include "engine/proto/live/shirt_tracker.hpp"
#include "support/npz.hpp"
#include "support/pyjson.hpp"

namespace lv::live::runner {

// The start quad under key "0" of an --init-quads JSON file, in frame pixels.
// Throws std::runtime_error naming the file when it can't be read, is not
// JSON, has no "0" or holds there anything but 4 x 2 finite numbers.
Quad read_init_quad(const std::string& path);

// h scaled by to / w, nearest with halves to even (at least 1).
int scaled_height(int w, int h, int to);
// Frames wider than FULL_WIDTH brought down to it by area averaging.
cv::Mat shrink_to_full(const cv::Mat& frame);
// The WORK_WIDTH analysis copy (area interpolation, also when enlarging).
cv::Mat analysis_copy(const cv::Mat& frame);
// The side-by-side picture: `frame` left, `printed` right, W x H2 with H2
// half the height rounded down to an even number.
cv::Mat side_by_side(const cv::Mat& frame, const cv::Mat& printed);

// The replay track checked once at start.
class ReplayTrack {
 public:
  // Throws std::runtime_error naming `path` unless `mesh` is N x 25 x 2 and
  // `facing` two-dimensional with at least two columns.
  ReplayTrack(const Replay& r, const std::string& path);
  // Row f as a mesh; none past the last row or when any value is not finite.
  std::optional<PrintMesh> mesh_at(int64_t f) const;
  // The visibility column of the step row that belongs to frame f; 1 outside.
  double vis_at(int64_t f) const;
  size_t rows() const { return rows_; }

 private:
  std::vector<double> mesh_, facing_;
  size_t rows_ = 0, facing_rows_ = 0, facing_cols_ = 0;
  int64_t off_ = 0;
};

// Per-stage durations in seconds: seg, pose, track, render, total.
struct StageTimes {
  static constexpr std::array<const char*, 5> kNames = {"seg", "pose", "track", "render", "total"};
  std::array<std::vector<double>, 5> v;
  void add(const std::array<double, 5>& t);  // stamps t0..t4
  // {"stage": {"p50": ms, "p95": ms}, ...} for the stages with samples.
  pyjson::Value ms() const;
};

// The track archive: `meshes` one per frame (NaN when none), `scale` the last
// frame's analysis scale, the step columns from the tracker's logs.
npz::Archive track_archive(const std::vector<PrintMesh>& meshes, double scale,
                           const std::vector<LogRow>& log, const std::vector<FacingRow>& facing);

struct TimingInputs {
  int64_t frames = 0;
  cv::Size size;
  FrameRate fps;
  pyjson::Value ms;
  const TrackerStats* stats = nullptr;
  std::string render;
  pyjson::Value contrast;
  std::string seg_provider, pose_provider;
};
pyjson::Value timing_object(const TimingInputs& in);

// The whole command; returns the exit status (2 for a bad command line).
int main_live(const std::vector<std::string>& argv);

}  // namespace lv::live::runner
