/*
 * Measures, for each frame pair f to f + 1, how the object moves at the four Quad corners, and can
 * store that list as a JSON cache. object_motion first returns an existing cache file unchanged.
 * Otherwise it tries control_tracks once: when they load, each usable Quad goes through affine_fit
 * and no frame is read. Without them it loads frames pairwise, reusing the previous pair's second
 * image, and narrows feature masks from the object mask. It then tracks features forward and back
 * with track_in, keeps RANSAC inliers and reduces them to per-corner median shifts. Pairs it
 * cannot measure stay none and are tallied in Outcomes for the verbose summary line.
 */
#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/lumivarn_engine/imgkit/imgkit.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/files/face_files.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "support/fileio.hpp"

namespace lv::landmarks {

namespace fs = std::filesystem;

std::optional<ControlTracks> control_tracks(const std::string& run) {
  // A broken archive must not stop the measurement: flow measures instead.
  try {
    return headfollow::load_control_tracks(run);
  } catch (const std::exception&) {
    // Any std::exception-derived error becomes none, so a broken archive sends the caller to the
    // flow path. Exceptions of other types still propagate.
    return std::nullopt;
  }
}

std::string outcome_text(const std::vector<std::pair<std::string, int64_t>>& counts) {
  std::string s = "{";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) s += ", ";
    // Keys are single-quoted and joined in the given order. For example, {("noquad", 2),
    // ("fewtrack", 1)} gives {'noquad': 2, 'fewtrack': 1}.
    s += "'" + counts[i].first + "': " + std::to_string(counts[i].second);
  }
  return s + "}";
}

std::string motion_json(const ObjectMotion& m) {
  pyjson::Array out;
  out.reserve(m.size());
  for (const auto& e : m) {
    // Unmeasured entries become JSON null, so list positions still match frame indices.
    if (!e) {
      out.emplace_back(nullptr);
      continue;
    }
    pyjson::Array corners;
    // Each measured entry is written as four [dx, dy] pairs in corner order, which is why a
    // measured first entry starts the text with "[[[".
    for (const auto& c : *e) corners.push_back(pyjson::Value::array({c.x, c.y}));
    out.emplace_back(std::move(corners));
  }
  return pyjson::dumps(pyjson::Value(std::move(out)));
}

ObjectMotion motion_from_json(const pyjson::Value& v, const std::string& what) {
  auto bad = [&](size_t i) {
    return std::invalid_argument(what + ": entry " + std::to_string(i) +
                                 " is neither null nor four [dx, dy] pairs");
  };
  // A top-level object such as {} is rejected here, before any entry is read.
  if (!v.is_array()) throw std::invalid_argument(what + ": not a JSON array");
  ObjectMotion out;
  const auto& a = v.as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) {
      // An empty optional keeps the position of a null entry.
      out.emplace_back();
      continue;
    }
    // An entry needs exactly four elements. In [[1, 2]] the single entry [1, 2] has two, so it
    // throws.
    if (!a[i].is_array() || a[i].size() != 4) throw bad(i);
    CornerMotion m;
    for (size_t c = 0; c < 4; ++c) {
      const auto& p = a[i].at(c);
      if (!p.is_array() || p.size() != 2 || !p.at(0).is_number() || !p.at(1).is_number())
        throw bad(i);
      // The length is never compared with any frame count, so a cache of any length comes back as
      // stored.
      m[c] = {p.at(0).as_double(), p.at(1).as_double()};
    }
    out.emplace_back(m);
  }
  return out;
}

namespace {

// Per-outcome counts in first-count order.
struct Outcomes {
  std::vector<std::pair<std::string, int64_t>> counts;
  // A linear search keeps first-seen order, so the summary lists outcomes in the order they first
  // occurred.
  void add(const std::string& key) {
    for (auto& [k, c] : counts)
      if (k == key) {
        ++c;
        return;
      }
    counts.emplace_back(key, 1);
  }
};

struct Tracked {
  std::vector<cv::Point2f> a, b;  // consistent tracks in frame f and f + 1
};

// The Quad scaled by `factor` about c, as a 255-filled polygon ANDed into fm.
void limit_to_quad(cv::Mat& fm, const picture::QuadD& q, cv::Point2d c, double factor) {
  std::vector<cv::Point> poly;
  for (const auto& p : q) {
    // Clamping keeps far corners or large factors within int32 range before conversion. The
    // polygon is then drawn clipped to fm's size.
    const double x = std::clamp(c.x + (p.x - c.x) * factor, -100000.0, 100000.0);
    const double y = std::clamp(c.y + (p.y - c.y) * factor, -100000.0, 100000.0);
    poly.emplace_back(to_int32(x), to_int32(y));
  }
  cv::Mat area = cv::Mat::zeros(fm.size(), CV_8U);
  cv::fillConvexPoly(area, poly, cv::Scalar(255));
  // fm is overwritten in place with the intersection of the base mask and the scaled Quad, which
  // is why callers pass a clone.
  cv::bitwise_and(fm, area, fm);
}

// One feature mask: features of g0 in fm tracked to g1 and back; the tracks
// whose round trip ends within 1 px, when at least min_pts of them.
std::optional<Tracked> track_in(const cv::Mat& g0, const cv::Mat& g1, const cv::Mat& fm,
                                int min_pts) {
  const cv::Mat pts = imgkit::good_features_in_mask(g0, 400, 0.005, 7, fm, 7);
  // An empty result (for example a flat frame) or fewer than min_pts candidates gives up before
  // any flow is computed.
  if (pts.empty() || static_cast<int64_t>(pts.total()) < min_pts) return std::nullopt;
  std::vector<cv::Point2f> p0(pts.begin<cv::Point2f>(), pts.end<cv::Point2f>());
  std::vector<cv::Point2f> p1, pb;
  std::vector<uint8_t> st, st2;
  std::vector<float> err;
  const cv::Size win(21, 21);
  cv::calcOpticalFlowPyrLK(g0, g1, p0, p1, st, err, win, 4);
  // The second pass tracks the forward results from g1 back to g0, so each point can be checked by
  // its round trip.
  cv::calcOpticalFlowPyrLK(g1, g0, p1, pb, st2, err, win, 4);
  Tracked t;
  for (size_t i = 0; i < p0.size(); ++i) {
    const float dx = pb[i].x - p0[i].x, dy = pb[i].y - p0[i].y;
    // Both passes must succeed, and the back-tracked point must land strictly within 1 px of its
    // start. A round trip off by (0.6, 0.8) has length 1.0 and is dropped.
    if (st[i] == 1 && st2[i] == 1 && std::sqrt(dx * dx + dy * dy) < 1.0f) {
      t.a.push_back(p0[i]);
      t.b.push_back(p1[i]);
    }
  }
  // The count is checked again because the round-trip filter can remove enough tracks to fall
  // below min_pts.
  if (static_cast<int64_t>(t.a.size()) < min_pts) return std::nullopt;
  return t;
}

void write_cache(const std::string& path, const ObjectMotion& m) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent folder to create.
  if (!parent.empty()) fs::create_directories(parent);
  fileio::write_atomic(path, motion_json(m));
}

}  // namespace

ObjectMotion object_motion(const std::string& run, const pyjson::Value& quads, int64_t n,
                           const MotionOptions& opt) {
  // An empty cache path counts the same as no cache.
  const bool cached = opt.cache && !opt.cache->empty();
  // A hit returns before any frame is read or anything is printed.
  if (cached && fs::exists(*opt.cache))
    return motion_from_json(pyjson::load_file(*opt.cache), *opt.cache);

  // A negative n gives an empty list. Every entry starts as none, and index n - 1 is never
  // assigned because the loop stops at f + 1 < n.
  ObjectMotion out(static_cast<size_t>(std::max<int64_t>(n, 0)));
  Outcomes outcomes;
  // Loaded once per call. When present, every pair takes the affine path, and no frame, mask or
  // outcome tally is touched.
  const auto ctrl = control_tracks(run);
  cv::Mat prev;
  for (int64_t f = 0; f + 1 < n; ++f) {
    // A frame missing from quads throws std::out_of_range here, which ends the call before any
    // cache is written.
    const auto q = quad_ok(quads, f);
    if (ctrl) {
      if (q) {
        const std::vector<cv::Point2d> corners(q->begin(), q->end());
        if (auto r = affine_fit(*ctrl, f, corners, opt.near))
          out[f] = CornerMotion{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
      }
      continue;
    }
    // prev carries frame f + 1 into the next pair, so each frame is loaded once. An empty g1
    // leaves prev empty, so the next pair reloads that frame.
    const cv::Mat g0 = prev.empty() ? load_image(run, f, "frame") : prev;
    const cv::Mat g1 = load_image(run, f + 1, "frame");
    prev = g1;
    // A missing or unreadable frame is tallied under noquad, the same as a missing Quad.
    if (!q || g0.empty() || g1.empty()) {
      outcomes.add("noquad");
      continue;
    }
    const int h = g0.rows, w = g0.cols;
    cv::Point2d c(0, 0);
    for (const auto& p : *q) c += p;
    c *= 0.25;
    // The range is half-open. A centre at x = w is offscreen, while x = 0 is on screen.
    if (!(0 <= c.x && c.x < w && 0 <= c.y && c.y < h)) {
      outcomes.add("offscreen");
      continue;
    }
    cv::Mat inner, outer;
    std::error_code ec;
    // With the error_code overload, a filesystem error counts as no mask instead of throwing.
    if (fs::exists(mask_path(run, f), ec)) {
      const cv::Mat mk = load_image(run, f, "mask");
      // A mask whose size differs from the frame is ignored, so the full-frame fallback below is
      // used.
      if (!mk.empty() && mk.rows == h && mk.cols == w) {
        const cv::Mat m = mk > 127;
        // Erosion by 9 × 9 keeps the object's interior away from its edge. Dilation by 31 × 31
        // adds a margin around it for the wider attempts.
        cv::erode(m, inner, cv::Mat::ones(9, 9, CV_8U));
        cv::dilate(m, outer, cv::Mat::ones(31, 31, CV_8U));
      }
    }
    if (inner.empty()) {
      // With no usable mask, both bases cover the whole frame.
      inner = cv::Mat(h, w, CV_8U, cv::Scalar(255));
      outer = inner;
    }
    struct Attempt {
      const cv::Mat* base;
      double factor;  // 0: no limit
    };
    // Attempts widen step by step: the inner mask within the Quad scaled by opt.grow, then the
    // outer mask within the Quad scaled by 5, then the outer mask unlimited. The first attempt
    // with enough consistent tracks wins.
    const Attempt attempts[] = {{&inner, opt.grow}, {&outer, 5.0}, {&outer, 0.0}};
    std::optional<Tracked> tracked;
    for (const auto& at : attempts) {
      // A clone is needed because limit_to_quad writes into fm, and outer may share its data with
      // inner.
      cv::Mat fm = at.base->clone();
      if (at.factor != 0.0) limit_to_quad(fm, *q, c, at.factor);
      tracked = track_in(g0, g1, fm, opt.min_pts);
      if (tracked) break;
    }
    if (!tracked) {
      outcomes.add("fewtrack");
      continue;
    }
    const double m = static_cast<double>(tracked->a.size());
    const auto flags = ransac_inliers(tracked->a, tracked->b);
    std::vector<cv::Point2f> p, d;
    if (flags)
      for (size_t i = 0; i < tracked->a.size(); ++i)
        if ((*flags)[i]) {
          p.push_back(tracked->a[i]);
          d.push_back(tracked->b[i] - tracked->a[i]);
        }
    // At least 40 % of the consistent tracks must be inliers, and never fewer than 8. With 50
    // tracks, 20 inliers are needed; with 15 tracks, 8 are needed.
    if (!flags || static_cast<double>(p.size()) < std::max(0.4 * m, 8.0)) {
      outcomes.add("ransac");
      continue;
    }
    const std::vector<cv::Point2d> corners(q->begin(), q->end());
    // d holds each inlier's displacement from f to f + 1. opt.near sets how many inliers feed each
    // corner's median.
    const auto shifts = nearest_median_shifts(p, d, corners, opt.near);
    out[f] = CornerMotion{shifts[0], shifts[1], shifts[2], shifts[3]};
  }
  if (opt.verbose) {
    // The count includes entries filled from control tracks.
    const auto measured = std::count_if(out.begin(), out.end(), [](const auto& e) { return e; });
    std::cout << "object_motion: " << outcome_text(outcomes.counts) << " measured " << measured
              << std::endl;
  }
  // The cache is written only after every pair has been handled; an exception earlier leaves no
  // file.
  if (cached) write_cache(*opt.cache, out);
  return out;
}

}  // namespace lv::landmarks
