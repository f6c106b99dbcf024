// Dark seams (panel gaps) across the decal: a per-frame dark-line response
// (black-hat) with the object mask, memoised for the process; the band
// profile of that response across the decal's width; seams followed through a
// run as pixel offsets; the one dominant seam of a run; and the positions of a
// draped decal's cuts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks {

// The black-hat (closing minus image, 9 x 1 rectangle) of the smoothed frame,
// CV_32F, and the object mask eroded by 15 (CV_8U 1/0), over a part of the
// frame: `origin` is the frame pixel of their first element, `frame` the
// frame's size (empty: the images are the whole frame). Every value equals
// the same pixel of the whole frame's response.
struct SeamResponse {
  cv::Mat blackhat;
  cv::Mat mask;
  cv::Point origin{0, 0};
  cv::Size frame{};
  cv::Size frame_size() const { return frame.empty() ? blackhat.size() : frame; }
  cv::Rect region() const { return {origin, blackhat.size()}; }
};
using SeamPair = std::shared_ptr<const SeamResponse>;

// Frame f's response over at least `region` (cut to the frame), from the
// process-wide memo keyed by (run, f, identity of the frame and of the mask
// file). An entry holds only the part of the frame asked for: a request
// reaching beyond it computes the union of both and replaces the entry. A
// new key with more than SEAM_MEMO_LIMIT entries held empties the memo first;
// landmarks::release empties it too. Throws when the frame or mask cannot be
// read, or when their sizes differ (an empty region too).
SeamPair seam_response(const std::string& run, int64_t f, const cv::Rect& region);
// The whole frame.
SeamPair seam_response(const std::string& run, int64_t f);
inline constexpr size_t SEAM_MEMO_LIMIT = 300;
size_t seam_memo_size();

// Rows of the band: 15 v values from 0.2 to 0.8.
inline constexpr int BAND_ROWS = 15;

// For each u: the mean response over the band's points that fall on the
// object, NaN when fewer than 8 of the 15 do. Points whose truncated pixel is
// outside columns 0..w-2 or rows 0..h-2 (or not finite) are off the object.
// A sampled pixel outside the response's region is refused (std::out_of_range).
std::vector<double> band_profile(const picture::QuadD& q, const SeamResponse& r,
                                 std::span<const double> us);

// The column a tracked frame takes from its profile: the largest non-NaN value
// (the first on ties); -1 when more than 30 % are NaN or the peak is below 3.
int seam_peak(std::span<const double> profile);

struct SeamTrack {
  std::string axis = "u";
  double s = 0.0;             // nominal position
  std::vector<double> track;  // per-frame offset in pixels, NaN unmeasured
  friend bool operator==(const SeamTrack&, const SeamTrack&) = default;
};

// Each seam searched within s +- win (301 steps) in every frame; the offset
// of the strongest column times the decal's width. A frame without a usable
// Quad, with more than 30 % NaN in its profile or a peak below 3 stays NaN.
std::vector<SeamTrack> track_seams(const std::string& run, const pyjson::Value& quads, int64_t n,
                                   std::span<const double> seams, double win = 0.15);

// The run's one dominant seam: the peak u in [lo, hi] of the median profile
// of `samples` frames spread over the run, when it reaches min_peak and
// min_ratio times the profile's median; none otherwise.
std::optional<double> detect_seams(const std::string& run, const pyjson::Value& quads, int64_t n,
                                   int samples = 12, double lo = 0.12, double hi = 0.88,
                                   double min_peak = 2.0, double min_ratio = 1.5);

// The positions u (mean column / width) of the cuts of a cut mask (rows down
// the decal, columns across it): columns set in more than 40 % of the rows,
// grouped while neighbours lie at most 3 columns apart. Any numeric depth,
// one channel.
std::vector<double> cut_positions(const cv::Mat& cut);

}  // namespace lv::landmarks
