/*
 * Builds sets of tracked landmarks for a run. Reference frames come from the REF_WINDOWS frame
 * choices, or from the caller for landmark_set. Points found there are tracked through the run and
 * kept when followed in enough frames. A non-empty cache path that exists is loaded instead of
 * computing. Otherwise the result is written there atomically. landmark_set stores {"lms": [...]}
 * with each entry's axis, while feature_set stores a bare array and always uses axis "v".
 */
#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "engine/lumivarn_engine/wrap/landmarks/finder.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "support/fileio.hpp"
#include "support/pyfmt.hpp"

namespace lv::landmarks {

namespace fs = std::filesystem;

namespace {

// An empty path counts as no cache.
bool has_cache(const std::optional<std::string>& cache) {
  return cache && !cache->empty();
}

std::vector<int64_t> window_refs(const pyjson::Value& quads, int64_t n, const std::string& run) {
  std::vector<int64_t> refs;
  // One reference per window; sorting and unique drop windows that choose the same frame.
  for (const auto& w : REF_WINDOWS) refs.push_back(frame_quads(quads, n, run, w.lo, w.hi));
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

pyjson::Value pos_json(const Track& pos) {
  pyjson::Value o = pyjson::Value::object();
  // Frame numbers become string keys, as JSON objects require; pos_from parses them back.
  for (const auto& [f, p] : pos) o.set(std::to_string(f), pyjson::Value::array({p.x, p.y}));
  return o;
}

Track pos_from(const pyjson::Value& v) {
  Track t;
  std::unordered_map<int64_t, size_t> slot;  // a repeated key keeps its first place, as a dict
  for (const auto& [key, xy] : v.as_object()) {
    // A key that is not an integer is refused rather than skipped.
    const auto f = pyfmt::parse_int(key);
    if (!f) throw std::invalid_argument("frame key " + pyfmt::repr_str(key) + " is not an integer");
    if (!xy.is_array() || xy.size() != 2)
      throw std::invalid_argument("position of frame " + key + " is not [x, y]");
    const cv::Point2d p(xy.at(size_t{0}).as_double(), xy.at(size_t{1}).as_double());
    if (const auto it = slot.find(*f); it != slot.end()) {
      t[it->second].second = p;
    } else {
      slot.emplace(*f, t.size());
      t.emplace_back(*f, p);
    }
  }
  return t;
}

void store(const std::string& path, const pyjson::Value& doc) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  // Parent directories are created first so that write_atomic has a place to write.
  fileio::write_atomic(path, pyjson::dumps(doc));
}

// Tracks each point from ref and keeps those followed through MIN_MEMBERS frames.
void add_tracked(std::vector<LandmarkEntry>& out, const std::string& run, int64_t ref,
                 cv::Point2d p, const std::string& axis, int64_t n) {
  Track pos = track(run, ref, p, n);
  // Points lost before MIN_MEMBERS frames are dropped silently.
  if (pos.size() >= MIN_MEMBERS) out.push_back({axis, ref, std::move(pos)});
}

}  // namespace

std::vector<LandmarkEntry> landmark_set(const std::string& run, const pyjson::Value& quads,
                                        int64_t n, const std::optional<std::vector<int64_t>>& refs,
                                        int count, const std::optional<std::string>& cache) {
  // A cache hit returns at once: quads, refs and count are not consulted, so a cache built with
  // other arguments is returned unchanged.
  if (has_cache(cache) && fs::exists(*cache)) {
    const pyjson::Value doc = pyjson::load_file(*cache);
    std::vector<LandmarkEntry> out;
    for (const auto& l : doc.at("lms").as_array())
      out.push_back({l.at("axis").as_string(), l.at("ref").as_int(), pos_from(l.at("pos"))});
    return out;
  }
  // Caller-given refs are used in their given order and with any repeats.
  const std::vector<int64_t> frames = refs ? *refs : window_refs(quads, n, run);
  std::vector<LandmarkEntry> out;
  for (int64_t ref : frames)
    for (const Landmark& lm : find(run, quads, ref, count))
      add_tracked(out, run, ref, lm.p, lm.axis, n);
  if (has_cache(cache)) {
    pyjson::Value lms = pyjson::Value::array();
    for (const auto& e : out)
      lms.push_back(
          pyjson::Value::object({{"axis", e.axis}, {"ref", e.ref}, {"pos", pos_json(e.pos)}}));
    store(*cache, pyjson::Value::object({{"lms", std::move(lms)}}));
  }
  return out;
}

std::vector<LandmarkEntry> feature_set(const std::string& run, const pyjson::Value& quads,
                                       int64_t n, const std::optional<std::string>& cache) {
  if (has_cache(cache) && fs::exists(*cache)) {
    const pyjson::Value doc = pyjson::load_file(*cache);
    std::vector<LandmarkEntry> out;
    for (const auto& r : doc.as_array())
      out.push_back({"v", r.at("ref").as_int(), pos_from(r.at("pos"))});
    return out;
  }
  std::vector<LandmarkEntry> out;
  for (int64_t ref : window_refs(quads, n, run)) {
    // Reference frames without a usable Quad yield no features.
    if (!quad_ok(quads, ref)) continue;
    for (const cv::Point2d& p : find_features(run, quads, ref))
      add_tracked(out, run, ref, p, "v", n);
  }
  if (has_cache(cache)) {
    pyjson::Value arr = pyjson::Value::array();
    for (const auto& e : out)
      arr.push_back(pyjson::Value::object({{"ref", e.ref}, {"pos", pos_json(e.pos)}}));
    // The bare-array layout differs from landmark_set's {"lms": ...}, so the two caches cannot be
    // read by each other's function.
    store(*cache, arr);
  }
  return out;
}

}  // namespace lv::landmarks
