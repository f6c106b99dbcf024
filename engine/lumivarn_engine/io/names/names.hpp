// Every file and folder name of a run folder and of the offline tools'
// output folders, in one place.
//
// The offline tools never meet in memory: one writes a file, another reads it
// later, so both must take the name from here. Where two tools talk about one
// file under two constant names (RENDER_FILE and RESULT_FILE, MESH_FILE and
// DEFORM_FILE, ...), the constants are equal and names_test.cpp keeps them so.
//
// Names are plain texts: a folder name is one path component, and a file name
// may be joined to its folder either as a path component or as text with "/".
//
// Layout of a run folder (the working folder of one offline job):
//
//   frames/00000.jpg ...        analysis frames, frame(i)
//   car_masks/00000.png ...     object masks, frame(i, "png")
//   meta.json                   run information: mode, seed_local, case
//   case_local.json, case.json  the case (logo quad, seed frame, hint, full-size source)
//   face/                       rigid face tracking output: tracks.npz, tracks_ctrl.npz,
//                               quads.json, facing.json, report.json
//   artifacts/                  rigid placement output: clean_cap.json, tracks.json, previews
//   wrap/, wrap.npz, wrap_grid.npz   wrap tools' folder and archives (mark a wrap run)
//   quads.json, facing.json     per-frame quads and visibility of the render
//   result.mp4, preview.mp4     rendered video and its preview (clip render --out = run)
//   motion_<key>.json, landmark_features.json, offsets.npz   motion judge caches and input
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lv::names {

// ---- folders inside a run folder -------------------------------------------

// Analysis frames, JPEG, named by frame(i).
inline constexpr char frames_dir[] = "frames";
// Object masks, 8-bit grey PNG, named by frame(i, "png").
inline constexpr char masks_dir[] = "car_masks";
// Side files of the rigid placement (the clean-cap file).
inline constexpr char artifacts_dir[] = "artifacts";
// Output folder of the rigid face tracking inside a run (tracks, quads, facing, report).
inline constexpr char FACE_DIR[] = "face";
// Folder of the facing file the motion judge reads: the face tracking's output.
inline constexpr char facing_dir[] = "face";
// Working folder of the wrap tools; its presence marks a wrap run.
inline constexpr char WRAP_DIR[] = "wrap";
// Worker folders of a parallel clip render, inside the output folder.
inline constexpr char PARTS_DIR[] = "parts";

// ---- frames ------------------------------------------------------------------

// File name of frame i's picture ("00000.jpg") or, with ext "png", of its mask
// ("00000.png"). Five digits keep name order equal to frame order, which the
// tools that sort "*.jpg" rely on, so i must lie in 0..99999
// (std::out_of_range otherwise); ext is letters and digits only
// (std::invalid_argument otherwise).
std::string frame(int64_t i, std::string_view ext = "jpg");

// The first analysis frame: its size is the analysis-frame size.
inline constexpr char FIRST_FRAME_FILE[] = "00000.jpg";
// Frame whose size the cloth print pipeline takes as the analysis size.
inline constexpr char REFERENCE_FRAME_FILE[] = "00000.jpg";
// Frame the cloth deformation reads to learn the frame size.
inline constexpr char PROBE_FRAME_FILE[] = "00000.jpg";

// File name, in the output folder, of the still picture of printed frame f.
std::string still_name(int64_t f);

// ---- run information and case ------------------------------------------------

// Run information JSON: "mode", "seed_local" and optionally "case".
inline constexpr char META_FILE[] = "meta.json";
// The same file as the placement audit names it.
inline constexpr char RUN_INFO_FILE[] = "meta.json";
// The run's case JSON (logo quad, seed frame, hint, full-size source and range).
inline constexpr char CASE_FILE[] = "case_local.json";
// The same case JSON as the motion judge names it.
inline constexpr char case_file[] = "case_local.json";
// Second case JSON of the same shape, consulted when the first is missing or unusable.
inline constexpr char CASE_FILE_ALT[] = "case.json";
// The same second case JSON as the motion judge names it.
inline constexpr char alt_case_file[] = "case.json";
// Logo picture of a job, in the parent of the run folder.
inline constexpr char LOGO_FILE[] = "logo.png";

// ---- point tracks and faces --------------------------------------------------

// Point-track archive of the grid points (tracks, vis, g, seed).
inline constexpr char TRACKS_NPZ_FILE[] = "tracks.npz";
// Point-track archive of the control points, read by the object-motion measure.
inline constexpr char TRACKS_CTRL_FILE[] = "tracks_ctrl.npz";
// Per-frame visibility of the rigid face (JSON list, 1.0 measured / 0.0 filled).
inline constexpr char facing_file[] = "facing.json";
// The face tracking's report (seed, measured frames, jerk, per-frame detail).
inline constexpr char FACE_REPORT_FILE[] = "report.json";
// Rigid placement's tracks file: seed frame, 3D corners and per-frame quads.
inline constexpr char TRACKS_FILE[] = "tracks.json";

// ---- render outputs ------------------------------------------------------------

// Per-frame quads JSON {"0": [[x, y] x 4], ...}.
inline constexpr char QUADS_FILE[] = "quads.json";
// Per-frame visibility of the logo's side, a JSON list.
inline constexpr char FACING_FILE[] = "facing.json";
// The cloth print pass's visibility list: the clip render command joins it as its facing file.
inline constexpr char VISIBILITY_LOG_FILE[] = "facing.json";
// Per-frame visibility of a cloth run; its presence marks a cloth run.
inline constexpr char CLOTH_FACING_FILE[] = "cloth_facing.json";
// Rendered video of the clip render command.
inline constexpr char RESULT_FILE[] = "result.mp4";
// The cloth print pass's rendered video: the clip render command's result.
inline constexpr char RENDER_FILE[] = "result.mp4";
// Preview-size video written beside the rendered video.
inline constexpr char PREVIEW_FILE[] = "preview.mp4";
// Cloth print statistics (PrintLookStats), JSON with indent 1.
inline constexpr char PRINT_STATS_FILE[] = "print_stats.json";
// Per-frame mesh displacement, float32 .npy (n x G*G x 2).
inline constexpr char MESH_FILE[] = "deform.npy";
// The same file as the clip render command copies it after a parallel render.
inline constexpr char DEFORM_FILE[] = "deform.npy";
// Wrap-mode side archive (P2, Gv, Gu).
inline constexpr char WRAP_POINTS_FILE[] = "wrap_points.npz";
// Per-frame measured flags of the 2D anchoring, beside the quads file.
inline constexpr char TRACK2D_FLAGS_FILE[] = "track2d_flags.json";
// Shared whole-clip print-look cache of a parallel render.
inline constexpr char PRECOMP_FILE[] = "precomp.npz";
// The clip render's blur measurements of a parallel render: each worker's
// per-frame values, and the whole clip's series all processes read.
inline constexpr char CLIP_MEASURES_FILE[] = "measures.npz";
// ffmpeg concat list of a parallel render's worker results.
inline constexpr char CONCAT_LIST_FILE[] = "list.txt";
// Analysis proxy of a large upload.
inline constexpr char ANALYSIS_FILE[] = "analysis.mp4";

// First word of the clip render command's last line ("done 300").
inline constexpr char DONE_MARK[] = "done";
// Last line's first word of the cloth print pass, which ends a clip render: the same mark.
inline constexpr char PASS_END_TEXT[] = "done";

// ---- wrap and motion judge -------------------------------------------------------

// Wrap archive (its "cut" mask); its presence marks a wrap run.
inline constexpr char wrap_file[] = "wrap.npz";
// Wrap grid archive (grid points per frame).
inline constexpr char grid_file[] = "wrap_grid.npz";
// Landmark features cache of the motion judge (JSON, written on first use).
inline constexpr char features_file[] = "landmark_features.json";
// Offsets archive: per frame the end pair of the decal's unsupported span ("off").
inline constexpr char offsets_file[] = "offsets.npz";
// Rigid placement's clean-cap side file, inside artifacts_dir.
inline constexpr char CLEAN_CAP_FILE[] = "clean_cap.json";

// Path, relative to the run folder, of the object-motion cache for a cache
// key of 12 lower-case hexadecimal digits ("motion_<key>.json"). It lies in
// the run folder itself, which exists in every judged run, because the cache
// is written without creating folders. Any other key is refused with
// std::invalid_argument: the key becomes part of a path.
std::string cache_name(std::string_view key);

// ---- live offline runner and wall-sticker clip command ------------------------------

// Side-by-side comparison video of the live offline runner.
inline constexpr char LIVE_SBS_FILE[] = "sbs.mp4";
// Track file of the live offline runner (per-frame print mesh and tracker log).
inline constexpr char LIVE_TRACK_FILE[] = "track.npz";
// Timing report of the live offline runner.
inline constexpr char LIVE_TIMING_FILE[] = "timing.json";
// Wall-sticker clip command's video before its re-encode into RESULT_FILE.
inline constexpr char RAW_RESULT_FILE[] = "result_raw.mp4";

}  // namespace lv::names
