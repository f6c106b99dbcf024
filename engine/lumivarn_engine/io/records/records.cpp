/*
 * Reads and writes the JSON records of a run folder. Each read() parses one whole file into the
 * record's data, by one of two paths: read_document for the writable records and parse_document
 * for the records spotaudit reads. Each write() serialises the whole document before it replaces
 * the file atomically. Each accessor looks up one key of an object through member, which returns
 * the stored value without converting it.
 */
#include "engine/lumivarn_engine/io/records/records.hpp"

#include <algorithm>

#include "support/fileio.hpp"

namespace lv::records {
namespace {

// Loads through the JSON layer's own file loader; SourceRecord, QuadsRecord and RunResultRecord
// read this way.
pyjson::Value read_document(const std::filesystem::path& path) {
  return pyjson::load_file(path.string());
}

// Errors as the file and JSON layers word them, without the path.
pyjson::Value parse_document(const std::filesystem::path& path) {
  return pyjson::loads(fileio::read_file(path.string()));
}

// Serialise first: a document JSON cannot hold fails before the file is
// touched, and the atomic replace keeps the old file whole on a crash.
void write_document(const std::filesystem::path& path, const pyjson::Value& data,
                    std::optional<int> indent) {
  pyjson::DumpOptions opt;
  // Python's json writes indent=-1 like indent=0 (" " * -1 is "").
  opt.indent = indent ? std::max(*indent, 0) : -1;
  fileio::write_atomic(path.string(), pyjson::dumps(data, opt));
}

// The member is returned by value as an optional, so a caller that edits it leaves data unchanged.
// A missing key gives nullopt rather than an error, and a non-object throws before any lookup.
std::optional<pyjson::Value> member(const pyjson::Value& data, std::string_view key) {
  if (!data.is_object()) {
    throw pyjson::TypeError("record data is not a JSON object (looking up \"" + std::string(key) +
                            "\")");
  }
  const pyjson::Value* v = data.find(key);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

SourceRecord SourceRecord::read(const std::filesystem::path& path) {
  return SourceRecord{read_document(path)};
}
void SourceRecord::write(const std::filesystem::path& path, std::optional<int> indent) const {
  write_document(path, data, indent);
}
std::optional<pyjson::Value> SourceRecord::source() const {
  return member(data, "source");
}
std::optional<pyjson::Value> SourceRecord::seed_frame() const {
  return member(data, "seed_frame");
}
std::optional<pyjson::Value> SourceRecord::logo_quad() const {
  return member(data, "logo_quad");
}

QuadsRecord QuadsRecord::read(const std::filesystem::path& path) {
  return QuadsRecord{read_document(path)};
}
// Always the compact form, with no indent to choose.
void QuadsRecord::write(const std::filesystem::path& path) const {
  write_document(path, data, std::nullopt);
}

RunResultRecord RunResultRecord::read(const std::filesystem::path& path) {
  return RunResultRecord{read_document(path)};
}
void RunResultRecord::write(const std::filesystem::path& path, std::optional<int> indent) const {
  write_document(path, data, indent);
}
std::optional<pyjson::Value> RunResultRecord::status() const {
  return member(data, "status");
}
std::optional<pyjson::Value> RunResultRecord::best_attempt() const {
  return member(data, "best_attempt");
}
std::optional<pyjson::Value> RunResultRecord::video() const {
  return member(data, "video");
}

// CaseRecord, RunInfoRecord and VisibilityRecord go through parse_document, so their errors carry
// no path and the caller names the file.
CaseRecord CaseRecord::read(const std::filesystem::path& path) {
  return CaseRecord{parse_document(path)};
}
RunInfoRecord RunInfoRecord::read(const std::filesystem::path& path) {
  return RunInfoRecord{parse_document(path)};
}
VisibilityRecord VisibilityRecord::read(const std::filesystem::path& path) {
  return VisibilityRecord{parse_document(path)};
}

}  // namespace lv::records
