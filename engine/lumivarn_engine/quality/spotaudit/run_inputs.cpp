/*
 * Reads what the placement audit needs from a finished run folder: the case JSON and the hint box
 * inside it, the run's mode, a per-frame visibility series, chosen frames of a video and the local
 * seed frame. Values go through pyconv, so they are judged and converted as Python would
 * (truthiness, int and float conversion). read_hint_box builds on read_artifact_json, and run_mode
 * and read_seed_local both read the run information file. Failures differ per reader: the case
 * reader, the video reader and the seed reader fall back to an empty object, an empty map or
 * nullopt, while run_mode and read_run_arrays let read and conversion errors reach the caller.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include <opencv2/videoio.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"

namespace lv::spotaudit {

namespace artifacts = lv::names;
namespace pyconv = lv::records::pyconv;
using pyconv::truthy;

namespace {

// Reads the whole file and parses it; read and parse errors both reach the caller.
pyjson::Value read_json(const fs::path& p) {
  return pyjson::loads(fileio::read_file(p.string()));
}

}  // namespace

pyjson::Value read_artifact_json(const fs::path& run) {
  // The first candidate that exists and parses wins, even when it is not an object (a list in
  // CASE_FILE is returned as is).
  for (const char* name : {artifacts::CASE_FILE, artifacts::CASE_FILE_ALT}) {
    const fs::path p = run / name;
    if (!fs::exists(p)) continue;
    const std::string text = fileio::read_file(p.string());  // other read errors reach the caller
    try {
      return pyjson::loads(text);
    } catch (const pyjson::ParseError&) {
      continue;  // not UTF-8 or not JSON: try the next candidate
    }
  }
  // Neither file exists, or neither parses.
  return pyjson::Value::object();
}

std::optional<HintBox> read_hint_box(const fs::path& run) {
  const pyjson::Value c = read_artifact_json(run);
  const pyjson::Value empty = pyjson::Value::object();
  // A case document that is not an object makes these lookups throw; the test expects a top-level
  // list to fail this way.
  const pyjson::Value* a = pyconv::get(c, "auto", "case document");
  // A missing or falsy "auto" becomes an empty object, so the lookup below finds nothing and the
  // top-level "hint" is used.
  if (!a || !truthy(*a)) a = &empty;
  const pyjson::Value* hint = pyconv::get(*a, "hint", "case \"auto\"");
  if (!hint || !truthy(*hint)) {
    hint = pyconv::get(c, "hint", "case document");
    if (!hint || !truthy(*hint)) hint = &empty;
  }
  const pyjson::Value* used = pyconv::get(*hint, "used", "case hint");
  const pyjson::Value* box = pyconv::get(*hint, "box_px", "case hint");
  const pyjson::Value* size_from = pyconv::get(*hint, "size_from", "case hint");
  // An empty box_px list is falsy, so it gives nullopt like a missing one.
  if (!used || !truthy(*used)) return std::nullopt;
  if (!box || !truthy(*box)) return std::nullopt;
  // Absent, null or exactly "hint box" passes; any other value, including a non-string, means the
  // size came from elsewhere.
  if (size_from && !size_from->is_null() &&
      !(size_from->is_string() && size_from->as_string() == "hint box")) {
    return std::nullopt;
  }
  HintBox out;
  // Frame precedence: hint "seed", then hint "frame", then the case's "seed_frame", else 0. A
  // present key is converted even when null, and a null throws; seed_frame 9.7 becomes 9.
  if (const auto* v = hint->find("seed")) {
    out.frame = pyconv::to_int(*v, "case hint \"seed\"");
  } else if (const auto* f = hint->find("frame")) {
    out.frame = pyconv::to_int(*f, "case hint \"frame\"");
  } else if (const auto* s = c.find("seed_frame")) {
    out.frame = pyconv::to_int(*s, "case \"seed_frame\"");
  }
  // box_px is iterated as Python iterates it: a list's items, a text's characters, an object's
  // keys.
  if (box->is_array()) {
    for (const auto& v : box->as_array())
      out.box.push_back(pyconv::to_float(v, "case hint box_px"));
  } else if (box->is_object()) {
    for (const auto& [k, v] : box->as_object()) {
      (void)v;
      // Each key is converted from its text.
      out.box.push_back(pyconv::to_float(pyjson::Value(k), "case hint box_px"));
    }
  } else if (box->is_string()) {
    for (char ch : box->as_string()) {
      // Each character is converted alone, so "1234" gives 1, 2, 3 and 4.
      out.box.push_back(pyconv::to_float(pyjson::Value(std::string(1, ch)), "case hint box_px"));
    }
  } else {
    // A truthy box_px that is not iterable, such as a number or true.
    throw pyconv::ConversionError("case hint box_px is not a list");
  }
  return out;
}

std::string run_mode(const fs::path& run) {
  // Precedence: a wrap marker (file or folder), then the cloth facing file, then the run
  // information's mode.
  if (fs::exists(run / artifacts::wrap_file) || fs::is_directory(run / artifacts::WRAP_DIR)) {
    return "wrap";
  }
  if (fs::exists(run / artifacts::CLOTH_FACING_FILE)) return "cloth";
  // Read only when no marker exists; a missing information file throws.
  const pyjson::Value info = read_json(run / artifacts::RUN_INFO_FILE);
  const pyjson::Value* mode = pyconv::get(info, "mode", "run information");
  // Case-sensitive: "Cloth", a missing mode or a non-object information file's lookup result other
  // than "cloth" all give "rigid".
  return (mode && mode->is_string() && mode->as_string() == "cloth") ? "cloth" : "rigid";
}

std::vector<double> read_run_arrays(const fs::path& run, int64_t n) {
  if (n < 0) {
    throw std::invalid_argument("read_run_arrays: negative frame count " + std::to_string(n));
  }
  // Starts at 1.0, the neutral value for the element-wise minimum below; n of 0 gives an empty
  // result, though the files are still read and converted.
  std::vector<double> out(static_cast<size_t>(n), 1.0);
  for (const char* name : {artifacts::FACING_FILE, artifacts::CLOTH_FACING_FILE}) {
    const fs::path p = run / name;
    if (!fs::exists(p)) continue;
    const pyjson::Value x = read_json(p);
    const std::string what = p.filename().string();
    std::vector<const pyjson::Value*> items;
    // An object's missing keys count as 0: {"1": 0.3} with n = 3 gives 0, 0.3, 0.
    const pyjson::Value zero(0.0);
    if (x.is_object()) {
      // Keys are looked up as decimal text "0" to "n-1"; other keys are ignored.
      for (int64_t i = 0; i < n; ++i) {
        const pyjson::Value* v = x.find(std::to_string(i));
        items.push_back(v ? v : &zero);
      }
    } else if (x.is_array()) {
      // Every entry is converted below, also those past n (a bad one fails the call).
      for (const auto& v : x.as_array()) items.push_back(&v);
    } else {
      throw pyconv::ConversionError(what + " holds neither a list nor an object");
    }
    // With [0.5, null, 1.0] and n = 5 the result is 0.5, 0, 1, 1, 1.
    std::vector<double> vals(std::max(items.size(), out.size()), 1.0);  // 1.0: past a short list
    for (size_t i = 0; i < items.size(); ++i) {
      const pyjson::Value& e = *items[i];
      // These become 0 without conversion; any other entry goes through to_float, so true gives 1
      // and "0.25" gives 0.25.
      const bool zeroish =
          e.is_null() || (e.is_bool() && !e.as_bool()) || (e.is_number() && e.as_double() == 0.0);
      vals[i] = zeroish ? 0.0 : pyconv::to_float(e, what);
    }
    // Only the first n values count.
    for (size_t i = 0; i < out.size(); ++i) {
      // np.minimum: NaN wins.
      out[i] =
          (std::isnan(out[i]) || std::isnan(vals[i])) ? std::nan("") : std::min(out[i], vals[i]);
    }
  }
  return out;
}

std::map<int64_t, cv::Mat> read_video_frames(const fs::path& path,
                                             std::span<const int64_t> wanted) {
  std::map<int64_t, cv::Mat> out;
  // Duplicates collapse and order does not matter.
  const std::set<int64_t> want(wanted.begin(), wanted.end());
  if (want.empty()) return out;
  // Only a regular file: a FIFO would block the decoder (as a video that fails to open).
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path return empty instead of throwing.
  if (!fs::is_regular_file(path, ec)) return out;
  // FFmpeg backend with "file:" + absolute path: a '%' or "proto:" in a folder
  // name is read literally, never as an image-sequence pattern or a protocol.
  cv::VideoCapture cap;
  try {
    if (!cap.open(process::ffmpeg_path(path.string()), cv::CAP_FFMPEG)) return out;
  } catch (const cv::Exception&) {
    return out;
  }
  // The largest wanted index bounds the decoding loop.
  const int64_t last = *want.rbegin();
  // Frames that are not wanted are decoded but not converted to BGR.
  for (int64_t i = 0; i <= last && out.size() < want.size(); ++i) {
    // End of stream: wanted frames past it stay missing.
    if (!cap.grab()) break;
    if (want.count(i)) {
      cv::Mat f;
      // A failed retrieve ends decoding, so later wanted frames are missing too.
      if (!cap.retrieve(f) || f.empty()) break;
      out.emplace(i, f);
    }
  }
  return out;
}

std::optional<int64_t> read_seed_local(const fs::path& run) {
  try {
    const pyjson::Value info = read_json(run / artifacts::RUN_INFO_FILE);
    if (!info.is_object()) return std::nullopt;
    const pyjson::Value* v = info.find("seed_local");
    if (!v) return std::nullopt;
    // Infinity throws overflow_error, which none of the handlers below catch, so it reaches the
    // caller.
    if (v->is_float() && std::isinf(v->as_double())) {
      throw std::overflow_error("run information seed_local is infinite");
    }
    return pyconv::to_int(*v, "run information seed_local");
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const pyjson::ParseError&) {
    return std::nullopt;
  } catch (const pyconv::ConversionError&) {
    // Covers values to_int refuses, such as null, NaN or the text "7.9".
    return std::nullopt;
  }
}

}  // namespace lv::spotaudit
