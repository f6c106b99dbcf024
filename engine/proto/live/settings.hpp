// Settings of the live module: frame and mesh constants, the fixed tuning
// values of the tracker, the knobs read once at program start and the
// optional replay track.
//
// `settings()` reads the environment once (the first call, made at program
// start); a malformed number ends the program with a message naming the
// variable. Knobs that the module reads at each use are read by their users
// through `env_switch` / lv::env.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/npz.hpp"

namespace lv::live {

// Frame and mesh constants.
inline constexpr int FULL_WIDTH = 1920;  // wider frames are shrunk to this
inline constexpr int WORK_WIDTH = 960;   // width of the analysis copy
inline constexpr int MESH_CELLS = 4;     // print mesh cells per side (5 x 5 points)
inline constexpr int SEG_EVERY = 3;      // pose period in analysed frames
// Frames the chain works on: within frame_limit, the long side at most
// FRAME_MAX_ASPECT times the short one, and the analysis copy at most
// FRAME_MAX_WORK_SIDE pixels a side.
inline constexpr int FRAME_MAX_ASPECT = 8;
inline constexpr int FRAME_MAX_WORK_SIDE = 4096;

// One line saying why a frame of `size` is refused; nothing when it is fine.
std::optional<std::string> frame_size_refusal(int width, int height);

// Fixed tuning values, in the order the module defines them. Most belong to
// the shirt tracker; their single place of definition is here. Widths and
// heights are in shoulder widths unless said otherwise.
// Grid placement: candidate width per scale, down range, smallest scale.
inline constexpr double GRID_WIDTH = 0.5;
inline constexpr double GRID_DOWN_HI = 0.4;
inline constexpr double GRID_DOWN_LO = -0.3;
inline constexpr double GRID_SCALE_LO = 0.3;  // grid scales 1.0 .. 0.3
inline constexpr std::array<double, 5> PLACE_OFFSETS = {0.0, -0.18, 0.18, -0.28, 0.28};
// Cloth share a grid candidate must cover, up to COVER_TRIES tries and after.
inline constexpr double COVER_EARLY = 0.97;
inline constexpr double COVER_LATE = 0.8;
inline constexpr int COVER_TRIES = 30;
inline constexpr int PLACE_EVERY = 3;       // a search on every 3rd counted call
inline constexpr double SHAPE_PULL = 0.06;  // pull of a moved mesh towards its rigid fit
inline constexpr int FABRIC_POINTS = 300;
inline constexpr double SIZE_GAIN = 0.1;         // gain of the size control
inline constexpr double EAR_BALANCE_MIN = 0.85;  // ear_span
inline constexpr double MAX_EAR_RATIO = 2.6;     // largest shoulder width / ear span measured
// Front ratio (shoulder width / ear span): ear balance needed to learn it, its clamp.
inline constexpr double FRONT_RATIO_BALANCE = 0.9;
inline constexpr double FRONT_RATIO_LO = 1.5;
inline constexpr double FRONT_RATIO_HI = 2.4;
inline constexpr size_t FRONT_RATIO_KEEP = 300;  // ratios kept
inline constexpr double SQUARE_FACING = 0.85;    // facing that counts as square
// Facing from which the print fades in (TURN_VIS_LO) until fully shown (TURN_VIS_HI).
inline constexpr double TURN_VIS_LO = 0.35;
inline constexpr double TURN_VIS_HI = 0.55;
inline constexpr double TURN_FLOOR = 0.88;  // recent facing needed to place and recentre
inline constexpr double NECK_SLOPE = 5.0;   // weight of the neckline's tilt in the facing
// Neckline placement: down range 0.55 .. 0.1, print width at scale 1, the notch when none
// is found, least gap above the print, cloth shares a candidate needs, tries before a
// cut-off print is allowed.
inline constexpr double NECK_DOWN_TOP = 0.55;
inline constexpr double NECK_WIDTH = 0.45;
inline constexpr std::array<double, 2> NOTCH_FALLBACK = {0.0, 0.0};
inline constexpr double TOP_GAP = 0.06;
inline constexpr double NECK_SHARE = 0.75;
inline constexpr double INSIDE_SHARE = 0.98;
inline constexpr int CUT_AFTER = 90;
// Recentring: a drift check every DRIFT_CHECK_EVERY frames; drift beyond DRIFT_MAX moves it.
inline constexpr int DRIFT_CHECK_EVERY = 30;
inline constexpr double DRIFT_MAX = 0.12;
inline constexpr double FAR_SHARE = 0.12;  // far below this share of the frame width
inline constexpr double CUT_INSIDE = 0.6;
inline constexpr std::pair<double, int> SETTLE = {0.012, 15};
inline constexpr int SWAP_FACTOR = 6;
inline constexpr double BOTTOM_MARGIN = 0.12;
inline constexpr double SIZE_RATIO_MAX = 1.25;  // width ratio that counts as grown or shrunk
inline constexpr int SHRINK_SEEN = 15;          // shrunk checks that force a recentring
// Patience: after PATIENCE_FRAMES frames a notch alone places the print once the recent
// facing reaches PATIENCE_FLOOR.
inline constexpr double PATIENCE_FLOOR = 0.6;
inline constexpr int PATIENCE_FRAMES = 60;
// Fabric points: reprojection error that drops a point, fewest points (and box pixels) to
// go on, largest forward-backward error, least cloth probability, sigma of the local
// correction as a share of the current size.
inline constexpr double DROP_ERR = 3.0;
inline constexpr int MIN_POINTS = 16;
inline constexpr double FB_MAX = 0.5;
inline constexpr double CLOTH_MIN = 0.6;
inline constexpr double SIGMA_SHARE = 0.45;
inline constexpr double LOGO_OPACITY = 0.96;  // the offline runner's compositor
inline constexpr double GAIN_TARGET = 0.4;    // adaptive gamma: median grey goes here
inline constexpr int GAMMA_CHECK_EVERY = 60;  // GammaView tries the other curve this often

// The offline runner's track archive read back at start.
struct Replay {
  lv::npz::Array mesh;    // as stored, one row per frame
  lv::npz::Array facing;  // rows for the last rows of mesh; empty 0 x 2 when absent
  int64_t off = 0;        // rows(mesh) - rows(facing)
};

struct Settings {
  // Model paths.
  std::string proto_dir;
  std::string models_dir;
  std::string seg_onnx;
  std::string pose_full_onnx;
  std::string pose_onnx;

  // Knobs read once.
  double alpha = 0.04;
  bool anchor_scale = true;
  int64_t erode = 0;
  bool pose_scale = true;
  std::string step = "affine";
  double size_dz = 0.0;
  double b_front = 1.85;
  bool turn = true;
  bool notch = true;
  int64_t s_median = 0;
  double ring = 0.5;
  bool fabric = true;
  std::string render = "engine";
  std::shared_ptr<const Replay> replay;  // null unless LIVE_REPLAY_TRACK is set and not empty
  bool trt = false;
  double gain_below = 0.25;
};

// Reads every start-time knob and the replay track from the environment.
// Throws std::invalid_argument naming the variable for a malformed number,
// lv::npz::Error for an unreadable track and std::out_of_range for a track
// without `mesh`. `proto_dir` is the folder the program runs from.
Settings read_settings(const std::string& proto_dir);

// The settings of this process, read on the first call (at program start):
// any error ends the program with a message on stderr and status 1.
const Settings& settings();
// Reads the settings now: programs call it at start, before their arguments.
void load_settings();

// Folder of the running executable (/proc/self/exe).
std::string executable_dir();

// Python's os.path.join for two parts.
std::string path_join(const std::string& a, const std::string& b);

// A switch read now: true exactly when the variable's text is "1" (the
// default text when unset).
bool env_switch(const std::string& name, const std::string& dflt);

// The offline runner's knobs, read once per run by it: LIVE_USER_DOWN (float,
// default "0"; throws std::invalid_argument naming it when malformed) and
// LIVE_PLATE (used when set and not empty).
double user_down();
std::optional<std::string> plate();

}  // namespace lv::live
