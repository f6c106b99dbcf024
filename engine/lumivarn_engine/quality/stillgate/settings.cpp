/*
 * Builds the motion judge's Settings from five configuration values, checking each one before use.
 * settings_from does the checks and copying, while settings() reads the "stillgate" section into a
 * function-local static on its first call. Later calls return that same object. If the first call
 * throws, the static is left uninitialised, so the next call reads the configuration again.
 */
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"

#include "engine/lumivarn_engine/config/config.hpp"

namespace lv::stillgate {

namespace {

// Returns the value itself rather than a double, so LOCAL_K, CAM_K and JERK_MAX_LIMIT keep whether
// they were written as int or float.
const pyjson::Value& number(const pyjson::Value& v, const char* key) {
  if (!v.is_number())
    throw SettingsError(std::string("stillgate setting ") + key + ": not a number");
  return v;
}

}  // namespace

Settings settings_from(const pyjson::Value& drift_win, const pyjson::Value& limits,
                       const pyjson::Value& local_k, const pyjson::Value& cam_k,
                       const pyjson::Value& jerk_max_limit) {
  Settings s;
  s.DRIFT_WIN = number(drift_win, "DRIFT_WIN").as_double();
  if (!limits.is_object()) throw SettingsError("stillgate setting LIMITS: not a mapping");
  if (!limits.contains("jerk")) throw SettingsError("stillgate setting LIMITS: no \"jerk\" limit");
  // Every entry is checked, so one bad limit rejects the whole mapping; "jerk_frames" is refused
  // by its key before its value is looked at.
  for (const auto& [key, value] : limits.as_object()) {
    if (key == "jerk_frames")
      throw SettingsError("stillgate setting LIMITS: \"jerk_frames\" is a list and has no limit");
    if (!value.is_number())
      throw SettingsError("stillgate setting LIMITS: the limit of \"" + key + "\" is not a number");
  }
  s.LIMITS = limits;
  s.LOCAL_K = number(local_k, "LOCAL_K");
  s.CAM_K = number(cam_k, "CAM_K");
  s.JERK_MAX_LIMIT = number(jerk_max_limit, "JERK_MAX_LIMIT");
  return s;
}

const Settings& settings() {
  static const Settings s = [] {
    auto get = [](const char* key) -> const pyjson::Value& {
      return config::config_value("stillgate", key);
    };
    // Read in the order the settings are documented to be read.
    const pyjson::Value& drift = get("DRIFT_WIN");
    const pyjson::Value& limits = get("LIMITS");
    const pyjson::Value& local_k = get("LOCAL_K");
    const pyjson::Value& cam_k = get("CAM_K");
    const pyjson::Value& jml = get("JERK_MAX_LIMIT");
    // The five values are all fetched before any check runs, so a config::Error for a missing key
    // comes before any SettingsError.
    return settings_from(drift, limits, local_k, cam_k, jml);
  }();
  return s;
}

}  // namespace lv::stillgate
