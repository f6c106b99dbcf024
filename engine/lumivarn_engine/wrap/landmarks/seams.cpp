/*
 * Finds dark seams under a decal. A per-frame black-hat response and object mask are computed once
 * and shared through a process-wide memo, locked by a mutex and emptied by the release hook.
 * band_profile samples that response across the decal's band through the Quad's homography.
 * track_seams turns each frame's profile peak into a pixel offset. detect_seams takes the
 * per-column median of profiles from frames spread over the run. cut_positions works separately on
 * a cut mask, grouping its strongly set columns.
 */
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/picture/homography.hpp"
#include "support/numeric.hpp"

namespace lv::landmarks {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using SeamKey =
    std::tuple<std::string, int64_t, std::optional<FileVersion>, std::optional<FileVersion>>;

// Entries are keyed by the run, the frame, and the versions of the frame and mask files. A
// rewritten file therefore misses the memo and gets a new entry.
struct SeamMemo {
  std::mutex mu;
  std::map<SeamKey, SeamPair> entries;
};

SeamMemo& seam_memo() {
  static SeamMemo memo;
  static std::once_flag hooked;
  // The release hook is registered once, on first use. It takes the same mutex as lookups before
  // clearing.
  std::call_once(hooked, [] {
    on_release([] {
      std::lock_guard lock(seam_memo().mu);
      seam_memo().entries.clear();
    });
  });
  return memo;
}

std::string size_text(const cv::Mat& m) {
  return std::to_string(m.cols) + " x " + std::to_string(m.rows);
}

SeamPair compute_response(const std::string& run, int64_t f) {
  auto r = std::make_shared<SeamResponse>();
  const cv::Mat grey = smooth_gray(run, f);
  // A 9 x 1 horizontal element makes the black-hat respond to dark features narrower than 9
  // columns, which are vertical dark lines.
  cv::morphologyEx(grey, r->blackhat, cv::MORPH_BLACKHAT,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 1)));
  r->mask = object_mask(run, f, 15);
  // band_profile reads mask and black-hat at the same row and column, so differing sizes are
  // refused here.
  if (r->mask.size() != r->blackhat.size())
    throw std::runtime_error("mask " + mask_path(run, f) + " (" + size_text(r->mask) +
                             ") differs in size from frame " + frame_path(run, f) + " (" +
                             size_text(r->blackhat) + ")");
  return r;
}

// Truncation toward zero of a picture coordinate, or -1 when it is not a
// sampled pixel (beyond 0..limit-2, or not finite).
int cell(float x, int limit) {
  const float t = std::trunc(x);
  // Example: x = -0.5 truncates to 0 and is kept; x = -1.5 gives -1. x = limit - 1.5 gives limit -
  // 2 and is kept, while limit - 1 is refused. NaN fails both comparisons.
  if (!(t >= 0.0f && t < static_cast<float>(limit - 1))) return -1;
  return static_cast<int>(t);
}

double decal_width(const picture::QuadD& q) {
  // The distance between the midpoints of the edge q1-q2 and the edge q0-q3.
  const cv::Point2d d = (q[1] + q[2]) * 0.5 - (q[0] + q[3]) * 0.5;
  return std::hypot(d.x, d.y);
}

// Index of the largest non-NaN value (the first on ties), or -1 when all are NaN.
int nanargmax(std::span<const double> v) {
  int k = -1;
  for (size_t i = 0; i < v.size(); ++i)
    if (!std::isnan(v[i]) && (k < 0 || v[i] > v[static_cast<size_t>(k)])) k = static_cast<int>(i);
  return k;
}

}  // namespace

SeamPair seam_response(const std::string& run, int64_t f) {
  SeamMemo& memo = seam_memo();
  SeamKey key{run, f, _version(frame_path(run, f)), _version(mask_path(run, f))};
  {
    std::lock_guard lock(memo.mu);
    if (const auto it = memo.entries.find(key); it != memo.entries.end()) return it->second;
  }
  // Computed outside the lock; a pair another thread stored meanwhile wins.
  SeamPair value = compute_response(run, f);
  std::lock_guard lock(memo.mu);
  if (const auto it = memo.entries.find(key); it != memo.entries.end()) return it->second;
  // The memo is emptied only when a new key arrives while it holds more than 300 entries. It may
  // therefore reach 301, and the 302nd key leaves one entry.
  if (memo.entries.size() > SEAM_MEMO_LIMIT) memo.entries.clear();
  memo.entries.emplace(std::move(key), value);
  return value;
}

size_t seam_memo_size() {
  SeamMemo& memo = seam_memo();
  std::lock_guard lock(memo.mu);
  return memo.entries.size();
}

std::vector<double> band_profile(const picture::QuadD& q, const SeamResponse& r,
                                 std::span<const double> us) {
  static const std::vector<double> vs = numeric::linspace(0.2, 0.8, BAND_ROWS);
  std::vector<cv::Point2f> grid, xy;
  grid.reserve(us.size() * BAND_ROWS);
  for (double u : us)
    for (double v : vs) grid.emplace_back(static_cast<float>(u), static_cast<float>(v));
  // perspectiveTransform is skipped for an empty grid, in which case the loop below does not run.
  if (!grid.empty())
    cv::perspectiveTransform(grid, xy, cv::Mat(picture::unit_square_homography(q)));
  const int w = r.blackhat.cols, h = r.blackhat.rows;
  std::vector<double> out(us.size());
  // Points off the object are zeroed, so summing all 15 values and dividing by count gives the
  // mean of the points on the object only.
  float values[BAND_ROWS];
  for (size_t i = 0; i < us.size(); ++i) {
    int count = 0;
    for (int j = 0; j < BAND_ROWS; ++j) {
      const cv::Point2f p = xy[i * BAND_ROWS + static_cast<size_t>(j)];
      const int col = cell(p.x, w), row = cell(p.y, h);
      values[j] = 0.0f;
      if (col < 0 || row < 0 || !r.mask.at<uint8_t>(row, col)) continue;
      values[j] = r.blackhat.at<float>(row, col);
      ++count;
    }
    // At least 8 of the 15 band points must lie on the object; 7 yields NaN.
    out[i] = count >= 8 ? static_cast<double>(numeric::sum(std::span<const float>(values))) / count
                        : kNaN;
  }
  return out;
}

int seam_peak(std::span<const double> prof) {
  const auto nans = std::count_if(prof.begin(), prof.end(), [](double x) { return std::isnan(x); });
  // With 301 columns, 90 NaN (29.9 %) pass and 91 (30.2 %) fail.
  if (prof.empty() || static_cast<double>(nans) / static_cast<double>(prof.size()) > 0.3) return -1;
  const int k = nanargmax(prof);
  return k >= 0 && prof[static_cast<size_t>(k)] >= 3.0 ? k : -1;
}

std::vector<SeamTrack> track_seams(const std::string& run, const pyjson::Value& quads, int64_t n,
                                   std::span<const double> seams, double win) {
  std::vector<SeamTrack> out;
  for (double s : seams) {
    SeamTrack t{"u", s, std::vector<double>(static_cast<size_t>(std::max<int64_t>(n, 0)), kNaN)};
    const auto us = numeric::linspace(s - win, s + win, 301);
    for (int64_t i = 0; i < n; ++i) {
      const auto q = quad_ok(quads, i);
      if (!q) continue;
      const auto prof = band_profile(*q, *seam_response(run, i), us);
      const int k = seam_peak(prof);
      if (k < 0) continue;
      // The offset is measured from the nominal u and converted to pixels by the decal's width. If
      // the decal slides 3 px right over a fixed seam, the seam appears 3 px to the left, so the
      // offset is -3.
      t.track[static_cast<size_t>(i)] = (us[static_cast<size_t>(k)] - s) * decal_width(*q);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<double> detect_seams(const std::string& run, const pyjson::Value& quads, int64_t n,
                                   int samples, double lo, double hi, double min_peak,
                                   double min_ratio) {
  if (samples < 0) throw std::invalid_argument("number of sampled frames must be non-negative");
  const auto us = numeric::linspace(lo, hi, 301);
  std::vector<std::vector<double>> profiles;
  for (double x :
       numeric::linspace(0.0, static_cast<double>(n - 1), static_cast<size_t>(samples))) {
    const int64_t f = static_cast<int64_t>(x);  // truncation toward zero, as the frame list
    const auto q = quad_ok(quads, f);
    if (!q) continue;
    profiles.push_back(band_profile(*q, *seam_response(run, f), us));
  }
  // At least half the samples must have a usable Quad: for 12 samples, 6 profiles.
  if (profiles.empty() || static_cast<int>(profiles.size()) < samples / 2) return std::nullopt;
  std::vector<double> med(us.size()), column(profiles.size());
  for (size_t i = 0; i < us.size(); ++i) {
    for (size_t j = 0; j < profiles.size(); ++j) column[j] = profiles[j][i];
    // nanmedian per column lets a frame's NaN columns drop out without voiding the column.
    med[i] = numeric::nanmedian(column);
  }
  const int k = nanargmax(med);
  if (k < 0) return std::nullopt;
  const double peak = med[static_cast<size_t>(k)];
  // The peak must pass an absolute floor and also stand above the profile's own typical level.
  if (peak < min_peak || peak < min_ratio * numeric::nanmedian(med)) return std::nullopt;
  return us[static_cast<size_t>(k)];
}

std::vector<double> cut_positions(const cv::Mat& cut) {
  if (cut.dims != 2 || cut.channels() != 1)
    throw std::invalid_argument("a cut mask is a two-dimensional array of one channel");
  // No rows: every column sums to 0, and 0 is not above 0.4 * 0.
  if (cut.rows == 0 || cut.cols == 0) return {};
  cv::Mat sums;
  cv::reduce(cut, sums, 0, cv::REDUCE_SUM, CV_64F);
  const double least = 0.4 * cut.rows;
  std::vector<std::vector<int>> groups;
  for (int c = 0; c < cut.cols; ++c) {
    // With 10 rows the bar is 4: a column set in 4 rows is dropped, and one set in 5 rows is kept.
    if (!(sums.at<double>(0, c) > least)) continue;
    // A gap of more than 3 columns starts a new cut, so columns 10 and 13 join while 10 and 14
    // split.
    if (groups.empty() || c - groups.back().back() > 3) groups.emplace_back();
    groups.back().push_back(c);
  }
  std::vector<double> out;
  for (const auto& g : groups) {
    double total = 0.0;
    for (int c : g) total += c;
    // Example: columns {10, 13} of 40 give 11.5 / 40.
    out.push_back(total / static_cast<double>(g.size()) / cut.cols);
  }
  return out;
}

}  // namespace lv::landmarks
