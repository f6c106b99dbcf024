// The motion judge: whether a decal rendered onto a rigid object moves with
// it. One call reads the run folder, measures the decal's jerk in the picture
// and against the object's own motion, the hold of its unsupported stretch,
// its height wobble against anchors and the drift of seams across it, and
// returns the verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/quality/stillgate/hold.hpp"
#include "engine/lumivarn_engine/quality/stillgate/settings.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/sets.hpp"
#include "support/pyjson.hpp"

namespace lv::stillgate {

namespace fs = std::filesystem;

inline constexpr char NO_ANCHORS_NOTE[] =
    "no height anchors found around the decal: height not judged";

// Listed in "fails" after the limits' keys when no frame had a finite jerk
// sample (fewer than three consecutive frames with usable Quads).
inline constexpr char UNMEASURED[] = "unmeasured";

// The verdict, keys in this order: "jerk", "height_range", "height_wobble",
// "anchors", "along_range", "along_drift", "seams", "hold_unsupported",
// "seam_range", "jerk_limit", "jerk_abs", "camera_accel_p75", "vehicle",
// "anchors_found", "jerk_ratio", "jerk_frames", "fails", "advisory",
// "advisory_fails", ["note",] "pass".
//
// quads: frame index text -> four [x, y] (TL, TR, BR, BL) in frame pixels; a
// null entry counts as a frame without a usable Quad. Every other input is
// found or measured when absent: n (0 too: the number of Quads), seams (a
// given list, even empty, stops the seam lookup), anchors, seam tracks, the
// object motion, the frame size (width, height), the offsets' end pairs, their
// visibility, the decal grids per frame and whether this is a wrap run.
// Throws for a frame below n missing from quads, an entry that is not four
// [x, y], an unreadable first frame, a bad offsets archive, and any error of
// the landmark functions it calls; no partial verdict.
pyjson::Value judge_run(const fs::path& run, const pyjson::Value& quads,
                        std::optional<int64_t> n = std::nullopt,
                        std::optional<std::vector<double>> seams = std::nullopt,
                        std::optional<std::vector<landmarks::LandmarkEntry>> anchors = std::nullopt,
                        std::optional<std::vector<std::vector<double>>> seam_tracks = std::nullopt,
                        std::optional<landmarks::ObjectMotion> object_motion = std::nullopt,
                        std::optional<std::pair<double, double>> size = std::nullopt,
                        std::optional<std::vector<EndPair>> off = std::nullopt,
                        std::optional<std::vector<EndShares>> vis = std::nullopt,
                        std::optional<std::vector<cv::Mat>> grids = std::nullopt,
                        std::optional<bool> wrap = std::nullopt, const Settings& cfg = settings());

// ---- pieces of the judgement, exposed for their tests ------------------------------------------

// The first stage: usable frames, the decal's jerk in the picture and against
// the object's motion, and the object's acceleration. Arrays hold n values,
// NaN where not measured.
struct Measurements {
  int64_t n = 0;
  std::vector<double> t;
  std::vector<fs::path> frames;
  std::vector<picture::QuadD> qa;
  std::vector<bool> valid;
  double dt2 = 1.0;
  std::vector<double> abs_jerk, rel_jerk, object_accel, accel_samples, judged_jerk, accel_window;
  double jerk_max = 0.0, jerk_abs_max = 0.0;
  std::optional<double> camera_accel_p75;
  std::optional<landmarks::ObjectMotion> object_motion;  // as given, else as measured
};
Measurements measure_run(const fs::path& run, const pyjson::Value& quads,
                         std::optional<int64_t> n = std::nullopt,
                         std::optional<landmarks::ObjectMotion> object_motion = std::nullopt,
                         std::optional<std::pair<double, double>> size = std::nullopt);

// Frame usability from the facing file's parsed value (a list by frame, or an
// object keyed by frame text; null, a missing key and frames past the end stay
// usable; a number, true/false or numeric text above 0 is usable). None when
// the value cannot serve (a bare number, flag or null, a list or object
// entry, text that spells no number): the facing file is then ignored.
std::optional<std::vector<bool>> facing_usable(const pyjson::Value& facing, int64_t n);

// Up to three frames of highest finite ratio, highest first (NaN sorts as -1;
// an infinite ratio can take a place and is then dropped).
std::vector<int64_t> jerk_frames(const std::vector<double>& ratio);

}  // namespace lv::stillgate
