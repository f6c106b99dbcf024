// Keeping the sticker on the wall: corners around it, the background's
// frame-to-frame motion, and the similarity M that the wall points follow.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedscreen {

namespace {

const cv::Size kWallWin(21, 21), kMotionWin(15, 15);
constexpr int kLevels = 3;

// 1 where the keep-out map, stretched to `size` (nearest), is 0, within
// `part` of that size (the whole by default).
cv::Mat free_of(const cv::Mat& keepout, cv::Size size, cv::Rect part = cv::Rect()) {
  if (part.empty()) part = cv::Rect(cv::Point(0, 0), size);
  cv::Mat big;
  cv::resize(keepout, big, size, 0, 0, cv::INTER_NEAREST);
  cv::Mat out(part.size(), CV_8U);
  for (int y = 0; y < part.height; ++y) {
    const uchar* k = big.ptr<uchar>(part.y + y) + part.x;
    uchar* d = out.ptr<uchar>(y);
    for (int x = 0; x < part.width; ++x) d[x] = k[x] == 0 ? 1 : 0;
  }
  return out;
}

cv::Point2d apply(const cv::Matx23d& A, double x, double y) {
  return {A(0, 0) * x + A(0, 1) * y + A(0, 2), A(1, 0) * x + A(1, 1) * y + A(1, 2)};
}

double det2(const cv::Matx23d& A) {
  return A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
}

float dist_f(const cv::Point2f& a, const cv::Point2f& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Partial affine (similarity) by RANSAC; nullopt when OpenCV finds none.
std::optional<cv::Matx23d> similarity(const std::vector<cv::Point2f>& from,
                                      const std::vector<cv::Point2f>& to, double thresh,
                                      int& inliers) {
  std::vector<uchar> inl;
  const cv::Mat G = cv::estimateAffinePartial2D(from, to, inl, cv::RANSAC, thresh);
  if (G.empty()) return std::nullopt;
  inliers = static_cast<int>(std::count(inl.begin(), inl.end(), uchar(1)));
  return cv::Matx23d(G);
}

}  // namespace

std::vector<cv::Point2f> WallSticker::feature_mask(const cv::Mat& gray,
                                                   const cv::Mat& person) const {
  const int H = gray.rows, W = gray.cols;
  const std::optional<Shares> r = where_now();
  if (!r) throw std::logic_error("feature_mask needs a placed sticker");
  const double x = (*r)[0] * W, y = (*r)[1] * H, w = (*r)[2] * W, h = (*r)[3] * H;
  // Clamped a step beyond the frame, so that the drawn rectangle is the same
  // as with the unclamped corners.
  auto corner = [](double v, int lo, int hi) {
    if (!std::isfinite(v)) throw std::domain_error("wall sticker rectangle is not finite");
    return static_cast<int>(std::clamp(v, double(lo), double(hi)));
  };
  const cv::Point p1(corner(std::max(0.0, x - 1.5 * w), 0, W + 1),
                     corner(std::max(0.0, y - 1.5 * h), 0, H + 1));
  const cv::Point p2(corner(std::min(double(W), x + 2.5 * w), -1, W),
                     corner(std::min(double(H), y + 2.5 * h), -1, H));
  cv::Rect area(0, 0, W, H);
  if (!(p1.x >= W || p1.y >= H || p2.x < 0 || p2.y < 0))
    area = cv::Rect(p1, cv::Point(p2.x + 1, p2.y + 1)) & area;
  std::vector<cv::Point2f> corners;
  if (area.empty()) return corners;
  // The search runs where the mask is set, with a margin for what its corner
  // measure and local-maximum test read around a pixel: the same corners as
  // on the whole frame at a fraction of the work, none without a free pixel.
  const cv::Mat free = free_of(person_keepout(person), gray.size(), area);
  const cv::Rect set = cv::boundingRect(free);
  if (set.empty()) return corners;
  const int margin = 4;
  const cv::Rect roi = cv::Rect(area.x + set.x - margin, area.y + set.y - margin,
                                set.width + 2 * margin, set.height + 2 * margin) &
                       cv::Rect(0, 0, W, H);
  cv::Mat mask(roi.size(), CV_8U, cv::Scalar(0));
  free(set).copyTo(mask(set + area.tl() - roi.tl()));
  cv::goodFeaturesToTrack(gray(roi), corners, 120, 0.01, 8, mask);
  for (cv::Point2f& c : corners)
    c += cv::Point2f(static_cast<float>(roi.x), static_cast<float>(roi.y));
  return corners;
}

std::optional<double> WallSticker::background_motion(const cv::Mat& gray, const cv::Mat& person) {
  keep_background(gray, person);
  return measure_background(gray.size());
}

void WallSticker::keep_background(const cv::Mat& gray, const cv::Mat& person) {
  BgFrame cur = shrink_background(gray);
  cur.free = free_of(person_keepout(person), cur.g.size());
  bg_before_ = std::exchange(bg_prev_, std::move(cur));
}

WallSticker::BgFrame WallSticker::shrink_background(const cv::Mat& gray) {
  BgFrame cur;
  cv::resize(gray, cur.g, background_size(gray.size()), 0, 0, cv::INTER_AREA);
  // The pyramid (with derivatives) serves as the target now and as the source
  // next time: the tracker would otherwise build it twice a frame.
  cv::buildOpticalFlowPyramid(cur.g, cur.pyr, kMotionWin, kLevels);
  return cur;
}

cv::Size WallSticker::background_size(cv::Size frame) {
  const double s = static_cast<double>(TRACK_WIDTH) / frame.width;
  return {TRACK_WIDTH, static_cast<int>(lv::pyfmt::round_to_int(frame.height * s))};
}

std::optional<double> WallSticker::measure_background(cv::Size frame) const {
  return background_shift(background_corners(), frame);
}

std::vector<cv::Point2f> WallSticker::background_corners() const {
  return bg_prev_ ? corners_between(bg_before_, bg_prev_->free) : std::vector<cv::Point2f>();
}

std::vector<cv::Point2f> WallSticker::corners_between(const std::optional<BgFrame>& prev,
                                                      const cv::Mat& free) {
  std::vector<cv::Point2f> p0;
  if (prev && prev->g.size() == free.size())
    cv::goodFeaturesToTrack(prev->g, p0, 200, 0.01, 6, prev->free.mul(free));
  return p0;
}

std::optional<double> WallSticker::background_shift(const std::vector<cv::Point2f>& p0,
                                                    cv::Size frame) const {
  const double s = static_cast<double>(TRACK_WIDTH) / frame.width;
  const std::optional<BgFrame>&prev = bg_before_, &cur = bg_prev_;
  if (p0.size() < 12) return std::nullopt;
  std::vector<cv::Point2f> p1, p0r;
  std::vector<uchar> st, st2;
  cv::calcOpticalFlowPyrLK(prev->pyr, cur->pyr, p0, p1, st, cv::noArray(), kMotionWin, kLevels);
  cv::calcOpticalFlowPyrLK(cur->pyr, prev->pyr, p1, p0r, st2, cv::noArray(), kMotionWin, kLevels);
  std::vector<cv::Point2f> a, b;
  for (size_t i = 0; i < p0.size(); ++i)
    if (st[i] == 1 && st2[i] == 1 && dist_f(p0r[i], p0[i]) < 0.5f) {
      a.push_back(p0[i]);
      b.push_back(p1[i]);
    }
  if (a.size() < 12) return std::nullopt;
  int inliers = 0;
  const std::optional<cv::Matx23d> G = similarity(a, b, 0.5, inliers);
  if (!G || inliers < std::max(10.0, 0.5 * static_cast<double>(a.size()))) return std::nullopt;
  const cv::Rect& sp = *spot;
  const cv::Point2d m = apply(M, sp.x + sp.width / 2.0, sp.y + sp.height / 2.0);
  const cv::Point2d c(m.x * s, m.y * s);
  const cv::Point2d moved = apply(*G, c.x, c.y);
  return std::hypot(moved.x - c.x, moved.y - c.y) / s;
}

void WallSticker::prepare_tracking(const cv::Mat& gray) {
  // Each frame's pyramid is built once and serves as the target now and as
  // the source on the next frame; derivatives only where tracking starts.
  if (prev_pyr_.levels().empty() || prev_pyr_.source().data != prev_gray.data)
    prev_pyr_.build(prev_gray, kWallWin, kLevels);
  prev_pyr_.fill(cur_points);
  cur_pyr_.build(gray, kWallWin, kLevels);
}

void WallSticker::track_points(std::vector<cv::Point2f>& p1, std::vector<uchar>& st,
                               std::vector<cv::Point2f>& p0r, std::vector<uchar>& st2) {
  cv::calcOpticalFlowPyrLK(prev_pyr_.levels(), cur_pyr_.levels(), cur_points, p1, st, cv::noArray(),
                           kWallWin, kLevels);
  // Back only from the points found forward: each point is tracked on its
  // own, and the others fail the check anyway.
  std::vector<cv::Point2f> found;
  std::vector<size_t> idx;
  for (size_t i = 0; i < p1.size(); ++i)
    if (st[i] == 1) {
      found.push_back(p1[i]);
      idx.push_back(i);
    }
  p0r.assign(p1.size(), cv::Point2f());
  st2.assign(p1.size(), 0);
  if (!found.empty()) {
    std::vector<cv::Point2f> back;
    std::vector<uchar> st_back;
    cur_pyr_.fill(found);
    cv::calcOpticalFlowPyrLK(cur_pyr_.levels(), prev_pyr_.levels(), found, back, st_back,
                             cv::noArray(), kWallWin, kLevels);
    for (size_t k = 0; k < idx.size(); ++k) {
      p0r[idx[k]] = back[k];
      st2[idx[k]] = st_back[k];
    }
  }
  // The older buffers are rebuilt on the next frame.
  std::swap(prev_pyr_, cur_pyr_);
}

void WallSticker::follow_wall(const cv::Mat& gray, const cv::Mat& person) {
  if (cur_points.empty()) {
    keep_background(gray, person);
    ref_points.clear();
    cur_points.clear();
    top_up_points(gray, person, {}, {});
    return;
  }
  if (prev_gray.size() != gray.size())
    throw std::invalid_argument("wall follow: the previous frame has another size");
  if (ref_points.size() != cur_points.size())
    throw std::logic_error("wall follow: point sets of different lengths");

  // The background's copy and its corners (the motion is read only when the
  // points disagree with M: measured while a move goes on, else only once it
  // is asked for), then the wall points.
  std::optional<double> shift;
  const bool measured = wall_moved_;
  BgFrame bg = shrink_background(gray);
  bg.free = free_of(person_keepout(person), bg.g.size());
  std::vector<cv::Point2f> corners, p1, p0r;
  std::vector<uchar> st, st2;
  if (measured) corners = corners_between(bg_prev_, bg.free);
  bg_before_ = std::exchange(bg_prev_, std::move(bg));
  prepare_tracking(gray);
  track_points(p1, st, p0r, st2);
  if (measured) shift = background_shift(corners, gray.size());

  const int H = gray.rows, W = gray.cols;
  std::vector<cv::Point2f> ref, cur;
  for (size_t i = 0; i < p1.size(); ++i) {
    const bool inside = p1[i].x >= 0 && p1[i].x < W && p1[i].y >= 0 && p1[i].y < H;
    if (st[i] == 1 && st2[i] == 1 && dist_f(p0r[i], cur_points[i]) < 1.0f && inside) {
      ref.push_back(ref_points[i]);
      cur.push_back(p1[i]);
    }
  }

  // Points on or near the person take no part in the estimate.
  const cv::Mat keepout = person_keepout(person);
  const int ph = person.rows, pw = person.cols;
  const size_t N = cur.size();
  std::vector<bool> free(N), use(N), keep(N), fit(N);
  for (size_t i = 0; i < N; ++i) {
    const int cx = std::clamp(static_cast<int>(cur[i].x * static_cast<float>(pw) / W), 0, pw - 1);
    const int cy = std::clamp(static_cast<int>(cur[i].y * static_cast<float>(ph) / H), 0, ph - 1);
    free[i] = keepout.at<uchar>(cy, cx) == 0;
  }
  use = free;
  bool moved = false;
  const size_t n_free = std::count(free.begin(), free.end(), true);
  if (n_free > 0) {
    size_t n_fit = 0;
    for (size_t i = 0; i < N; ++i) {
      const cv::Point2d q = apply(M, ref[i].x, ref[i].y);
      fit[i] = use[i] && std::hypot(cur[i].x - q.x, cur[i].y - q.y) < FOLLOW_PX;
      n_fit += fit[i];
    }
    moved = static_cast<double>(n_fit) < std::max(6.0, FOLLOW_SHARE * static_cast<double>(n_free));
    if (moved) {
      // Disagreement counts as camera motion only when the background confirms
      // it: by at least FOLLOW_PX summed over the frames M has disagreed, so a
      // slow pan is followed once it has moved that far.
      if (!measured) shift = measure_background(gray.size());
      if (shift) held_motion_ += *shift;
      if (held_motion_ < FOLLOW_PX) std::fill(use.begin(), use.end(), false);
    } else {
      use = fit;
    }
  }
  if (!moved) held_motion_ = 0.0;
  wall_moved_ = moved;
  keep = free;

  const size_t n_use = std::count(use.begin(), use.end(), true);
  if (n_use >= 8) {
    std::vector<cv::Point2f> a, b;
    for (size_t i = 0; i < N; ++i)
      if (use[i]) {
        a.push_back(ref[i]);
        b.push_back(cur[i]);
      }
    int inliers = 0;
    if (const std::optional<cv::Matx23d> cand = similarity(a, b, 2.0, inliers)) {
      const cv::Rect& sp = *spot;
      const double cx = sp.x + sp.width / 2.0, cy = sp.y + sp.height / 2.0;
      const cv::Point2d cc = apply(*cand, cx, cy), cm = apply(M, cx, cy);
      const double jump = std::hypot(cc.x - cm.x, cc.y - cm.y);
      const double zoom = std::sqrt(std::abs(det2(*cand)) / std::max(std::abs(det2(M)), 1e-9));
      const bool accept = inliers >= std::max(6.0, 0.5 * static_cast<double>(n_use)) &&
                          zoom > 0.87 && zoom < 1.15 && (moved || jump < 3 * FOLLOW_PX);
      if (accept) {
        for (size_t i = 0; i < N; ++i) {
          const cv::Point2d q = apply(*cand, ref[i].x, ref[i].y);
          keep[i] = free[i] && std::hypot(cur[i].x - q.x, cur[i].y - q.y) < 2.0;
        }
        const double k = jump < 3 ? 0.3 : (jump < 20 ? 0.8 : 1.0);
        M = (1 - k) * M + k * (*cand);
        held_motion_ = 0.0;
      }
    }
  }

  std::vector<cv::Point2f> nref, ncur;
  size_t n_keep = 0;
  for (size_t i = 0; i < N; ++i) {
    n_keep += keep[i];
    if (keep[i] || !free[i]) {
      nref.push_back(ref[i]);
      ncur.push_back(cur[i]);
    }
  }
  ref_points = std::move(nref);
  cur_points = std::move(ncur);
  if (n_keep < 40) top_up_points(gray, person, ref_points, cur_points);
}

void WallSticker::top_up_points(const cv::Mat& gray, const cv::Mat& person,
                                std::vector<cv::Point2f> ref, std::vector<cv::Point2f> cur) {
  const std::vector<cv::Point2f> found = feature_mask(gray, person);
  if (found.empty()) return;
  const cv::Matx33d A(M(0, 0), M(0, 1), M(0, 2), M(1, 0), M(1, 1), M(1, 2), 0, 0, 1);
  cv::Matx33d inv;
  if (cv::invert(A, inv, cv::DECOMP_LU) == 0 || !cv::checkRange(inv))
    throw std::runtime_error("wall transform is singular");
  for (const cv::Point2f& p : found) {
    if (ref.size() >= MAX_WALL_POINTS) break;
    const double bx = inv(0, 0) * p.x + inv(0, 1) * p.y + inv(0, 2);
    const double by = inv(1, 0) * p.x + inv(1, 1) * p.y + inv(1, 2);
    ref.emplace_back(static_cast<float>(bx), static_cast<float>(by));
    cur.push_back(p);
  }
  ref.resize(std::min(ref.size(), MAX_WALL_POINTS));
  cur.resize(std::min(cur.size(), MAX_WALL_POINTS));
  ref_points = std::move(ref);
  cur_points = std::move(cur);
}

}  // namespace lv::feedscreen
