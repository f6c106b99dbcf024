/*
 * Reads the live module's knobs from the environment into one Settings. It resolves model paths
 * against the executable's folder and optionally loads a replay track from an npz archive.
 * settings() builds the value once, the first time it is called, and ends the process on any
 * error. After that, every caller shares the same read-only copy. Small helpers follow Python's
 * path rules, and frame_size_refusal checks a frame size in a fixed order.
 */
#include "engine/proto/live/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "support/env.hpp"
#include "support/frame_limit.hpp"

namespace lv::live {

namespace {

const char* kSegFile = "selfie_multiclass_256x256.onnx";
const char* kPoseFullFile =
    "rtmpose-s_simcc-body7_pt-body7_420e-256x192-acd4a1ef_20230504/20230831/rtmpose_onnx/"
    "rtmpose-s_simcc-body7_pt-body7_420e-256x192-acd4a1ef_20230504/end2end.onnx";
// Pose file used when neither LIVE_POSE_ONNX is set nor the full path exists.
const char* kPoseFile = "rtmpose-s_256x192.onnx";

// Follows os.path.dirname: "a/b/c" gives "a/b", "a//b" gives "a", "/x" keeps "/", and a name
// without a slash gives "".
std::string dirname(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return "";
  std::string head = p.substr(0, pos + 1);
  // os.path.dirname strips trailing slashes unless the head is all slashes.
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

// Row count is the first dimension; a 0-d array has none and throws.
size_t rows_of(const lv::npz::Array& a, const char* what) {
  if (a.shape.empty()) throw lv::npz::Error(std::string("replay track: ") + what + " is 0-d");
  return a.shape[0];
}

std::shared_ptr<const Replay> load_replay(const std::string& path) {
  lv::npz::Archive ar = lv::npz::load_npz(path);
  // Linear search of the archive; the first entry with the name wins.
  auto find = [&](const char* name) -> const lv::npz::Array* {
    for (const auto& [k, v] : ar)
      if (k == name) return &v;
    return nullptr;
  };
  const lv::npz::Array* mesh = find("mesh");
  if (!mesh) throw std::out_of_range("replay track " + path + ": no 'mesh' array");
  auto rec = std::make_shared<Replay>();
  rec->mesh = *mesh;
  const lv::npz::Array* facing = find("facing");
  // A missing or empty facing becomes a 0 x 2 array, so its row count is 0 and off equals the mesh
  // rows.
  if (facing && facing->size() > 0) {
    rec->facing = *facing;
  } else {
    rec->facing.dtype = lv::npz::DType::F8;
    rec->facing.shape = {0, 2};
  }
  // With 120 mesh rows and 100 facing rows, off = 20, so facing row i goes with mesh row i + 20.
  rec->off = static_cast<int64_t>(rows_of(rec->mesh, "mesh")) -
             static_cast<int64_t>(rows_of(rec->facing, "facing"));
  return rec;
}

}  // namespace

std::string path_join(const std::string& a, const std::string& b) {
  // An absolute b discards a, and no slash is doubled: ("m", "/x") gives "/x", ("m/", "x") gives
  // "m/x", and ("", "x") gives "x".
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

bool env_switch(const std::string& name, const std::string& dflt) {
  // Only the exact text "1" is true; "true" or "yes" are false.
  return lv::env::str(name, dflt) == "1";
}

double user_down() {
  return lv::env::number_or_throw("LIVE_USER_DOWN", "0");
}

std::optional<std::string> plate() {
  // An empty value counts the same as unset.
  auto p = lv::env::get("LIVE_PLATE");
  if (!p || p->empty()) return std::nullopt;
  return p;
}

void load_settings() {
  (void)settings();
}

std::string executable_dir() {
  std::error_code ec;
  // If the link cannot be read, as where /proc is absent, the current working directory is used
  // instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path().string();
  return exe.parent_path().string();
}

Settings read_settings(const std::string& proto_dir) {
  using lv::env::get;
  Settings s;
  s.proto_dir = proto_dir;
  auto models = get("LIVE_MODELS");
  // LIVE_MODELS is used as given whenever set; otherwise "a/b/proto" gives "a/b/models".
  s.models_dir = models ? *models : path_join(dirname(proto_dir), "models");
  s.seg_onnx = path_join(s.models_dir, kSegFile);
  s.pose_full_onnx = path_join(s.models_dir, kPoseFullFile);
  auto pose = get("LIVE_POSE_ONNX");
  std::error_code ec;
  // The error_code form makes a failed existence check count as absent instead of throwing.
  const bool full_exists = std::filesystem::exists(s.pose_full_onnx, ec);
  // A set LIVE_POSE_ONNX wins even over an existing full model.
  if (pose)
    s.pose_onnx = *pose;
  else
    s.pose_onnx = full_exists ? s.pose_full_onnx : path_join(s.models_dir, kPoseFile);

  auto num = [](const char* n, const char* d) { return lv::env::number_or_throw(n, d); };
  auto integer = [](const char* n, const char* d) { return lv::env::integer_or_throw(n, d); };
  // Knobs are read in this order, so the first malformed one is the variable named in the error.
  s.alpha = num("LIVE_ALPHA", "0.04");
  s.anchor_scale = env_switch("LIVE_ANCHOR_SCALE", "1");
  s.erode = integer("LIVE_ERODE", "0");
  s.pose_scale = env_switch("LIVE_POSE_SCALE", "1");
  s.step = lv::env::str("LIVE_STEP", "affine");
  s.size_dz = num("LIVE_SIZE_DZ", "0");
  s.b_front = num("LIVE_B_FRONT", "1.85");
  s.turn = env_switch("LIVE_TURN", "1");
  s.notch = env_switch("LIVE_NOTCH", "1");
  s.s_median = integer("LIVE_S_MEDIAN", "0");
  s.ring = num("LIVE_RING", "0.5");
  s.fabric = env_switch("LIVE_FABRIC", "1");
  s.render = lv::env::str("LIVE_RENDER", "engine");
  auto replay = get("LIVE_REPLAY_TRACK");
  // An empty track path is ignored; load errors pass up to the caller.
  if (replay && !replay->empty()) s.replay = load_replay(*replay);
  s.trt = env_switch("LIVE_TRT", "0");
  s.gain_below = num("LIVE_GAIN_BELOW", "0.25");
  return s;
}

const Settings& settings() {
  // Static initialisation runs once even when calls race; any exception is printed and exits with
  // status 1, so callers never see one.
  static const Settings s = [] {
    try {
      return read_settings(executable_dir());
    } catch (const std::exception& e) {
      std::cerr << "live settings: " << e.what() << std::endl;
      std::exit(1);
    }
  }();
  return s;
}

// Checks run in order, and the first failing check gives the message.
std::optional<std::string> frame_size_refusal(int width, int height) {
  const std::string what =
      "frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels refused: ";
  if (width <= 0 || height <= 0) return what + "it is empty";
  // frame_limit's own message is returned as it stands, without this prefix.
  if (auto beyond = frame_limit::refusal(width, height)) return beyond;
  const int long_side = std::max(width, height), short_side = std::min(width, height);
  // The 64-bit product cannot overflow; a long side of exactly 8 times the short side passes.
  if (int64_t{long_side} > int64_t{FRAME_MAX_ASPECT} * short_side)
    return what + "its long side is more than " + std::to_string(FRAME_MAX_ASPECT) +
           " times its short side";
  // The analysis copy is WORK_WIDTH wide, its height scaled alike.
  const double work_h = double(height) * WORK_WIDTH / width;
  // A 100 x 800 frame passes the aspect check but would be 960 x 7680 for analysis, over 4096, so
  // it is refused.
  if (work_h > FRAME_MAX_WORK_SIDE)
    return what + "its analysis copy would be " + std::to_string(WORK_WIDTH) + " x " +
           std::to_string(static_cast<long long>(std::lround(work_h))) + " pixels, more than " +
           std::to_string(FRAME_MAX_WORK_SIDE) + " a side";
  return std::nullopt;
}

}  // namespace lv::live
