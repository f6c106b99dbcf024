/*
 * Reads and writes the user's settings as JSON through pyjson. parse_settings first has pyjson
 * check the whole text. It then walks the top-level elements with Scanner to get each value's raw
 * text, and take stores that text into the field whose number is its index in kKeys. Writing goes
 * the other way: file_object lists the members in kKeys order with non-finite numbers replaced by
 * defaults, settings_text and save_settings print them to the file, and settings_to_json sorts the
 * same members by name.
 */
#include "app/src/main/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <system_error>

#include "support/fileio.hpp"

namespace lv::app {

namespace {

using pyjson::Value;

// A key's index here is both the field number take switches on and its position in the array form,
// so this order, take's cases and the Settings fields must agree: "tint" is 4 in each.
constexpr std::array<std::string_view, 16> kKeys = {
    "camera", "logo",  "size",    "side",      "tint",      "fps",    "setup_done", "clothes_on",
    "height", "plate", "wall_on", "wall_logo", "wall_size", "wall_x", "wall_y",     "wall_plate"};

bool ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A small scanner over text that pyjson has already accepted as one JSON
// document: it finds the raw text of each top-level element, which the kind
// rules need (fps 0 and -0 read alike once parsed).
struct Scanner {
  std::string_view t;
  size_t i = 0;
  void skip_ws() {
    while (i < t.size() && ws(t[i])) ++i;
  }
  // Raw text of the value at i (valid JSON is assumed).
  std::string_view value() {
    // A string is skipped along with its escapes, so a quoted "}]" never changes depth. A
    // container is followed until depth is back to zero, and a scalar at depth zero ends at white
    // space, a comma or a closing bracket. At [1, {"a": 2}] depth goes 1, 2, 1, 0, and the loop
    // stops after the last ].
    const size_t start = i;
    int depth = 0;
    do {
      const char c = t[i];
      if (c == '"') {
        for (++i; t[i] != '"'; ++i)
          if (t[i] == '\\') ++i;
        ++i;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i;
      } else if (c == '}' || c == ']') {
        --depth;
        ++i;
      } else if (depth > 0) {
        ++i;
      } else {
        while (i < t.size() && !ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
      }
    } while (depth > 0 && i < t.size());
    return t.substr(start, i - start);
  }
};

// Infinity and NaN tokens are read so that a file an older build wrote with
// them keeps its other keys.
const pyjson::ParseOptions kRead{.refuse_duplicate_keys = false, .allow_nan = true};

// Returns false when the value's kind does not suit the field, which rejects the whole text. Since
// s starts at defaults, a true return with nothing stored keeps the default.
bool take(Settings& s, size_t field, std::string_view raw) {
  const Value v = pyjson::loads(raw, kRead);
  if (v.is_number() && !std::isfinite(v.as_double())) return true;  // the key's default
  auto text = [&](std::string& out) {
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
  };
  auto number = [&](double& out) {
    if (!v.is_number()) return false;
    out = v.as_double();
    return true;
  };
  auto flag = [&](bool& out) {
    if (!v.is_bool()) return false;
    out = v.as_bool();
    return true;
  };
  switch (field) {
    case 0:
      return text(s.camera);
    case 1:
      return text(s.logo);
    case 2:
      return number(s.size);
    case 3:
      return number(s.side);
    case 4:
      return text(s.tint);
    // fps must be written as plain digits, whatever pyjson makes of 30.0, 3e1 or -0; the range
    // check then rejects 4294967296.
    case 5: {
      if (!v.is_int() || raw.empty() ||
          !std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      if (v.as_int() < 0 || v.as_int() > 4294967295LL) return false;
      s.fps = static_cast<uint32_t>(v.as_int());
      return true;
    }
    case 6:
      return flag(s.setup_done);
    case 7:
      return flag(s.clothes_on);
    case 8:
      return number(s.height);
    case 9:
      return text(s.plate);
    case 10:
      return flag(s.wall_on);
    case 11:
      return text(s.wall_logo);
    case 12:
      return number(s.wall_size);
    case 13:
      return number(s.wall_x);
    case 14:
      return number(s.wall_y);
    case 15:
      return text(s.wall_plate);
  }
  return false;
}

// Never Infinity or NaN: neither the file nor the page's state can hold them.
Value file_object(const Settings& s) {
  // finite keeps a finite value and otherwise writes the default, so an infinite size is written
  // as 1.0.
  const Settings d = settings_defaults();
  const auto finite = [](double x, double fallback) { return std::isfinite(x) ? x : fallback; };
  return Value(pyjson::Object{{"camera", s.camera},
                              {"logo", s.logo},
                              {"size", finite(s.size, d.size)},
                              {"side", finite(s.side, d.side)},
                              {"tint", s.tint},
                              {"fps", s.fps},
                              {"setup_done", s.setup_done},
                              {"clothes_on", s.clothes_on},
                              {"height", finite(s.height, d.height)},
                              {"plate", s.plate},
                              {"wall_on", s.wall_on},
                              {"wall_logo", s.wall_logo},
                              {"wall_size", finite(s.wall_size, d.wall_size)},
                              {"wall_x", finite(s.wall_x, d.wall_x)},
                              {"wall_y", finite(s.wall_y, d.wall_y)},
                              {"wall_plate", s.wall_plate}});
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  try {
    // Text that pyjson refuses throws into the catch below, so the scanner that follows only walks
    // a document pyjson has already accepted.
    const Value doc = pyjson::loads(text, kRead);
    if (!doc.is_object() && !doc.is_array()) return std::nullopt;
    Settings s;
    Scanner sc{text};
    sc.skip_ws();
    const bool object = text[sc.i] == '{';
    ++sc.i;
    std::array<bool, 16> seen{};
    size_t index = 0;
    for (;;) {
      sc.skip_ws();
      if (text[sc.i] == '}' || text[sc.i] == ']') break;
      if (object) {
        const std::string key = pyjson::loads(sc.value(), kRead).as_string();
        sc.skip_ws();
        ++sc.i;  // ':'
        sc.skip_ws();
        const std::string_view raw = sc.value();
        const auto it = std::find(kKeys.begin(), kKeys.end(), key);
        if (it != kKeys.end()) {
          const size_t field = static_cast<size_t>(it - kKeys.begin());
          if (seen[field]) return std::nullopt;
          seen[field] = true;
          if (!take(s, field, raw)) return std::nullopt;
        }
      } else {
        // Elements fill fields in kKeys order; a seventeenth element rejects the text, and missing
        // ones keep their defaults.
        if (index >= kKeys.size()) return std::nullopt;
        if (!take(s, index++, sc.value())) return std::nullopt;
      }
      sc.skip_ws();
      if (text[sc.i] == ',') ++sc.i;
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Settings load_settings(const std::string& path) {
  try {
    // A throw from read_file, as for a missing file, and a rejected text both end in the defaults.
    if (auto s = parse_settings(fileio::read_file(path))) return *s;
  } catch (const std::exception&) {
  }
  return settings_defaults();
}

std::string settings_text(const Settings& s) {
  pyjson::DumpOptions opt;
  opt.indent = 2;
  opt.ensure_ascii = false;
  return pyjson::dumps(file_object(s), opt);
}

bool save_settings(const std::string& path, const Settings& s) {
  std::error_code ec;
  const auto folder = std::filesystem::path(path).parent_path();
  // A failure here is ignored; write_atomic then throws and the result is false.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  try {
    fileio::write_atomic(path, settings_text(s));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

pyjson::Value settings_to_json(const Settings& s) {
  pyjson::Object members = file_object(s).as_object();
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return Value(std::move(members));
}

}  // namespace lv::app
