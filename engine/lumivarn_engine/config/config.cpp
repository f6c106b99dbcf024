/*
 * Builds the engine configuration from the embedded defaults text and an optional override file,
 * and serves one copy process-wide. Config::load parses each defaults entry into two parallel
 * objects, values_ and reasons_, keyed by section and then key. It then applies the override,
 * which may only replace existing keys with a value of the same kind. snapshot builds the process
 * copy on first use from $LUMIVARN_CONFIG and keeps either the Config or the exception.
 * load_settings and config_value rethrow that same exception at every call, so a bad file fails
 * every later lookup.
 */
#include "engine/lumivarn_engine/config/config.hpp"

#include <exception>

#include "support/env.hpp"

namespace lv::config {
namespace {

using pyjson::Value;

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// A replacement must keep the kind of the built-in value, so that a caller
// reading an integer never meets a text; a float setting accepts an integer.
bool same_kind(const Value& dflt, const Value& v) {
  // A null default accepts any replacement.
  if (dflt.is_null()) return true;
  // Widening only: a float default takes 2 or 2.5, but an integer default rejects 20.0, which the
  // parser gives as a float.
  if (dflt.is_float()) return v.is_number();
  // Otherwise the kinds must match exactly; a list or mapping is replaced whole, never merged.
  return dflt.kind() == v.kind();
}

// The kind of a value with its article: "an integer", "a list".
const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "a null";
    case Value::Kind::Bool:
      return "a true/false";
    case Value::Kind::Int:
      return "an integer";
    case Value::Kind::Float:
      return "a number";
    case Value::Kind::String:
      return "a text";
    case Value::Kind::Array:
      return "a list";
    case Value::Kind::Object:
      return "a mapping";
  }
  return "a value";
}

struct Snapshot {
  std::optional<Config> cfg;
  std::exception_ptr err;
};

// Read once per process; a failure is kept and reported at every call.
const Snapshot& snapshot() {
  // A function-local static is initialised once even under concurrent first calls, so every thread
  // sees the same Snapshot.
  static const Snapshot s = [] {
    Snapshot s;
    try {
      std::optional<std::string> path = env::get("LUMIVARN_CONFIG");
      // An empty LUMIVARN_CONFIG counts as unset and gives the plain built-in defaults.
      if (path && path->empty()) path.reset();
      s.cfg = Config::builtin(path);
    } catch (...) {
      s.err = std::current_exception();
    }
    return s;
  }();
  return s;
}

}  // namespace

Config Config::load(std::string_view defaults_json,
                    const std::optional<std::string>& override_path) {
  Config c;
  Value doc;
  try {
    // Duplicate keys are an error rather than last-one-wins, in the defaults as in the override.
    doc = pyjson::loads(defaults_json, {.refuse_duplicate_keys = true});
  } catch (const std::exception& e) {
    throw Error(std::string("config: built-in defaults are not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw Error("config: built-in defaults are not a JSON object");
  for (const auto& [section, entries] : doc.as_object()) {
    if (!entries.is_object()) {
      throw Error("config: built-in section " + quoted(section) + " is not a JSON object");
    }
    Value& vals = c.values_[section];
    Value& whys = c.reasons_[section];
    vals = Value::object();
    whys = Value::object();
    for (const auto& [key, entry] : entries.as_object()) {
      const Value* v = entry.find("value");
      const Value* why = entry.find("why");
      // Each entry must be an object of exactly two members, value and why, with why a string.
      if (!entry.is_object() || !v || !why || !why->is_string() || entry.size() != 2) {
        throw Error("config: built-in " + quoted(section) + "/" + quoted(key) +
                    " must be {\"value\": ..., \"why\": \"...\"}");
      }
      vals.set(key, *v);
      whys.set(key, *why);
    }
  }
  if (!override_path) return c;

  const std::string& path = *override_path;
  Value over;
  try {
    over = pyjson::load_file(path, {.refuse_duplicate_keys = true});
  } catch (const std::exception& e) {
    throw Error("config: cannot use LUMIVARN_CONFIG file " + path + ": " + e.what());
  }
  auto bad = [&](const std::string& what) {
    return Error("config: LUMIVARN_CONFIG file " + path + ": " + what);
  };
  if (!over.is_object()) throw bad("not a JSON object of sections");
  for (const auto& [section, entries] : over.as_object()) {
    // The override may only name sections the defaults define; an empty section object is accepted
    // and changes nothing.
    Value* vals = c.values_.find(section);
    if (!vals) throw bad("unknown section " + quoted(section));
    if (!entries.is_object()) throw bad("section " + quoted(section) + " is not a JSON object");
    for (const auto& [key, v] : entries.as_object()) {
      Value* old = vals->find(key);
      if (!old) throw bad("unknown key " + quoted(key) + " in section " + quoted(section));
      if (!same_kind(*old, v)) {
        throw bad(quoted(section) + "/" + quoted(key) + " must be " + kind_name(*old) + ", not " +
                  kind_name(v));
      }
      *old = v;
    }
  }
  return c;
}

Config Config::builtin(const std::optional<std::string>& override_path) {
  return load(builtin_defaults(), override_path);
}

const Value& Config::value(std::string_view section, std::string_view key) const {
  const Value* s = values_.find(section);
  if (!s) {
    throw Error("config: no section " + quoted(section) + " (looking up key " + quoted(key) + ")");
  }
  const Value* v = s->find(key);
  if (!v) throw Error("config: no key " + quoted(key) + " in section " + quoted(section));
  return *v;
}

// Never throws: an unknown section or key gives the shared empty string, which lives for the whole
// process.
const std::string& Config::why(std::string_view section, std::string_view key) const {
  static const std::string none;
  const Value* s = reasons_.find(section);
  const Value* w = s ? s->find(key) : nullptr;
  return w ? w->as_string() : none;
}

void load_settings() {
  const Snapshot& s = snapshot();
  // The same stored exception is rethrown at every call; the file is not read again.
  if (s.err) std::rethrow_exception(s.err);
}

const Value& config_value(std::string_view section, std::string_view key) {
  const Snapshot& s = snapshot();
  if (s.err) std::rethrow_exception(s.err);
  // cfg is set whenever err is null, because snapshot assigns exactly one of them.
  return s.cfg->value(section, key);
}

}  // namespace lv::config
