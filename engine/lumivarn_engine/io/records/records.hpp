// Typed records over the small JSON files of a run folder.
//
// A file record holds one whole parsed document in `data` and adds read-only
// accessors for the keys it knows; members it does not know are written back
// unchanged and in their order. The pipeline steps choose the paths.
//
// write() replaces the file atomically (temp file + rename): a crash mid-write
// leaves the old file whole, and a document that cannot be written as JSON
// fails before the file is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/pyjson.hpp"

namespace lv::records {

// Accessors return the value stored under their own key, exactly as stored
// (nothing is converted), or nullopt when the key is missing; on a record
// whose data is not a JSON object they throw pyjson::TypeError.

struct SourceRecord {
  pyjson::Value data;

  // Reads and parses the whole file (UTF-8, exactly one JSON document; any
  // JSON value becomes data). Errors of the file or JSON layer reach the caller.
  static SourceRecord read(const std::filesystem::path& path);
  // Indented with `indent` spaces per level (a negative indent acts as 0);
  // nullopt writes the compact form. No newline after the last bracket.
  void write(const std::filesystem::path& path, std::optional<int> indent = 1) const;

  std::optional<pyjson::Value> source() const;      // text
  std::optional<pyjson::Value> seed_frame() const;  // integer
  std::optional<pyjson::Value> logo_quad() const;   // list of [x, y]

  friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

struct QuadsRecord {
  pyjson::Value data;  // text key -> list of [x, y]

  static QuadsRecord read(const std::filesystem::path& path);
  // Compact, one line: ", " between items and ": " after keys.
  void write(const std::filesystem::path& path) const;

  friend bool operator==(const QuadsRecord&, const QuadsRecord&) = default;
};

struct RunResultRecord {
  pyjson::Value data;

  static RunResultRecord read(const std::filesystem::path& path);
  void write(const std::filesystem::path& path, std::optional<int> indent = 1) const;

  std::optional<pyjson::Value> status() const;        // text
  std::optional<pyjson::Value> best_attempt() const;  // integer
  std::optional<pyjson::Value> video() const;         // text

  friend bool operator==(const RunResultRecord&, const RunResultRecord&) = default;
};

// Run files spotaudit reads. read() parses the whole file as the JSON layer
// does; its errors (file or JSON) reach the caller as they are, without the
// path: the caller decides whether a bad file is skipped or named.

struct CaseRecord {
  pyjson::Value data;  // the case document; any JSON value

  static CaseRecord read(const std::filesystem::path& path);

  friend bool operator==(const CaseRecord&, const CaseRecord&) = default;
};

struct RunInfoRecord {
  pyjson::Value data;  // "mode", "seed_local", ...

  static RunInfoRecord read(const std::filesystem::path& path);

  friend bool operator==(const RunInfoRecord&, const RunInfoRecord&) = default;
};

struct VisibilityRecord {
  pyjson::Value data;  // per-frame values: a list, or text frame key -> value

  static VisibilityRecord read(const std::filesystem::path& path);

  friend bool operator==(const VisibilityRecord&, const VisibilityRecord&) = default;
};

// A named set of options; a value record with no file form. Each record owns
// its options (a new empty mapping by default).
struct NamedOptions {
  int64_t k = 0;
  std::string name;
  pyjson::Value options = pyjson::Value::object();

  friend bool operator==(const NamedOptions&, const NamedOptions&) = default;
};

}  // namespace lv::records
