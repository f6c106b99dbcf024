/*
 * Tracks points with classical OpenCV optical flow, behind the online and dense tracker
 * interfaces. LkTracker::track_frame starts from query points on the first call; each later call
 * takes the previous call's LkState and runs pyramidal Lucas-Kanade forwards and back. Points that
 * fail that round trip are carried along by the motion of the points that pass it.
 * DisTracker::forward_sliding chains DIS flow between neighbouring frames into per-pixel flow
 * relative to frame 0, with a forward-backward consistency score as visibility.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"

namespace lv::trackers {

namespace {

// Keeps this frame's pyramid so the next call can reuse it as the previous frame instead of
// rebuilding it.
struct LkState : OnlineState {
  std::vector<cv::Mat> pyr;  // the frame's pyramid with derivatives
  Points pts;
};

// Bounds include the last pixel centre, so a 256-wide frame accepts x from 0 up to 255.0.
bool inside(const cv::Point2f& p, cv::Size s) {
  return p.x >= 0 && p.y >= 0 && p.x <= s.width - 1 && p.y <= s.height - 1;
}

// Reorders its own copy, and needs a non-empty vector; with an even count it picks the upper
// middle, e.g. {1,2,3,4} gives 3.
float median(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

OnlineStep LkTracker::track_frame(const cv::Mat& frame, const Points* query,
                                  std::shared_ptr<OnlineState> state) {
  if (frame.empty()) throw std::invalid_argument("online tracker: empty frame");
  cv::Mat gray;
  // A single-channel frame is used as it is; any other frame is converted as BGR.
  if (frame.channels() == 1)
    gray = frame;
  else
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  auto next = std::make_shared<LkState>();
  cv::buildOpticalFlowPyramid(gray, next->pyr, cv::Size(WIN, WIN), LEVELS, true);
  OnlineStep step;
  if (query) {
    next->pts = *query;
    // Query points are not tracked, only placed; each is visible when it lies inside the frame.
    for (const auto& p : next->pts) step.visible.push_back(inside(p, gray.size()));
  } else {
    auto* prev = dynamic_cast<LkState*>(state.get());
    // A null state, or a state made by another tracker, fails the cast.
    if (!prev) throw std::invalid_argument("online tracker: no state and no query points");
    const size_t n = prev->pts.size();
    Points fwd, back;
    std::vector<uint8_t> st_f, st_b;
    std::vector<float> err;
    const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
    // With no points both flow calls are skipped, and the loop below does not run.
    if (n > 0) {
      cv::calcOpticalFlowPyrLK(prev->pyr, next->pyr, prev->pts, fwd, st_f, err, cv::Size(WIN, WIN),
                               LEVELS, crit);
      cv::calcOpticalFlowPyrLK(next->pyr, prev->pyr, fwd, back, st_b, err, cv::Size(WIN, WIN),
                               LEVELS, crit);
    }
    std::vector<size_t> good, lost;
    step.visible.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      // Example: a point at (10,10) flows to (13,10) and back to (10.5,10), a round-trip error of
      // 0.5; it is kept if that is within FB_MAX and (13,10) lies inside the frame.
      const bool ok = st_f[i] && st_b[i] && cv::norm(back[i] - prev->pts[i]) <= FB_MAX &&
                      inside(fwd[i], gray.size());
      (ok ? good : lost).push_back(i);
      step.visible[i] = ok;
    }
    // Points the check dropped follow the motion of the ones it kept, so they
    // can be found again where they come back into view.
    if (!lost.empty() && !good.empty()) {
      Points a, b, from, to;
      for (size_t i : good) a.push_back(prev->pts[i]), b.push_back(fwd[i]);
      cv::Mat h;
      // Needs at least 8 kept points, with a 2 px RANSAC threshold; below that, or when no
      // homography is found, the median shift is used.
      if (good.size() >= 8) h = cv::findHomography(a, b, cv::RANSAC, 2.0);
      for (size_t i : lost) from.push_back(prev->pts[i]);
      if (!h.empty()) {
        cv::perspectiveTransform(from, to, h);
      } else {
        std::vector<float> dx, dy;
        for (size_t k = 0; k < a.size(); ++k)
          dx.push_back(b[k].x - a[k].x), dy.push_back(b[k].y - a[k].y);
        // Example: kept points moving (1,0), (2,1) and (5,0) give a shift of (2,0).
        const cv::Point2f shift(median(dx), median(dy));
        for (const auto& p : from) to.push_back(p + shift);
      }
      for (size_t k = 0; k < lost.size(); ++k) fwd[lost[k]] = to[k];
    } else {
      // With no kept points, the lost points stay where they were in the previous frame.
      for (size_t i : lost) fwd[i] = prev->pts[i];
    }
    // Estimated positions of lost points are stored too, so the next frame tracks from them.
    next->pts = fwd;
  }
  step.points = next->pts;
  step.state = std::move(next);
  return step;
}

DenseOutput DisTracker::forward_sliding(const std::vector<cv::Mat>& clip, int iters) {
  DenseOutput out;
  // An empty clip gives empty flow and visibility.
  if (clip.empty()) return out;
  const cv::Size size = clip[0].size();
  std::vector<cv::Mat> gray(clip.size());
  for (size_t t = 0; t < clip.size(); ++t) {
    if (clip[t].size() != size)
      throw std::invalid_argument("dense tracker: frames of different sizes");
    // Frames are taken as RGB, as the dense caller supplies them.
    cv::cvtColor(clip[t], gray[t], cv::COLOR_RGB2GRAY);
  }
  auto dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  dis->setVariationalRefinementIterations(std::max(iters, 1));
  cv::Mat base(size, CV_32FC2);
  // Each pixel holds its own (x, y); pos[0] is the row.
  base.forEach<cv::Point2f>(
      [](cv::Point2f& p, const int* pos) { p = cv::Point2f(pos[1], pos[0]); });
  cv::Mat acc = cv::Mat::zeros(size, CV_32FC2);
  cv::Mat ones = cv::Mat::ones(size, CV_32F), zeros = cv::Mat::zeros(size, CV_32F);
  // Frame 0 gets zero flow and visibility channels (0, 1): channel 1 is the score and channel 0
  // its complement.
  out.flow.push_back(acc.clone());
  cv::Mat v0;
  cv::merge(std::vector<cv::Mat>{zeros, ones}, v0);
  out.vis.push_back(v0);
  const float k = 1.f / (2.f * FB_SIGMA * FB_SIGMA);
  for (size_t t = 1; t < clip.size(); ++t) {
    cv::Mat f, b, fs, bs;
    dis->calc(gray[t - 1], gray[t], f);
    dis->calc(gray[t], gray[t - 1], b);
    // Where each frame-0 pixel lies in frame t-1.
    const cv::Mat pos = base + acc;
    cv::remap(f, fs, pos, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const cv::Mat moved = pos + fs;
    // The backward flow is read at the landing points, so for a consistent pixel fs + bs is close
    // to zero.
    cv::remap(b, bs, moved, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    acc += fs;
    cv::Mat score(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
      const auto* m = moved.ptr<cv::Point2f>(y);
      const auto* e1 = fs.ptr<cv::Point2f>(y);
      const auto* e2 = bs.ptr<cv::Point2f>(y);
      float* s = score.ptr<float>(y);
      for (int x = 0; x < size.width; ++x) {
        const cv::Point2f e = e1[x] + e2[x];
        // The score is exp(-|e|^2 / (2 FB_SIGMA^2)): an error of FB_SIGMA gives about 0.61. A
        // pixel that lands outside the frame scores 0.
        s[x] = inside(m[x], size) ? std::exp(-(e.x * e.x + e.y * e.y) * k) : 0.f;
      }
    }
    cv::Mat v;
    cv::merge(std::vector<cv::Mat>{1.f - score, score}, v);
    // cv::Mat copies share data, and acc is updated in place on the next step, so each frame needs
    // its own copy.
    out.flow.push_back(acc.clone());
    out.vis.push_back(v);
  }
  return out;
}

}  // namespace lv::trackers
