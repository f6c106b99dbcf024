/*
 * Reads the placement's scale cap from the run's clean-cap JSON. Any missing, unreadable or
 * non-numeric input falls back to 1.0, and a numeric scale is clamped.
 */
#include "engine/lumivarn_engine/wrap/landmarks/clean_cap.hpp"

#include <filesystem>
#include <system_error>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

double clean_cap(const std::string& run) {
  const std::string path =
      (std::filesystem::path(run) / names::artifacts_dir / names::CLEAN_CAP_FILE).string();
  pyjson::Value doc;
  try {
    std::error_code ec;
    // The error_code overload of exists does not throw, so a failed check reads as "no file".
    if (!std::filesystem::exists(path, ec)) return 1.0;
    doc = pyjson::load_file(path);
  } catch (const std::exception&) {
    return 1.0;  // unreadable or not JSON
  }
  if (!doc.is_object()) return 1.0;
  const pyjson::Value* s = doc.find("scale");
  if (!s) return 1.0;
  double scale;
  if (s->is_bool()) {
    scale = s->as_bool() ? 1.0 : 0.0;
  } else if (s->is_number()) {
    scale = s->as_double();
  } else {
    return 1.0;  // text, null, lists: no comparison with a number
  }
  // NaN fails the > test and so becomes 0.05. +Infinity passes it and is then capped at 1.0 on the
  // next line.
  const double v = scale > 0.05 ? scale : 0.05;
  return v < 1.0 ? v : 1.0;
}

}  // namespace lv::landmarks
