/*
 * Writes and reads the npz point-track archives. save_track_archive flattens positions, visibility
 * and the seed-frame points into float32, bool and int64 arrays. load_track_archive and
 * load_control_tracks read them back through read_tracks, which checks tracks and vis against each
 * other and, when asked, against the clip's frame count. Every shape failure goes through bad, so
 * each ArchiveError message begins with the archive's path.
 */
#include "engine/lumivarn_engine/rigid/headfollow/files/face_files.hpp"

#include <memory>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/npz.hpp"

namespace lv::headfollow {

void save_track_archive(const fs::path& path, const Tracks& t, const Points& g, int64_t seed) {
  // Sizes are checked before anything is copied: xy and vis must hold n*N entries, and g must hold
  // one point per tracked column. For example, n=4 and N=3 need 12 positions, 12 flags and 3
  // points.
  if (t.xy.size() != size_t(t.n) * t.N || t.vis.size() != t.xy.size() || g.size() != size_t(t.N))
    throw std::invalid_argument("track archive " + path.string() + ": arrays of unequal sizes");
  std::vector<float> xy, gg;
  xy.reserve(t.xy.size() * 2);
  for (const auto& p : t.xy) xy.push_back(p.x), xy.push_back(p.y);
  for (const auto& p : g) gg.push_back(p.x), gg.push_back(p.y);
  // vis holds bytes, so a plain bool array gives b1 a contiguous span; any nonzero byte becomes
  // true.
  std::unique_ptr<bool[]> vis(new bool[t.vis.size()]);
  for (size_t i = 0; i < t.vis.size(); ++i) vis[i] = t.vis[i] != 0;
  const size_t n = size_t(t.n), N = size_t(t.N);
  npz::Archive a;
  // xy is ordered by frame, then by point, so the flat floats fill shape (n, N, 2) directly.
  a.emplace_back("tracks", npz::Array::f4({n, N, 2}, xy));
  a.emplace_back("vis", npz::Array::b1({n, N}, std::span<const bool>(vis.get(), t.vis.size())));
  a.emplace_back("g", npz::Array::f4({N, 2}, gg));
  const int64_t s = seed;
  // An empty shape makes a 0-d array, which NumPy reads as a scalar.
  a.emplace_back("seed", npz::Array::i8({}, std::span<const int64_t>(&s, 1)));
  npz::save_npz(path.string(), a, true);
}

namespace {

[[noreturn]] void bad(const fs::path& path, const std::string& what) {
  throw ArchiveError("track archive " + path.string() + ": " + what);
}

std::string shape_text(const std::vector<size_t>& s) {
  std::string t = "(";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  // Matches Python's tuple text: (4,) for one dimension, () for none, (4, 3, 2) otherwise.
  return t + (s.size() == 1 ? ",)" : ")");
}

// tracks and vis of an archive, checked against each other.
Tracks read_tracks(const fs::path& path, const npz::Archive& a, int rows) {
  const npz::Array& tr = npz::member(a, "tracks");
  const npz::Array& vi = npz::member(a, "vis");
  if (tr.shape.size() != 3 || tr.shape[2] != 2)
    bad(path, "tracks has shape " + shape_text(tr.shape) + ", not (n, N, 2)");
  if (vi.shape.size() != 2 || vi.shape[0] != tr.shape[0] || vi.shape[1] != tr.shape[1])
    bad(path, "vis has shape " + shape_text(vi.shape) + " beside tracks " + shape_text(tr.shape));
  // Caps frames and points before the int casts and the n*N allocation below.
  if (tr.shape[0] > 1000000 || tr.shape[1] > 10000000) bad(path, "too many frames or points");
  // A negative rows skips the frame check; load_control_tracks passes -1.
  if (rows >= 0 && tr.shape[0] != size_t(rows))
    bad(path, "holds " + std::to_string(tr.shape[0]) + " frames, the clip " + std::to_string(rows));
  Tracks t;
  t.n = static_cast<int>(tr.shape[0]);
  t.N = static_cast<int>(tr.shape[1]);
  // as_doubles takes any numeric element type, so archives whose dtypes differ from the writer's
  // still load. c_order gives the values frame-major.
  const std::vector<double> xy = npz::as_doubles(tr.c_order());
  const std::vector<double> v = npz::as_doubles(vi.c_order());
  t.xy.resize(size_t(t.n) * t.N);
  for (size_t i = 0; i < t.xy.size(); ++i)
    t.xy[i] = {static_cast<float>(xy[2 * i]), static_cast<float>(xy[2 * i + 1])};
  t.vis.resize(v.size());
  // Any nonzero stored value counts as visible.
  for (size_t i = 0; i < v.size(); ++i) t.vis[i] = v[i] != 0.0;
  return t;
}

}  // namespace

TrackArchive load_track_archive(const fs::path& path, int rows) {
  const npz::Archive a = npz::load_npz(path.string());
  TrackArchive out;
  out.tracks = read_tracks(path, a, rows);
  const npz::Array& g = npz::member(a, "g");
  if (g.shape.size() != 2 || g.shape[1] != 2 || g.shape[0] != size_t(out.tracks.N))
    bad(path, "g has shape " + shape_text(g.shape) + " for " + std::to_string(out.tracks.N) +
                  " tracked points");
  const std::vector<double> gv = npz::as_doubles(g.c_order());
  for (size_t i = 0; i < g.shape[0]; ++i)
    out.g.emplace_back(static_cast<float>(gv[2 * i]), static_cast<float>(gv[2 * i + 1]));
  // seed is kept only when stored as exactly one int64. Any other form leaves out.seed empty
  // rather than failing.
  for (const auto& [name, arr] : a)
    if (name == "seed" && arr.dtype == npz::DType::I8 && arr.size() == 1)
      out.seed = arr.view<int64_t>()[0];
  return out;
}

std::optional<Tracks> load_control_tracks(const fs::path& run) {
  // face/ is tried first, so an archive there wins over one in the run folder. The first existing
  // file is read, and its errors propagate.
  for (const fs::path& p :
       {run / names::FACE_DIR / names::TRACKS_CTRL_FILE, run / names::TRACKS_CTRL_FILE}) {
    if (!fs::exists(p)) continue;
    return read_tracks(p, npz::load_npz(p.string()), -1);
  }
  return std::nullopt;
}

}  // namespace lv::headfollow
