/*
 * Reads the run's case JSON and derives two things from its "source_full" and "range" entries:
 * extra command-line arguments, and the mode of the full-resolution pass. A missing or unparsable
 * case file reads as an empty object. Without a full source, the pass stream-copies the raw
 * render. With one, it delivers an encode whose preview size comes from the first analysis frame.
 */
#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/fileio.hpp"
#include "support/pyfmt.hpp"

namespace lv::finepass {

namespace {

// Python's truth value of a JSON value.
bool truthy(const pyjson::Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case pyjson::Value::Kind::Null:
      return false;
    case pyjson::Value::Kind::Bool:
      return v->as_bool();
    case pyjson::Value::Kind::Int:
      return v->as_int() != 0;
    case pyjson::Value::Kind::Float:
      return v->as_double() != 0.0;
    case pyjson::Value::Kind::String:
      return !v->as_string().empty();
    default:
      // Arrays and objects are true when non-empty; a null pointer, standing for an absent key, is
      // false.
      return v->size() > 0;
  }
}

// Yields the "source_full" entry only when the case is an object and the entry is truthy, so null,
// "", 0 and false all read as no full source.
const pyjson::Value* source_full(const pyjson::Value& c) {
  const pyjson::Value* s = c.is_object() ? c.find("source_full") : nullptr;
  return truthy(s) ? s : nullptr;
}

}  // namespace

pyjson::Value read_case_local(const fs::path& run) {
  const fs::path p = run / names::CASE_FILE;
  if (!fs::exists(p)) return pyjson::Value::object();
  const std::string text = fileio::read_file(p.string());
  try {
    return pyjson::loads(text);
  } catch (const pyjson::ParseError&) {
    return pyjson::Value::object();
  }
}

std::vector<std::string> full_source_args(const fs::path& run) {
  const pyjson::Value c = read_case_local(run);
  const pyjson::Value* src = source_full(c);
  if (!src) return {};
  const std::string where = (run / names::CASE_FILE).string();
  // A truthy non-string such as true or 5 is an error here, not silently ignored.
  if (!src->is_string()) throw std::runtime_error(where + ": \"source_full\" must be a path text");
  const pyjson::Value* range = c.find("range");
  if (!range) throw std::runtime_error(where + ": \"source_full\" given without \"range\"");
  if (!range->is_array() || range->size() == 0)
    throw std::runtime_error(where + ": \"range\" must be a list starting with the first frame");
  const pyjson::Value& first = range->at(0);
  std::string text;
  // An int prints plainly, so range [120, 480] gives "120"; a float goes through pyfmt::repr.
  if (first.is_int())
    text = std::to_string(first.as_int());
  else if (first.is_float())
    text = pyfmt::repr(first.as_double());
  else
    throw std::runtime_error(where + ": the first frame in \"range\" must be a number");
  return {"--full-source", src->as_string(), "--full-first", text};
}

int full_resolution_pass(const fs::path& raw, const fs::path& dest, const fs::path& run,
                         const Runner& execute) {
  // The full-size output is removed first in both branches, so a stale one never survives a remux
  // or a failed encode.
  fs::remove(full_name(dest));
  if (!source_full(read_case_local(run))) return execute(faststart_remux_command(raw, dest));
  const fs::path first = run / names::frames_dir / names::FIRST_FRAME_FILE;
  const cv::Mat img = cv::imread(first.string());
  if (img.empty())
    throw std::runtime_error("cannot read the first analysis frame " + first.string());
  // Turns a non-zero runner status into EncodeFailed, which deliver_encoded rethrows after
  // deleting its temporary file; other errors, such as an encode that wrote nothing, still
  // propagate to the caller.
  const Runner checking = [&](const std::vector<std::string>& cmd) {
    if (execute(cmd) != 0) throw EncodeFailed();
    return 0;
  };
  try {
    deliver_encoded(raw, dest, cv::Size(img.cols, img.rows), checking);
  } catch (const EncodeFailed&) {
    return 1;
  }
  return 0;
}

}  // namespace lv::finepass
