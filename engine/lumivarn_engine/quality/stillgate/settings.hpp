// The motion judge's settings and constants, read once per process.
//
// Time stamps come from io/timing in frame units (frame i at time i), so
// DRIFT_WIN means the same whether it is compared with differences of time
// stamps (range_and_drift) or with differences of frame indices
// (hold_unsupported): both count frames.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/pyjson.hpp"

namespace lv::stillgate {

// A setting that cannot serve; the message names the key.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  double DRIFT_WIN = 15.0;
  // Verdict key -> upper limit, in configuration order; holds "jerk". Numbers
  // keep int vs float (an integer jerk limit prints as an integer).
  pyjson::Value LIMITS = pyjson::Value::object();
  pyjson::Value LOCAL_K = 1.5;
  pyjson::Value CAM_K = 1.5;
  pyjson::Value JERK_MAX_LIMIT = 6.0;
};

// The five values checked: numbers, and LIMITS a mapping of numbers holding
// "jerk" and no limit for the list "jerk_frames" (no list can be compared
// with a number). Throws SettingsError naming the key.
Settings settings_from(const pyjson::Value& drift_win, const pyjson::Value& limits,
                       const pyjson::Value& local_k, const pyjson::Value& cam_k,
                       const pyjson::Value& jerk_max_limit);

// config_value("stillgate", KEY) for the five keys, read at the first call and
// kept for the process. Programs call it at start so that a bad value stops
// them before any work. Throws config::Error or SettingsError.
const Settings& settings();

// A step of the Quad's centre longer than JUMP_FRAC x its top edge is a jump;
// a mask area below AREA_DROP_FRAC x the median is a drop-out.
inline constexpr double JUMP_FRAC = 0.5;
inline constexpr double AREA_DROP_FRAC = 0.5;
// Checks whose failure only advises, except in a wrap run.
inline constexpr std::array<std::string_view, 1> ADVISORY_KEYS = {"hold_unsupported"};

}  // namespace lv::stillgate
