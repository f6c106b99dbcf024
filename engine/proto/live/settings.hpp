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

// Fixed tuning values, in the order the module defines them. Most belong to
// the shirt tracker; their single place of definition is here.
inline constexpr double PLACE_1 = 0.5;
inline constexpr double PLACE_2 = 0.4;
inline constexpr double PLACE_3 = -0.3;
inline constexpr double PLACE_4 = 0.3;
inline constexpr std::array<double, 5> PLACE_OFFSETS = {0.0, -0.18, 0.18, -0.28, 0.28};
inline constexpr double PLACE_PAIR_A = 0.97;
inline constexpr double PLACE_PAIR_B = 0.8;
inline constexpr int PLACE_COUNT_A = 30;
inline constexpr int PLACE_COUNT_B = 3;
inline constexpr double STEP_1 = 0.06;
inline constexpr int FABRIC_POINTS = 300;
inline constexpr double STEP_2 = 0.1;
inline constexpr double EAR_BALANCE_MIN = 0.85;  // ear_span
inline constexpr double FACING_1 = 2.6;
inline constexpr std::array<double, 3> FACING_2 = {0.9, 1.5, 2.4};
inline constexpr int FACING_3 = 300;
inline constexpr double TURN_1 = 0.85;
inline constexpr std::array<double, 2> FACING_4 = {0.35, 0.55};
inline constexpr double RECENTRE_1 = 0.88;
inline constexpr double FACING_5 = 5.0;
inline constexpr double PLACE_5 = 0.55;
inline constexpr double PLACE_6 = 0.45;
inline constexpr std::array<double, 2> STEP_3 = {0.0, 0.0};
inline constexpr double PLACE_7 = 0.06;
inline constexpr double PLACE_8 = 0.75;
inline constexpr double PLACE_9 = 0.98;
inline constexpr int PLACE_10 = 90;
inline constexpr std::pair<int, double> RECENTRE_2 = {30, 0.12};
inline constexpr double STEP_4 = 0.12;
inline constexpr double PLACE_11 = 0.6;
inline constexpr std::pair<double, int> SETTLE = {0.012, 15};
inline constexpr int SWAP_FACTOR = 6;
inline constexpr double PLACE_12 = 0.12;
inline constexpr double RECENTRE_3 = 1.25;
inline constexpr int RECENTRE_4 = 15;
inline constexpr std::pair<double, int> STEP_5 = {0.6, 60};
inline constexpr double FABRIC_1 = 3.0;
inline constexpr int FABRIC_2 = 16;
inline constexpr double FABRIC_3 = 0.5;
inline constexpr double FABRIC_4 = 0.6;
inline constexpr double FABRIC_5 = 0.45;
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
