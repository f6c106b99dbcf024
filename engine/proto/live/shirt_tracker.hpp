// The live shirt tracker: places the print area on the chest and follows it
// from frame to frame as a 5 x 5 mesh, by the motion of the fabric and of the
// shoulders; hides the print while the person is too far, turned away or
// shows the back, and moves it back to a fresh placement when it has drifted.
//
// One `step` per analysed frame, on the owner's thread. Everything is in
// pixels of the analysis frame (WORK_WIDTH columns). The public fields and
// `state()` are the owner's; another thread reads the tracker only through
// `snapshot()`, which `step` republishes under a lock at its end.
//
// Shoulder-axes frame: a point (a, b) stands for o + S (a u + b n) of a
// ShoulderAxes, in shoulder widths. Unit print square: (u, v) with node k of
// a mesh the image of ((k mod 5) / 4, (k div 5) / 4).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "engine/proto/live/person_mask.hpp"
#include "engine/proto/live/pose_geometry.hpp"
#include "engine/proto/live/settings.hpp"
#include "support/pyjson.hpp"

namespace lv::live {

inline constexpr int MESH_NODES = (MESH_CELLS + 1) * (MESH_CELLS + 1);  // 25
// Corner nodes in Quad order: top-left, top-right, bottom-right, bottom-left.
inline constexpr std::array<int, 4> MESH_CORNERS = {0, MESH_CELLS, MESH_NODES - 1,
                                                    MESH_CELLS*(MESH_CELLS + 1)};

using PrintMesh = picture::Mesh<float, MESH_NODES>;  // pixels, row by row
using RestMesh = picture::Mesh<float, MESH_NODES>;   // shoulder-axes coordinates
using MeshD = picture::Mesh<double, MESH_NODES>;     // a candidate in double precision
using Quad = picture::QuadF;

// One row of `log`: shoulder width, motion source, its scale, top-edge length.
struct LogRow {
  double shoulder = 0;
  std::string kind;  // "fabric" or "pose"
  double step_scale = 1;
  double mesh_w = 0;
};

// One row of `facing_log`: facing, vis, ear measure, neckline measure (NaN when none).
struct FacingRow {
  double facing = 0, vis = 0, ear = 0, neck = 0;
};

struct TrackerStats {
  int64_t pose_steps = 0;
  int64_t fabric_steps = 0;
  std::vector<int64_t> pts;            // fabric points per motion step, 0 for a pose step
  std::optional<pyjson::Value> place;  // the place record, an ordered object
  std::optional<int64_t> resets;
  std::optional<int64_t> recentred;
};

// The swap under way: the fresh rest mesh and its step counter.
struct SwapState {
  RestMesh rest{};
  int k = 0;
};

// What another thread may read of the tracker, as of the end of the last step.
struct TrackerSnapshot {
  std::optional<PrintMesh> mesh;
  double vis = 1.0;
  double facing = 1.0;
  bool far = false;
  std::optional<std::string> reason;  // callers read an unset reason as "looking"
  std::optional<int64_t> place_tries;
  TrackerStats stats;
  bool smooth_state = false;  // whether pose frames have arrived
};

// The tracker's working state from step to step.
struct TrackerState {
  // Print and placement.
  std::optional<PrintMesh> mesh;
  std::optional<RestMesh> rest;
  std::optional<std::string> reason;
  std::optional<int64_t> place_tries;
  std::optional<bool> no_room;
  std::optional<double> place_scale;

  // Frame hand-over.
  cv::Mat prev_gray, prev_cloth;  // empty while none
  std::optional<ShoulderAxes> prev_axes;

  // Shoulders, motion and visibility.
  std::optional<ShoulderAxes> smooth_state;
  std::vector<double> S_hist;
  std::optional<ShoulderAxes> last_axes;
  std::optional<cv::Point2f> last_o;
  std::vector<double> motion_hist;
  std::optional<bool> far;
  std::optional<double> far_vis;
  double vis = 1.0;

  // Facing.
  double facing = 1.0;
  double turn_vis = 1.0;
  std::vector<double> turn_hist;
  std::optional<double> front_width;
  double b_front = 0.0;  // the knob's value until front ratios are learnt
  std::vector<double> front_ratios;
  std::optional<cv::Point2f> notch;
  std::optional<std::array<std::optional<double>, 2>> last_f;
  std::optional<int64_t> wait_frames;
  std::optional<bool> back;

  // Fabric tracking and size.
  std::vector<cv::Point2f> track_pts;
  std::vector<cv::Point2f> track_uv;
  std::optional<double> size_ratio0;

  // Recentring.
  std::optional<SwapState> swap;
  std::optional<int64_t> since_check, grow_seen, shrink_seen;

  TrackerStats stats;
};

// The state is a private base so the steps read it by its plain names.
class ShirtTracker : private TrackerState {
 public:
  // `aspect`: the print's height / width. The knobs default to the module's
  // settings read at program start; tests pass their own.
  explicit ShirtTracker(double aspect);
  ShirtTracker(double aspect, const Settings& knobs);
  ShirtTracker(const ShirtTracker&) = delete;
  ShirtTracker& operator=(const ShirtTracker&) = delete;

  // One analysed frame. `gray`: 8-bit one-channel; `cloth`: the clothes
  // probability (0..1) of the same size; `x` is ignored; `axes` none when the
  // frame has no shoulder pair. Returns a copy of the mesh, or none while the
  // print is not shown (the reason is then in `reason`). Errors of the image
  // library reach the caller; malformed inputs throw std::invalid_argument.
  std::optional<PrintMesh> step(const cv::Mat& gray, const cv::Mat& cloth, std::nullptr_t x,
                                const std::optional<ShoulderAxes>& axes,
                                const std::optional<EarSpan>& ear = std::nullopt,
                                const std::optional<cv::Point2d>& torso = std::nullopt);

  // The state as of the end of the last step; safe from any thread.
  std::shared_ptr<const TrackerSnapshot> snapshot() const;

  // ---- operations (public for the tests and the offline runner) ----
  RestMesh canonical_mesh(double w) const;
  static cv::Matx33d mesh_homography(const PrintMesh& mesh);
  ShoulderAxes smooth_axes(const ShoulderAxes& axes);
  bool mesh_ok(const PrintMesh& mesh) const;

  void estimate_facing(const std::optional<ShoulderAxes>& axes, const std::optional<EarSpan>& ear,
                       const std::optional<cv::Point2d>& torso = std::nullopt);
  double turn_weight() const;
  std::optional<ShoulderAxes> neckline_axes(const std::optional<ShoulderAxes>& axes) const;
  RestMesh turned_rest(const RestMesh& rest) const;

  std::optional<RestMesh> place_print(const cv::Mat& cloth, const ShoulderAxes& axes,
                                      bool canon_only = false);

  double swap_factor() const;
  bool is_settled() const;
  void maybe_recentre(const cv::Mat& gray, const cv::Mat& cloth, const ShoulderAxes& axes);
  void reanchor(const RestMesh& rest, const ShoulderAxes& axes);

  // Persistent fabric points; box = (x0, y0, x1, y1), the seeding window.
  std::optional<PrintMesh> fabric_flow(const cv::Mat& gray, const cv::Mat& cloth,
                                       const cv::Vec4i& box);

  // ---- the caller's settings and logs ----
  const double aspect;
  std::optional<Quad> init_quad;
  double user_scale = 1.0;
  double user_side = 0.0;
  double user_down = 0.0;
  std::optional<int64_t> history_limit;
  std::vector<LogRow> log;
  std::vector<FacingRow> facing_log;
  std::optional<PersonBox> person_box;  // the callers' own; the tracker never touches it
  // Node k of the unit print square, row by row.
  const std::array<cv::Point2d, MESH_NODES> unit_grid;

  // The working state, read-only for the owner; tests and benchmarks set up
  // situations through state_for_tests().
  const TrackerState& state() const { return *this; }
  TrackerState& state_for_tests() { return *this; }
  // Set by the caller between steps: the pose block's back-view test, and a
  // replayed visibility that stands in for the step's own.
  void set_back(bool b) { back = b; }
  void set_vis(double v) { vis = v; }

  const Settings& knobs() const { return knobs_; }

 private:
  struct Candidate {
    MeshD moved{};
    std::string kind;
    double step_scale = 1.0;
  };

  // The steps of step(), in their order.
  void forget_other_size(cv::Size size);
  void note_motion(const std::optional<ShoulderAxes>& axes_in);
  void update_visibility(const std::optional<ShoulderAxes>& axes_in, int frame_width);
  std::optional<ShoulderAxes> working_axes(const std::optional<ShoulderAxes>& axes_in);
  std::optional<PrintMesh> start_from_quad(const cv::Mat& gray, const cv::Mat& cloth,
                                           const ShoulderAxes& axes);
  std::optional<PrintMesh> place_or_wait(const cv::Mat& gray, const cv::Mat& cloth,
                                         const std::optional<ShoulderAxes>& axes);
  std::optional<cv::Vec4i> fabric_window(cv::Size frame) const;
  std::optional<PrintMesh> track(const cv::Mat& gray, const cv::Mat& cloth,
                                 const ShoulderAxes& axes);

  void waiting_rules(const std::optional<ShoulderAxes>& axes, bool& ready);
  std::optional<Candidate> fabric_step(const cv::Mat& gray, const cv::Mat& cloth,
                                       const cv::Vec4i& box);
  Candidate pose_and_size(std::optional<Candidate> cand, const ShoulderAxes& axes,
                          RestMesh& turned);
  std::optional<PrintMesh> accept(const Candidate& cand, const RestMesh& turned,
                                  const ShoulderAxes& axes, const cv::Mat& gray,
                                  const cv::Mat& cloth);
  void drop_track();
  void keep_frames(const cv::Mat& gray, const cv::Mat& cloth);
  void keep_gray(const cv::Mat& gray);
  // Flow pyramids of this step's gray and of prev_gray, built once and handed on.
  const std::vector<cv::Mat>& pyramid_of(const cv::Mat& gray);
  const std::vector<cv::Mat>& prev_pyramid();
  void publish();

  Settings knobs_;
  // Buffers are kept from step to step; the flags tell whether they hold the
  // pyramids of this step's gray and of prev_gray. They are trusted only
  // inside step(): a direct call (fabric_flow from the offline runner) builds
  // both pyramids from the pictures it is given.
  std::vector<cv::Mat> gray_pyr_, prev_pyr_;
  bool gray_pyr_ok_ = false, prev_pyr_ok_ = false;
  bool in_step_ = false;
  const uchar* prev_pyr_for_ = nullptr;  // the prev_gray buffer prev_pyr_ was made for
  mutable std::mutex snap_mu_;
  std::shared_ptr<const TrackerSnapshot> snap_;
};

// Length of the print's top edge (node 0 to node MESH_CELLS).
double first_row_length(const PrintMesh& m);
double first_row_length(const MeshD& m);

}  // namespace lv::live
