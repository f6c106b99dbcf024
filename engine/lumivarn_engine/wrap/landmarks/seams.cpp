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

struct SeamMemo {
  std::mutex mu;
  std::map<SeamKey, SeamPair> entries;
};

SeamMemo& seam_memo() {
  static SeamMemo memo;
  static std::once_flag hooked;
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

// How far a response pixel reaches into the raw pictures: the closing by 9 x 1
// spans 8 columns each way, the blur (sigma 0.8) 3 pixels, the erosion by 15
// 7 pixels. Crops start and end on multiples of kLanes columns (or at the
// frame's edge), so that the blur's vector code meets every column at the same
// place of its blocks as in the whole frame and gives the same float bits.
constexpr int kColumnReach = 8 + 3;
constexpr int kRowReach = 7;
constexpr int kLanes = 64;

// The response over `part` (inside the frame) of the grey picture g and the
// mask picture m, both of frame size.
SeamPair compute_part(const cv::Mat& g, const cv::Mat& m, const cv::Rect& part) {
  auto r = std::make_shared<SeamResponse>();
  r->frame = g.size();
  r->origin = part.tl();
  if (part.empty()) return r;
  const int xa = std::max(part.x - kColumnReach, 0) / kLanes * kLanes;
  const int xb = std::min((part.br().x + kColumnReach + kLanes - 1) / kLanes * kLanes, g.cols);
  const int ya = std::max(part.y - kRowReach, 0), yb = std::min(part.br().y + kRowReach, g.rows);
  const cv::Rect crop(xa, ya, xb - xa, yb - ya);
  const cv::Rect inner = part - crop.tl();
  cv::Mat hat;
  cv::morphologyEx(smooth_picture(g(crop)), hat, cv::MORPH_BLACKHAT,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 1)));
  r->blackhat = hat(inner).clone();
  r->mask = erode_object(m(crop), 15)(inner).clone();
  return r;
}

// Both pictures of frame f, read as smooth_gray and object_mask read them.
std::pair<cv::Mat, cv::Mat> seam_pictures(const std::string& run, int64_t f) {
  const cv::Mat g = load_image(run, f, "frame");
  if (g.empty()) throw std::runtime_error("cannot read picture " + frame_path(run, f));
  const cv::Mat m = load_image(run, f, "mask");
  if (m.empty()) throw std::runtime_error("cannot read picture " + mask_path(run, f));
  if (m.size() != g.size())
    throw std::runtime_error("mask " + mask_path(run, f) + " (" + size_text(m) +
                             ") differs in size from frame " + frame_path(run, f) + " (" +
                             size_text(g) + ")");
  return {g, m};
}

// A requested region cut to a frame of `size`.
cv::Rect cut_to(const cv::Rect& region, cv::Size size) {
  return region & cv::Rect(cv::Point(0, 0), size);
}

bool covers(const SeamResponse& r, const cv::Rect& region) {
  const cv::Rect need = cut_to(region, r.frame_size());
  return need.empty() || (need & r.region()) == need;
}

// Truncation toward zero of a picture coordinate, or -1 when it is not a
// sampled pixel (beyond 0..limit-2, or not finite).
int cell(float x, int limit) {
  const float t = std::trunc(x);
  if (!(t >= 0.0f && t < static_cast<float>(limit - 1))) return -1;
  return static_cast<int>(t);
}

// The band's points in frame pixels, u-major, BAND_ROWS per u.
std::vector<cv::Point2f> band_points(const picture::QuadD& q, std::span<const double> us) {
  static const std::vector<double> vs = numeric::linspace(0.2, 0.8, BAND_ROWS);
  std::vector<cv::Point2f> grid, xy;
  grid.reserve(us.size() * BAND_ROWS);
  for (double u : us)
    for (double v : vs) grid.emplace_back(static_cast<float>(u), static_cast<float>(v));
  if (!grid.empty())
    cv::perspectiveTransform(grid, xy, cv::Mat(picture::unit_square_homography(q)));
  return xy;
}

// The pixels the band's points may sample, whatever the frame's size: the box
// of their truncated coordinates that are not negative.
cv::Rect band_region(std::span<const cv::Point2f> xy) {
  constexpr float kFar = 1 << 29;  // beyond any frame, and no int overflow
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  for (const cv::Point2f& p : xy) {
    const float tx = std::trunc(p.x), ty = std::trunc(p.y);
    if (!(tx >= 0.0f && ty >= 0.0f)) continue;  // NaN too
    const int x = static_cast<int>(std::min(tx, kFar)), y = static_cast<int>(std::min(ty, kFar));
    if (x1 < 0) {
      x0 = x1 = x;
      y0 = y1 = y;
    }
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  return x1 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

std::vector<double> profile_of(std::span<const cv::Point2f> xy, const SeamResponse& r,
                               size_t n_us) {
  const cv::Size size = r.frame_size();
  const cv::Rect held = r.region();
  std::vector<double> out(n_us);
  float values[BAND_ROWS];
  for (size_t i = 0; i < n_us; ++i) {
    int count = 0;
    for (int j = 0; j < BAND_ROWS; ++j) {
      const cv::Point2f p = xy[i * BAND_ROWS + static_cast<size_t>(j)];
      const int col = cell(p.x, size.width), row = cell(p.y, size.height);
      values[j] = 0.0f;
      if (col < 0 || row < 0) continue;
      if (!held.contains({col, row}))
        throw std::out_of_range("pixel (" + std::to_string(col) + ", " + std::to_string(row) +
                                ") lies outside the seam response's region");
      const int y = row - held.y, x = col - held.x;
      if (!r.mask.at<uint8_t>(y, x)) continue;
      values[j] = r.blackhat.at<float>(y, x);
      ++count;
    }
    out[i] = count >= 8 ? static_cast<double>(numeric::sum(std::span<const float>(values))) / count
                        : kNaN;
  }
  return out;
}

double decal_width(const picture::QuadD& q) {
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

SeamPair seam_response(const std::string& run, int64_t f, const cv::Rect& region) {
  SeamMemo& memo = seam_memo();
  SeamKey key{run, f, _version(frame_path(run, f)), _version(mask_path(run, f))};
  cv::Rect want = region;
  {
    std::lock_guard lock(memo.mu);
    if (const auto it = memo.entries.find(key); it != memo.entries.end()) {
      if (covers(*it->second, region)) return it->second;
      want |= it->second->region();
    }
  }
  // Computed outside the lock; a pair another thread stored meanwhile wins
  // when it covers the region.
  const auto [g, m] = seam_pictures(run, f);
  // Files read once more with the module's fast reads off: the whole frame.
  const SeamPair value =
      compute_part(g, m, FAST() ? cut_to(want, g.size()) : cv::Rect({}, g.size()));
  std::lock_guard lock(memo.mu);
  if (const auto it = memo.entries.find(key); it != memo.entries.end()) {
    if (covers(*it->second, region)) return it->second;
    it->second = value;
    return value;
  }
  if (memo.entries.size() > SEAM_MEMO_LIMIT) memo.entries.clear();
  memo.entries.emplace(std::move(key), value);
  return value;
}

SeamPair seam_response(const std::string& run, int64_t f) {
  constexpr int kFar = 1 << 29;
  return seam_response(run, f, cv::Rect(0, 0, kFar, kFar));
}

size_t seam_memo_size() {
  SeamMemo& memo = seam_memo();
  std::lock_guard lock(memo.mu);
  return memo.entries.size();
}

std::vector<double> band_profile(const picture::QuadD& q, const SeamResponse& r,
                                 std::span<const double> us) {
  return profile_of(band_points(q, us), r, us.size());
}

int seam_peak(std::span<const double> prof) {
  const auto nans = std::count_if(prof.begin(), prof.end(), [](double x) { return std::isnan(x); });
  if (prof.empty() || static_cast<double>(nans) / static_cast<double>(prof.size()) > 0.3) return -1;
  const int k = nanargmax(prof);
  return k >= 0 && prof[static_cast<size_t>(k)] >= 3.0 ? k : -1;
}

std::vector<SeamTrack> track_seams(const std::string& run, const pyjson::Value& quads, int64_t n,
                                   std::span<const double> seams, double win) {
  std::vector<SeamTrack> out;
  std::vector<std::vector<double>> us;
  for (double s : seams) {
    out.push_back(
        {"u", s, std::vector<double>(static_cast<size_t>(std::max<int64_t>(n, 0)), kNaN)});
    us.push_back(numeric::linspace(s - win, s + win, 301));
  }
  if (seams.empty()) return out;
  // Frame by frame, all seams at once: the frame's response is computed once,
  // over the pixels the seams' bands read.
  std::vector<std::vector<cv::Point2f>> points(seams.size());
  for (int64_t i = 0; i < n; ++i) {
    const auto q = quad_ok(quads, i);
    if (!q) continue;
    cv::Rect need;
    for (size_t k = 0; k < seams.size(); ++k) {
      points[k] = band_points(*q, us[k]);
      need |= band_region(points[k]);
    }
    const SeamPair r = seam_response(run, i, need);
    for (size_t k = 0; k < seams.size(); ++k) {
      const int p = seam_peak(profile_of(points[k], *r, us[k].size()));
      if (p < 0) continue;
      out[k].track[static_cast<size_t>(i)] =
          (us[k][static_cast<size_t>(p)] - seams[k]) * decal_width(*q);
    }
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
    const auto points = band_points(*q, us);
    profiles.push_back(profile_of(points, *seam_response(run, f, band_region(points)), us.size()));
  }
  if (profiles.empty() || static_cast<int>(profiles.size()) < samples / 2) return std::nullopt;
  std::vector<double> med(us.size()), column(profiles.size());
  for (size_t i = 0; i < us.size(); ++i) {
    for (size_t j = 0; j < profiles.size(); ++j) column[j] = profiles[j][i];
    med[i] = numeric::nanmedian(column);
  }
  const int k = nanargmax(med);
  if (k < 0) return std::nullopt;
  const double peak = med[static_cast<size_t>(k)];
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
    if (!(sums.at<double>(0, c) > least)) continue;
    if (groups.empty() || c - groups.back().back() > 3) groups.emplace_back();
    groups.back().push_back(c);
  }
  std::vector<double> out;
  for (const auto& g : groups) {
    double total = 0.0;
    for (int c : g) total += c;
    out.push_back(total / static_cast<double>(g.size()) / cut.cols);
  }
  return out;
}

}  // namespace lv::landmarks
