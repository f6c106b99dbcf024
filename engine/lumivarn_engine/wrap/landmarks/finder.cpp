/*
 * Ranks textured points on the object in one reference frame. Both find and find_features build a
 * 0/1 zone and AND it with the eroded object mask. For find the zone is an enlarged Quad; for
 * find_features it is a band mapped through the decal's unit-square homography. Window energies of
 * the Sobel derivatives then become a strength map, and repeated maxima are taken, clearing a
 * template-sized rectangle after each. find runs this once per axis and thresholds afterwards;
 * find_features runs it once on the vertical gradient with an early stop.
 */
#include "engine/lumivarn_engine/wrap/landmarks/finder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/clean_cap.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/picture/homography.hpp"

namespace lv::landmarks {

namespace {

// Turns a missing or unusable Quad into std::invalid_argument naming the frame.
picture::QuadD usable_quad(const pyjson::Value& quads, int64_t ref) {
  const auto q = quad_ok(quads, ref);
  if (!q) throw std::invalid_argument("frame " + std::to_string(ref) + " has no usable quad");
  return *q;
}

// The object mask eroded so that a kept point has the template window and two
// more pixels on every side on the object.
cv::Mat object_margin(const std::string& run, int64_t ref, cv::Size frame) {
  const cv::Mat m = load_image(run, ref, "mask");
  if (m.empty()) throw std::runtime_error("cannot read picture " + mask_path(run, ref));
  if (m.size() != frame)
    throw std::runtime_error("mask " + mask_path(run, ref) + " is " + std::to_string(m.cols) +
                             " x " + std::to_string(m.rows) + ", its frame " +
                             std::to_string(frame.width) + " x " + std::to_string(frame.height));
  // Mask values above 127 count as object, so a grey 90 does not. The kernel reaches HALF_W + 2
  // pixels to each side and HALF_H + 2 up and down, so a pixel survives only when that whole
  // rectangle is object.
  cv::Mat bin = (m > 127) & 1, out;
  cv::erode(bin, out, cv::Mat::ones(2 * HALF_H + 5, 2 * HALF_W + 5, CV_8U));
  return out;
}

// Root of the window mean of the squared Sobel gradients, never negative.
struct Energies {
  cv::Mat rx, ry;  // float32
};
Energies energies(const cv::Mat& g) {
  cv::Mat gx, gy;
  cv::Sobel(g, gx, CV_32F, 1, 0);
  cv::Sobel(g, gy, CV_32F, 0, 1);
  auto root_mean = [](const cv::Mat& d) {
    cv::Mat sq = d.mul(d), mean;
    // boxFilter normalizes by default, giving the window mean of the squared derivative.
    cv::boxFilter(sq, mean, -1, cv::Size(2 * HALF_W + 1, 2 * HALF_H + 1));
    cv::Mat out(mean.size(), CV_32F);
    for (int y = 0; y < mean.rows; ++y) {
      const float* in = mean.ptr<float>(y);
      float* o = out.ptr<float>(y);
      // The clamp keeps sqrt defined for any slightly negative mean left by float sums.
      for (int x = 0; x < mean.cols; ++x) o[x] = std::sqrt(std::max(in[x], 0.0f));
    }
    return out;
  };
  return {root_mean(gx), root_mean(gy)};
}

// along * min(1, across / (share * along + 1e-6)) in float32, 0 where `ok` is not set.
cv::Mat strength(const cv::Mat& along, const cv::Mat& across, float share, const cv::Mat& ok) {
  cv::Mat s(along.size(), CV_32F);
  for (int y = 0; y < s.rows; ++y) {
    const float* a = along.ptr<float>(y);
    const float* c = across.ptr<float>(y);
    const uint8_t* k = ok.ptr<uint8_t>(y);
    float* o = s.ptr<float>(y);
    for (int x = 0; x < s.cols; ++x) {
      // With share 0.25: along 10 and across 1 give 10 x min(1, 1 / 2.5) = 4, while across 5 gives
      // 10; the 1e-6 keeps the division finite where along is 0.
      const float den = share * a[x] + 1e-06f;
      o[x] = k[x] ? a[x] * std::min(1.0f, c[x] / den) : 0.0f;
    }
  }
  return s;
}

struct Pick {
  cv::Point at;
  double value;
};

// Repeated maximum with the template rectangle cleared around each pick;
// `stop` is asked before each pick is taken.
template <class Stop>
std::vector<Pick> pick(cv::Mat s, int count, Stop stop) {
  std::vector<Pick> picks;
  for (int i = 0; i < count; ++i) {
    double best;
    cv::Point at;
    cv::minMaxLoc(s, nullptr, &best, nullptr, &at);
    // A maximum of 0 means the zone is used up; `stop` sees the picks so far and the candidate
    // value.
    if (best <= 0 || stop(picks, best)) break;
    picks.push_back({at, best});
    // Both corners are inclusive, so a (2 HALF_W + 1) x (2 HALF_H + 1) block around the pick is
    // zeroed and the next maximum lies outside it.
    cv::rectangle(s, cv::Point(at.x - HALF_W, at.y - HALF_H),
                  cv::Point(at.x + HALF_W, at.y + HALF_H), cv::Scalar(0), cv::FILLED);
  }
  return picks;
}

cv::Mat filled(cv::Size size, const std::vector<cv::Point2d>& corners) {
  cv::Mat zone = cv::Mat::zeros(size, CV_8U);
  std::vector<cv::Point> pts;
  for (const auto& c : corners) pts.emplace_back(to_int32(c.x), to_int32(c.y));
  // Fills the corners as a convex polygon with 1, matching the 0/1 object margin for the AND.
  cv::fillConvexPoly(zone, pts, cv::Scalar(1));
  return zone;
}

}  // namespace

std::vector<Landmark> find(const std::string& run, const pyjson::Value& quads, int64_t ref,
                           int count) {
  const cv::Mat g = smooth_gray(run, ref);
  const picture::QuadD q = usable_quad(quads, ref);
  cv::Point2d c(0, 0);
  for (const auto& p : q) c += p;
  // The centre is the mean of the four corners.
  c = {c.x / 4, c.y / 4};
  std::vector<cv::Point2d> zone_corners;
  for (const auto& p : q)
    zone_corners.push_back({c.x + (p.x - c.x) * 1.1, c.y + (p.y - c.y) * 1.9});
  const cv::Mat ok = filled(g.size(), zone_corners) & object_margin(run, ref, g.size());
  const Energies e = energies(g);

  std::vector<Landmark> out;
  // "v" ranks by the vertical energy with the horizontal one as the across term, "u" the other way
  // round; "v" comes first in the result.
  const std::pair<const char*, cv::Mat> axes[] = {{"v", strength(e.ry, e.rx, 0.25f, ok)},
                                                  {"u", strength(e.rx, e.ry, 0.25f, ok)}};
  for (const auto& [axis, s] : axes) {
    // Every pick up to count is taken, and weak ones are dropped afterwards at 0.15 of the first;
    // with count 0 no pick is made and thr stays 0.
    const auto picks = pick(s, count, [](const std::vector<Pick>&, double) { return false; });
    const double thr = picks.empty() ? 0.0 : 0.15 * picks.front().value;
    for (const Pick& p : picks)
      if (p.value >= thr) out.push_back({cv::Point2d(p.at.x, p.at.y), axis});
  }
  return out;
}

std::vector<cv::Point2d> find_features(const std::string& run, const pyjson::Value& quads,
                                       int64_t ref, int k) {
  const cv::Mat g = smooth_gray(run, ref);
  const picture::QuadD q = usable_quad(quads, ref);
  const cv::Matx33d m = picture::unit_square_homography(q);
  const double cap = clean_cap(run);
  // In unit-square coordinates t is the top of the clean square centred at 0.5 with side 1 / cap,
  // and the band runs from 0.75 to 0.05 of that side above it; for cap 2, t = 0.25, a = -0.125, b
  // = 0.225.
  const double t = 0.5 - 0.5 / cap, a = t - 0.75 / cap, b = t - 0.05 / cap;
  const float af = static_cast<float>(a), bf = static_cast<float>(b);
  const std::vector<cv::Point2f> band = {{0, af}, {1, af}, {1, bf}, {0, bf}};
  std::vector<cv::Point2f> mapped;
  // The band's corners go through the homography into image pixels.
  cv::perspectiveTransform(band, mapped, cv::Mat(m));
  const cv::Mat ok = filled(g.size(), std::vector<cv::Point2d>(mapped.begin(), mapped.end())) &
                     object_margin(run, ref, g.size());
  const Energies e = energies(g);
  const auto picks =
      pick(strength(e.ry, e.rx, 0.3f, ok), k, [](const std::vector<Pick>& taken, double s) {
        return !taken.empty() && s < 0.2 * taken.front().value;
      });
  std::vector<cv::Point2d> out;
  for (const Pick& p : picks) out.emplace_back(p.at.x, p.at.y);
  return out;
}

}  // namespace lv::landmarks
