/*
 * Reads what the motion judge needs from a run folder other than frames. The case files decide
 * whether the run shows a vehicle, and the wrap and grid NumPy archives supply seam positions and
 * grid points. It also yields seam offset tracks and the object motion behind a cache file keyed
 * by sampled Quads. case_object returns nothing for a missing or unparsable file, so
 * is_vehicle_case can fall through to the next file, but it throws for a document of the wrong
 * shape. Existence checks use the error_code overload of fs::exists, so a filesystem error reads
 * as absence.
 */
#include "engine/lumivarn_engine/quality/stillgate/run_files.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/quality/vehicle/vehicle.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"
#include "support/npz.hpp"

namespace lv::stillgate {

namespace pyconv = records::pyconv;

namespace {

// The object text of one case file; none when the file cannot be read or
// parsed, or names no object.
std::optional<pyjson::Value> case_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  pyjson::Value doc;
  try {
    doc = pyjson::load_file(path.string());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or not JSON: the next file decides
  }
  const std::string what = path.string();
  if (!doc.is_object()) throw std::invalid_argument(what + ": the case document is not a mapping");
  const pyjson::Value* rec = &doc;
  // A "case" member, when present, holds the record; otherwise the document itself is the record.
  if (const pyjson::Value* c = doc.find("case")) {
    if (!c->is_object()) throw std::invalid_argument(what + ": \"case\" is not a mapping");
    rec = c;
  }
  const pyjson::Value* obj = nullptr;
  // "auto" is checked only when truthy, so {"auto": {}} or {"auto": null} passes while {"auto":
  // "car"} throws.
  if (const pyjson::Value* a = rec->find("auto"); a && pyconv::truthy(*a)) {
    if (!a->is_object()) throw std::invalid_argument(what + ": \"auto\" is not a mapping");
    obj = a->find("object");
  }
  // A falsy auto "object" such as "" falls back to the record's own "object"; if that is falsy
  // too, the file names no object.
  if (!obj || !pyconv::truthy(*obj)) obj = rec->find("object");
  if (!obj || !pyconv::truthy(*obj)) return std::nullopt;
  return *obj;
}

// Copies a two-dimensional numeric member into a CV_64F matrix with the same rows and columns, row
// by row in C order; an array with no elements skips the copy.
cv::Mat cut_mask(const npz::Array& a) {
  if (a.shape.size() != 2) throw std::invalid_argument("the cut mask is not two-dimensional");
  const std::vector<double> v = npz::as_doubles(a.c_order());
  cv::Mat m(static_cast<int>(a.shape[0]), static_cast<int>(a.shape[1]), CV_64F);
  if (!v.empty()) std::copy(v.begin(), v.end(), m.ptr<double>());
  return m;
}

// int() of a grid size entry: a number or a one-element array.
size_t grid_size(const npz::Array& a, const char* name) {
  const std::vector<double> v = npz::as_doubles(a);
  if (v.size() != 1 || !std::isfinite(v[0]) || v[0] < 0 || v[0] > 1e9)
    throw std::invalid_argument(std::string("grid archive: \"") + name +
                                "\" is not one non-negative integer");
  // The range check above keeps the cast defined; trunc cuts 4.9 to 4, as Python's int() does.
  return static_cast<size_t>(std::trunc(v[0]));
}

}  // namespace

bool is_vehicle_case(const fs::path& run) {
  std::error_code ec;
  if (fs::exists(run / names::wrap_file, ec)) return true;
  for (const char* name : {names::case_file, names::alt_case_file}) {
    const auto obj = case_object(run / name);
    // The first file that yields an object decides, even if the second would answer otherwise;
    // pyconv::str renders a non-text object such as 42 as text before the search.
    if (obj) return vehicle::names_vehicle(pyconv::str(*obj));
  }
  // No usable object in either file counts as a vehicle.
  return true;
}

std::vector<std::vector<double>> seam_series(const fs::path& run, const pyjson::Value& quads,
                                             int64_t n, std::span<const double> seams) {
  std::vector<std::vector<double>> out;
  for (double s : seams) {
    const double one[1] = {s};
    // Each seam gets its own call with a one-element span, and only that call's first track is
    // kept, so out holds one track per seam in input order.
    auto tracks = landmarks::track_seams(run.string(), quads, n, one);
    out.push_back(std::move(tracks.at(0).track));
  }
  return out;
}

std::vector<double> archive_seams(const fs::path& archive) {
  const npz::Archive a = npz::load_npz(archive.string());
  std::vector<double> out;
  for (double u : landmarks::cut_positions(cut_mask(npz::member(a, "cut"))))
    if (u > 0.15 && u < 0.85) out.push_back(u);
  return out;
}

std::vector<double> wrap_seams(const fs::path& run) {
  const fs::path path = run / names::wrap_file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return archive_seams(path);
}

bool is_wrap_run(const fs::path& run) {
  std::error_code ec;
  // Only existence is tested, so an unreadable file still marks a wrap run.
  return fs::exists(run / names::wrap_file, ec);
}

std::optional<GridPoints> load_grid_points(const fs::path& run_dir, std::optional<int64_t> n) {
  const fs::path path = run_dir / names::grid_file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const npz::Archive a = npz::load_npz(path.string());
  const npz::Array& p2 = npz::member(a, "P2");
  GridPoints g;
  if (p2.shape.empty()) throw std::invalid_argument("grid archive: \"P2\" has no frame axis");
  g.frames = p2.shape[0];
  g.rows = grid_size(npz::member(a, "Gv"), "Gv");
  g.cols = grid_size(npz::member(a, "Gu"), "Gu");
  g.xy = npz::as_doubles(p2.c_order());
  // P2 may be stored in any shape; only its first axis and total size count. For example, 3 x 16
  // values with Gv 2 and Gu 4 pass, since 48 = 3 x 2 x 4 x 2.
  if (g.xy.size() != g.frames * g.rows * g.cols * 2)
    throw std::invalid_argument("grid archive: \"P2\" holds " + std::to_string(g.xy.size()) +
                                " values, not frames x Gv x Gu x 2");
  if (n) {
    // Python's slice [:n], a negative n counting from the end.
    const int64_t f = static_cast<int64_t>(g.frames);
    // With 3 frames, n = -1 keeps 2, n = 9 keeps 3 and n = -5 keeps 0. resize then drops the later
    // frames, which lie last in C order.
    const size_t keep = static_cast<size_t>(std::clamp<int64_t>(*n < 0 ? f + *n : *n, 0, f));
    g.frames = keep;
    g.xy.resize(keep * g.rows * g.cols * 2);
  }
  return g;
}

std::string motion_cache_key(const pyjson::Value& quads, int64_t n) {
  // For n = 48 the step is 3 and frames 0, 3, ..., 45 are sampled, so an edit at frame 4 leaves
  // the key unchanged; n = 0 samples nothing.
  const int64_t step = std::max<int64_t>(1, n / 16);
  pyjson::Array sampled;
  for (int64_t i = 0; i < n; i += step) {
    const pyjson::Value* q = quads.find(std::to_string(i));
    // A missing frame adds a null, so each sampled index keeps its own slot in the list.
    sampled.push_back(q ? *q : pyjson::Value());
  }
  const std::string text = pyjson::dumps(pyjson::Value(std::move(sampled)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only the first six digest bytes are used, so a digest shorter than six bytes is treated as a
  // failure.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len < 6)
    throw std::runtime_error("MD5 digest failed");
  char hex[13];
  // Each snprintf writes two digits and a terminator; the last terminator lands in hex[12], and
  // the string keeps only the 12 digits.
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 12);
}

std::optional<landmarks::ObjectMotion> cached_object_motion(const fs::path& run,
                                                            const pyjson::Value& quads, int64_t n,
                                                            std::span<const fs::path> frames) {
  // Returning here, before the key is computed, means no cache file is named or created.
  if (frames.empty()) return std::nullopt;
  landmarks::MotionOptions opt;
  opt.cache = (run / names::cache_name(motion_cache_key(quads, n))).string();
  return landmarks::object_motion(run.string(), quads, n, opt);
}

}  // namespace lv::stillgate
