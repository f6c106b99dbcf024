// Fold mesh choice: whether the print bends with the shirt's folds, from the
// point-track archive or from optical flow, and the fabric-follow gate that
// drops a mesh that does not follow the fabric better than the plain quad.
#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/env.hpp"
#include "support/pyfmt.hpp"

namespace lv::shirtink {

namespace fs = std::filesystem;

namespace {

// A missing value (null) or NaN fails every comparison.
bool less(const std::optional<double>& a, double b) {
  // Callers name the condition a value must meet and negate the call to reject, so an absent or
  // NaN reading always counts as a failure.
  return a && *a < b;
}

int seed_of(const std::string& run_dir) {
  const std::string meta = clip::in_folder(run_dir, names::META_FILE);
  if (!fs::exists(meta)) return 0;
  const pyjson::Value v = pyjson::load_file(meta);
  // A meta file that exists but is not a JSON object throws rather than defaulting to 0.
  if (!v.is_object()) throw std::runtime_error(meta + ": not a JSON object");
  const pyjson::Value* s = v.find("seed_local");
  if (!s) return 0;
  double d;
  if (s->is_int()) {
    d = static_cast<double>(s->as_int());
  } else if (s->is_float()) {
    d = s->as_double();
  } else if (s->is_string()) {
    const auto p = pyfmt::parse_int(s->as_string());
    if (!p)
      throw std::runtime_error(meta + ": seed_local " + s->as_string() + " is not an integer");
    d = static_cast<double>(*p);
  } else {
    throw std::runtime_error(meta + ": seed_local is not a number");
  }
  // The 1e9 bound keeps the truncated value inside int range before the cast.
  if (!std::isfinite(d) || std::fabs(d) > 1e9)
    throw std::runtime_error(meta + ": seed_local out of range");
  return static_cast<int>(std::trunc(d));
}

}  // namespace

// The mesh passes only if both the one-frame and the eight-frame results pass three tests: at
// least 40 non-rigid points; a non-rigid mesh median strictly below 95 % of the quad's (a quad
// median of 10 needs the mesh under 9.5); and an overall mesh median no larger than the quad's.
// Any missing median rejects.
bool mesh_follows_fabric(const FollowResult& r1, const FollowResult& r8) {
  for (const FollowResult* r : {&r1, &r8}) {
    if (r->nonrigid_points < 40) return false;
    if (!r->nonrigid_quad_med_pct ||
        !less(r->nonrigid_mesh_med_pct, 0.95 * *r->nonrigid_quad_med_pct))
      return false;
    // The condition is written as !(mesh <= quad) so that a NaN on either side rejects.
    if (!r->mesh_err_med_pct || !r->quad_err_med_pct ||
        !(*r->mesh_err_med_pct <= *r->quad_err_med_pct))
      return false;
  }
  return true;
}

// Changes opts in place, adds the smoothing stats, both fabric-follow results and deform_source to
// diag, and returns an n by G()*G() field that is zero whenever no mesh is used.
cv::Mat choose_fold_mesh(ClipOptions& opts, int n, const Quads& quads, const std::string& run_dir,
                         pyjson::Value& diag) {
  // Unless PRINT_FOLDS is exactly "1", folds and print displacement are switched off, so the whole
  // block below is skipped and source stays "off".
  if (env::str("PRINT_FOLDS", "") != "1") {
    opts.deform = "off";
    opts.print_displace = 0.0;
  }
  cv::Mat D = zero_deformation(n, G() * G());
  std::string source = "off";
  if (opts.deform != "off") {
    const int seed = seed_of(run_dir);
    // A non-empty print_tracks path wins; otherwise the run folder's tracks archive is used.
    const std::string archive = opts.print_tracks && !opts.print_tracks->empty()
                                    ? *opts.print_tracks
                                    : clip::in_folder(run_dir, names::TRACKS_NPZ_FILE);
    const bool auto_mode = opts.deform == "auto";
    // Auto prefers tracks when the archive exists and falls back to flow. "tracks" with no archive
    // takes neither branch, so D stays zero and source stays "off", but smoothing and the check
    // still run.
    if (fs::exists(archive) && (auto_mode || opts.deform == "tracks")) {
      D = deform_from_tracks(archive, quads, n, opts.masks).D;
      source = "tracks";
    } else if (auto_mode || opts.deform == "flow") {
      D = deform_from_flow(opts.frames, opts.masks, quads, n, seed).D;
      source = "flow";
    }
    auto [smoothed, stats] = smooth_deform(D, quads, n, opts.deform_max);
    D = smoothed;
    const pyjson::Value stats_json = stats.to_json();
    for (const auto& [k, v] : stats_json.as_object()) diag.set(k, v);
    clip::say("print-look: deformation from " + source + ": p95 " +
              pyfmt::format_fixed(stats.deform_mag_p95_px, 2) + "px, jerk p95 " +
              pyfmt::format_fixed(stats.deform_jerk_p95_pct, 2) + "% of logo width");
    const FollowResult r1 = fabric_follow(opts.frames, opts.masks, quads, D, 1);
    const FollowResult r8 = fabric_follow(opts.frames, opts.masks, quads, D, 8);
    diag.set("fabric_follow", r1.to_json());
    diag.set("fabric_follow_8", r8.to_json());
    const bool accepted = mesh_follows_fabric(r1, r8);
    clip::say("print-look: fabric-follow over 8 frames " + pyjson::dumps(r8.to_json()));
    // Only auto mode acts on the gate. An explicit "tracks" or "flow" keeps its mesh even when the
    // gate fails, and the result is only logged.
    if (auto_mode && !accepted) {
      D = zero_deformation(n, G() * G());
      source += " (rejected: does not follow the fabric better than the quad)";
    }
    // The kept/off message comes from D itself, so a rejected mesh and one that is all zero both
    // report "mesh off".
    const double mx = clip::max_abs(D);
    clip::say("print-look: fabric-follow check " + pyjson::dumps(r1.to_json()) + " -> " +
              (mx > 0 ? "mesh kept" : "mesh off"));
  }
  diag.set("deform_source", source);
  return D;
}

}  // namespace lv::shirtink
