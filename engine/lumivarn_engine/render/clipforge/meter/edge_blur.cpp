/*
 * Estimates how blurred an object's edge is in a grayscale picture. Profiles of 41 samples are
 * taken across the mask's longest outline along its normals. Each profile's step and steepest
 * slope give a Gaussian sigma, and robust statistics over the sigmas give the defocus and, when a
 * motion is given, a motion blur length. prepare does the shared work; the two samplers (one remap
 * for all profiles, or one per profile) both feed robust_spread, so they agree. Environment
 * settings are read once into a static, and an atomic override can switch which sampler
 * measure_edge_blur uses.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"
#include "support/env.hpp"
#include "support/numeric.hpp"

namespace lv::clipforge {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kSamples = 41;      // -10 .. +10 px in 0.5 px steps
// A measured 2.0 thus means sqrt(4 - 0.49), about 1.87 px, of real blur.
constexpr double kPreBlur = 0.7;  // removed in quadrature from the estimates
// A Gaussian-blurred step of height h has its steepest slope at h / (sqrt(2 pi) sigma).
constexpr double kSqrt2Pi = 2.5066;

// Otherwise 0 forces the per-profile sampler and 1 the single-remap one.
std::atomic<int> g_fast_override{-1};  // -1: the setting read at start

EdgeBlur failure(bool motion_given) {
  EdgeBlur r;
  r.defocus = kNaN;
  // Without a motion the length stays unset, so "not asked" differs from "not measurable".
  if (motion_given) r.motion_length = kNaN;
  return r;
}

// Longest outer outline of the mask (first among equals), or empty.
std::vector<cv::Point> longest_outline(const cv::Mat& mask) {
  if (mask.dims != 2 || mask.channels() != 1)
    throw std::invalid_argument("edge blur: mask must be H x W");
  cv::Mat m8;  // findContours leaves its input alone: no copy of an 8-bit mask
  if (mask.depth() == CV_8U)
    m8 = mask;
  else
    mask.convertTo(m8, CV_8U);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(m8, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  if (contours.empty()) return {};
  auto it = std::max_element(contours.begin(), contours.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
  return *it;
}

// Everything both meters share before sampling: the candidate outline points
// with their normals, the motion direction and the pre-blurred picture around
// the candidates.
struct Prepared {
  int H = 0, W = 0;
  bool has_dir = false;
  cv::Point2d dir;
  std::vector<cv::Point2d> pts, normals;
  cv::Mat blurred;  // CV_32F, its top-left at `origin`
  cv::Point2d origin;
};

// False when the outline is too short (the failure result).
bool prepare(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre, double radius,
             std::optional<cv::Point2d> motion, Prepared& p) {
  const std::vector<cv::Point> outline = longest_outline(mask);
  // The outline check comes before the picture check, so an empty mask gives the failure result
  // even for a colour picture.
  if (outline.size() < 30) return false;
  if (gray.dims != 2 || gray.channels() != 1)
    throw std::invalid_argument("edge blur: gray must be a two-dimensional picture");
  p.H = gray.rows;
  p.W = gray.cols;
  if (motion) {
    const double len = std::hypot(motion->x, motion->y);
    // A motion under 1 px gives no direction, so no profile counts as along it and the length ends
    // up NaN.
    if (len >= 1.0) {
      p.has_dir = true;
      p.dir = {motion->x / len, motion->y / len};
    }
  }
  const size_t n = outline.size();
  // Every fourth outline point is a candidate. It must lie within radius of centre and at least 13
  // px inside the picture, so its ±10 px profile stays inside.
  for (size_t k = 0; k < n; k += 4) {
    const cv::Point2d pt(outline[k]);
    if (std::hypot(pt.x - centre.x, pt.y - centre.y) > radius) continue;
    if (!(pt.x > 12 && pt.x < p.W - 13 && pt.y > 12 && pt.y < p.H - 13)) continue;
    // The tangent spans three points either side and wraps round the closed outline. The normal's
    // sign follows the winding; profile_sigma uses absolute differences, so the sign does not
    // matter.
    const cv::Point2d t = cv::Point2d(outline[(k + 3) % n]) - cv::Point2d(outline[(k + n - 3) % n]);
    const double tl = std::hypot(t.x, t.y);
    if (tl < 1e-6) continue;
    p.pts.push_back(pt);
    p.normals.push_back({-t.y / tl, t.x / tl});
  }
  // With no candidates, both callers still end in the failure result: the fast sampler at once,
  // the full one through robust_spread's minimum of eight.
  if (p.pts.empty()) return true;
  // Blur only the neighbourhood of the profiles. The blur runs on a view into
  // the picture, so OpenCV takes its border from the real neighbouring pixels
  // and the values equal those of a whole-picture blur.
  int x0 = p.W, y0 = p.H, x1 = 0, y1 = 0;
  for (const auto& pt : p.pts) {
    x0 = std::min(x0, static_cast<int>(pt.x));
    y0 = std::min(y0, static_cast<int>(pt.y));
    x1 = std::max(x1, static_cast<int>(pt.x) + 1);
    y1 = std::max(y1, static_cast<int>(pt.y) + 1);
  }
  constexpr int kReach = 12;  // profile half-length + interpolation
  // The candidates' bounding box, widened by 12 px and cut to the picture, contains every sample
  // position of every profile.
  const cv::Rect roi =
      cv::Rect(x0 - kReach, y0 - kReach, x1 - x0 + 2 * kReach, y1 - y0 + 2 * kReach) &
      cv::Rect(0, 0, p.W, p.H);
  cv::Mat src = gray;
  // No scaling is applied, so intensities keep the 0..1 range the 0.12 step gate assumes.
  if (gray.depth() != CV_32F) gray.convertTo(src, CV_32F);
  cv::GaussianBlur(src(roi), p.blurred, cv::Size(0, 0), kPreBlur);
  p.origin = cv::Point2d(roi.x, roi.y);
  return true;
}

void profile_maps(const Prepared& p, size_t i, float* mx, float* my) {
  const cv::Point2d pt = p.pts[i], nrm = p.normals[i];
  for (int j = 0; j < kSamples; ++j) {
    const double s = -10.0 + 0.5 * j;
    mx[j] = static_cast<float>(pt.x + s * nrm.x - p.origin.x);
    my[j] = static_cast<float>(pt.y + s * nrm.y - p.origin.y);
  }
}

// Sigma estimate of one profile, or NaN when it fails the gates.
double profile_sigma(const float* v) {
  double head = 0, tail = 0;
  for (int i = 0; i < 5; ++i) {
    head += v[i];
    tail += v[kSamples - 5 + i];
  }
  // The step compares the 5-sample means at either end. The steepest adjacent difference, divided
  // by the 0.5 px spacing, is the slope per pixel.
  const double step = std::fabs(tail / 5.0 - head / 5.0);
  double slope = 0;
  for (int i = 1; i < kSamples; ++i)
    slope = std::max(slope, std::fabs(static_cast<double>(v[i]) - v[i - 1]));
  slope /= 0.5;
  // Example: step 0.5 and slope 0.1 per px give 0.5 / (2.5066 * 0.1), about 1.99 px. A step of
  // 0.12 or less, such as a 0.45..0.55 edge, is dropped.
  if (!(step > 0.12 && slope > 0.0001)) return kNaN;
  return step / (kSqrt2Pi * slope);
}

bool along_motion(const Prepared& p, cv::Point2d nrm) {
  // |cos| > 0.8 puts the normal within about 37 degrees of the motion, in either direction.
  return p.has_dir && std::fabs(nrm.x * p.dir.x + nrm.y * p.dir.y) > 0.8;
}

}  // namespace

const Settings& settings() {
  // A function-local static is initialised once, even under concurrent first calls.
  static const Settings s = [] {
    Settings out{};
    // Any value but "0" (the empty text included) keeps the fast paths.
    out.fast_edge_blur = lv::env::str("LUMIVARN_FAST_EDGE_BLUR", "1") != "0";
    out.fast_wrap_uv = lv::env::str("LUMIVARN_FAST_WRAP_UV", "1") != "0";
    out.logo_blur_floor = lv::env::number("LUMIVARN_LOGO_BLUR_FLOOR", "0.35");
    out.logo_warp_sigma = lv::env::number("LUMIVARN_LOGO_WARP_SIGMA", "0.6");
    return out;
  }();
  return s;
}

void load_settings() {
  (void)settings();
}

bool fast_edge_blur() {
  const int o = g_fast_override.load(std::memory_order_relaxed);
  // A relaxed load is enough because the flag guards no other data.
  return o < 0 ? settings().fast_edge_blur : o != 0;
}

void set_fast_edge_blur(bool on) {
  g_fast_override.store(on ? 1 : 0);
}

EdgeBlur measure_edge_blur(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre,
                           double radius, std::optional<cv::Point2d> motion) {
  return fast_edge_blur() ? edge_blur_fast(gray, mask, centre, radius, motion)
                          : edge_blur_full(gray, mask, centre, radius, motion);
}

EdgeBlur robust_spread(const std::vector<double>& sigmas, const std::vector<double>& along,
                       bool motion_given) {
  if (sigmas.size() < 8) return failure(motion_given);
  // The 30th percentile leans towards the sharper profiles. A P of 0.7 or less gives a defocus of
  // 0.
  const double P = numeric::percentile(sigmas, 30.0);
  EdgeBlur r;
  r.defocus = std::sqrt(std::max(P * P - kPreBlur * kPreBlur, 0.0));
  if (!motion_given) return r;
  if (along.size() < 4) {
    r.motion_length = kNaN;
    return r;
  }
  const double M = numeric::median(along);
  const double base = std::max(P, kPreBlur);
  // The base removes defocus, never less than the pre-blur, in quadrature from the median along
  // the motion. 3.46, about sqrt 12, turns a uniform streak's sigma into its length; M = 3 and P =
  // 2 give 3.46 * sqrt 5, about 7.74.
  const double E = std::sqrt(std::max(M * M - base * base, 0.0));
  r.motion_length = std::isfinite(E) ? 3.46 * E : kNaN;
  return r;
}

// All profiles sampled in one remap.
EdgeBlur edge_blur_fast(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre, double radius,
                        std::optional<cv::Point2d> motion) {
  const bool given = motion.has_value();
  Prepared p;
  if (!prepare(gray, mask, centre, radius, motion, p) || p.pts.empty()) return failure(given);
  const int K = static_cast<int>(p.pts.size());
  // Row i of the maps holds profile i's 41 sample positions, so one remap yields a K x 41 picture
  // of all the profiles.
  cv::Mat mx(K, kSamples, CV_32F), my(K, kSamples, CV_32F), prof;
  for (int i = 0; i < K; ++i)
    profile_maps(p, static_cast<size_t>(i), mx.ptr<float>(i), my.ptr<float>(i));
  cv::remap(p.blurred, prof, mx, my, cv::INTER_LINEAR);
  std::vector<double> sigmas, along;
  for (int i = 0; i < K; ++i) {
    const double s = profile_sigma(prof.ptr<float>(i));
    if (std::isnan(s)) continue;
    sigmas.push_back(s);
    if (along_motion(p, p.normals[static_cast<size_t>(i)])) along.push_back(s);
  }
  return robust_spread(sigmas, along, given);
}

// One profile at a time.
EdgeBlur edge_blur_full(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre, double radius,
                        std::optional<cv::Point2d> motion) {
  const bool given = motion.has_value();
  Prepared p;
  if (!prepare(gray, mask, centre, radius, motion, p)) return failure(given);
  std::vector<double> sigmas, along;
  // A single 1 x 41 map pair is refilled and remapped for each candidate point.
  cv::Mat mx(1, kSamples, CV_32F), my(1, kSamples, CV_32F), prof;
  for (size_t i = 0; i < p.pts.size(); ++i) {
    profile_maps(p, i, mx.ptr<float>(0), my.ptr<float>(0));
    cv::remap(p.blurred, prof, mx, my, cv::INTER_LINEAR);
    const double s = profile_sigma(prof.ptr<float>(0));
    if (std::isnan(s)) continue;
    sigmas.push_back(s);
    if (along_motion(p, p.normals[i])) along.push_back(s);
  }
  return robust_spread(sigmas, along, given);
}

}  // namespace lv::clipforge
