// The user's choices that outlive a run, and settings.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/pyjson.hpp"

namespace lv::app {

// Fields in the file's order.
struct Settings {
  std::string camera;
  std::string logo;
  double size = 1.0;
  double side = 0.0;
  std::string tint = "original";
  uint32_t fps = 30;
  bool setup_done = false;
  bool clothes_on = true;
  double height = 0.0;
  std::string plate = "none";
  bool wall_on = false;
  std::string wall_logo;
  double wall_size = 0.16;
  double wall_x = -1.0;
  double wall_y = -1.0;
  std::string wall_plate = "none";

  bool operator==(const Settings&) const = default;
};

inline Settings settings_defaults() {
  return {};
}

// The whole text or nothing: a duplicate known key, a value of the wrong kind,
// a byte-order mark, text after the value, an fps that is not a plain unsigned
// 32-bit integer, or an array of more than sixteen elements rejects it. A
// non-finite number (Infinity, -Infinity, NaN, 1e400) leaves its key's default.
std::optional<Settings> parse_settings(std::string_view text);

// Defaults when the file is missing, unreadable or rejected.
Settings load_settings(const std::string& path);

// The file's text: json.dump(obj, f, indent=2, ensure_ascii=False).
std::string settings_text(const Settings& s);

// Creates the folder and replaces the file atomically; false on failure (the
// old file then stays whole).
bool save_settings(const std::string& path, const Settings& s);

// The state reply's object: the same members, sorted by name.
pyjson::Value settings_to_json(const Settings& s);

}  // namespace lv::app
