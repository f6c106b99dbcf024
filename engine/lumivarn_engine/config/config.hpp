// Engine configuration: config_value(section, key).
//
// The built-in values live in defaults.json next to this file (embedded into
// the library at build time, so no path is needed at run time); each entry is
// {"value": ..., "why": "..."} on one line, so adding a key is a one-line edit.
// A JSON file named by the environment variable LUMIVARN_CONFIG may replace
// values: {"section": {"KEY": value, ...}, ...}. It is read once, at the first
// call; a missing or malformed file is an error naming it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/pyjson.hpp"

namespace lv::config {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configured value; throws Error naming section and key when either is
// missing, and Error naming the override file when it is missing or malformed.
// Safe to call from any thread; the values never change within a process.
const pyjson::Value& config_value(std::string_view section, std::string_view key);

// Reads the configuration now (programs call it at start, before their
// arguments): throws Error naming the override file when it is bad.
void load_settings();

// The configuration as one immutable value; config_value uses the one built
// from the embedded defaults and $LUMIVARN_CONFIG.
class Config {
 public:
  // defaults_json: text in the defaults.json form. override_path: a file of
  // plain values; each key must exist in the defaults and keep its kind
  // (number, text, list, mapping, true/false).
  static Config load(std::string_view defaults_json,
                     const std::optional<std::string>& override_path = std::nullopt);
  // The embedded defaults, optionally with an override file.
  static Config builtin(const std::optional<std::string>& override_path = std::nullopt);

  const pyjson::Value& value(std::string_view section, std::string_view key) const;
  // The reason given for a built-in value ("" for none).
  const std::string& why(std::string_view section, std::string_view key) const;
  // Sections with their keys and plain values, in file order.
  const pyjson::Value& values() const { return values_; }

 private:
  pyjson::Value values_ = pyjson::Value::object();
  pyjson::Value reasons_ = pyjson::Value::object();
};

// The text of the embedded defaults.json.
std::string_view builtin_defaults();

}  // namespace lv::config
