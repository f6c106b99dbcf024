/*
 * Follows a landmark from a reference frame in both directions by template matching, and keeps
 * only the part of each direction that a tracking-back test confirms. match_track carries a
 * template, a rounded centre and that centre's sub-pixel remainder from frame to frame, and stops
 * at the first frame that fails a test. confirmed_direction first tracks outward. It then tracks
 * from every step-th result back to ref and judges those returns in order. track runs the two
 * directions side by side and puts (ref, pt) first. parallel_for shares only an atomic index and
 * the first exception between threads.
 */
#include "engine/lumivarn_engine/wrap/landmarks/tracker.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "support/numeric.hpp"

namespace lv::landmarks {

namespace {

// round() of a position: half to even.
cv::Point nearest(cv::Point2d p) {
  // Rejects NaN, infinity and magnitudes over 1e9 before the int casts, so the throw ends
  // match_track.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::abs(p.x) > 1e9 || std::abs(p.y) > 1e9)
    throw std::invalid_argument("landmark position is not a usable number");
  return {static_cast<int>(numeric::round_half_even(p.x)),
          static_cast<int>(numeric::round_half_even(p.y))};
}

bool fits(cv::Point c, std::pair<int, int> shape) {
  return c.y - HALF_H >= 0 && c.x - HALF_W >= 0 && c.y + HALF_H <= shape.first &&
         c.x + HALF_W <= shape.second;
}

cv::Mat cut_template(const FrameView& frame, cv::Point c) {
  return frame.window(c.y - HALF_H, c.y + HALF_H, c.x - HALF_W, c.x + HALF_W);
}

// Parabolic peak offset from the scores left, centre and right of it.
double peak_offset(float l, float c, float r) {
  // Only a negative second difference, which is a true maximum, gives an offset. For example, l
  // 0.8, c 1.0 and r 0.9 give den -0.3 and an offset of 0.5 x -0.1 / -0.3 = +0.167, towards the
  // higher side.
  const double den = static_cast<double>(l) - 2.0 * c + r;
  return den < 0 ? 0.5 * (static_cast<double>(l) - r) / den : 0.0;
}

}  // namespace

const cv::Point2d* find_frame(const Track& t, int64_t f) {
  for (const auto& [g, p] : t)
    if (g == f) return &p;
  return nullptr;
}

Track match_track(const std::string& run, int64_t start, cv::Point2d pt,
                  std::span<const int64_t> frames) {
  Track out;
  std::unordered_map<int64_t, size_t> slot;  // a frame given twice keeps its first place
  cv::Point2d p = pt;
  cv::Point c = nearest(p);
  cv::Mat tpl;
  {
    // The start frame is needed only for the first template, and its view ends with this scope,
    // before tracking begins.
    const FrameView first(run, start);
    if (!fits(c, {first.rows(), first.cols()})) return out;
    tpl = cut_template(first, c);
  }
  // This is the sub-pixel part of pt that the rounded template centre leaves out, and it is added
  // back to every match. For example, pt (200.3, 141.5) rounds to (200, 142), giving rem (0.3,
  // -0.5).
  cv::Point2d rem = p - cv::Point2d(c);
  const int search = static_cast<int>(SEARCH());
  const int64_t refresh = REFRESH();
  int64_t k = 0;
  cv::Mat score;
  for (int64_t f : frames) {
    const FrameView frame(run, f);
    const std::pair<int, int> shape(frame.rows(), frame.cols());
    c = nearest(p);
    const int y0 = c.y - HALF_H - search, y1 = c.y + HALF_H + search;
    const int x0 = c.x - HALF_W - search, x1 = c.x + HALF_W + search;
    if (y0 < 0 || x0 < 0 || y1 > shape.first || x1 > shape.second) break;
    cv::matchTemplate(frame.window(y0, y1, x0, x1), tpl, score, cv::TM_CCOEFF_NORMED);
    double s;
    cv::Point m;
    cv::minMaxLoc(score, nullptr, &s, nullptr, &m);
    if (s < 0.6) break;
    double sx = 0, sy = 0;
    // A peak on the edge of the score map has no neighbour on that side, so its offset on that
    // axis stays 0.
    if (m.x > 0 && m.x < score.cols - 1)
      sx = peak_offset(score.at<float>(m.y, m.x - 1), score.at<float>(m.y, m.x),
                       score.at<float>(m.y, m.x + 1));
    if (m.y > 0 && m.y < score.rows - 1)
      sy = peak_offset(score.at<float>(m.y - 1, m.x), score.at<float>(m.y, m.x),
                       score.at<float>(m.y + 1, m.x));
    // m is the template's top-left shift inside the window, so x0 + m.x + HALF_W is the matched
    // centre. A peak at m = (search, search) lands back on c, which leaves p = c + sub-pixel
    // offset + rem.
    p = cv::Point2d(static_cast<double>(x0 + m.x + HALF_W) + sx + rem.x,
                    static_cast<double>(y0 + m.y + HALF_H) + sy + rem.y);
    // The position is clamped into the frame and truncated only for the mask test; p itself is
    // stored unclamped.
    const double my = std::min(std::max(p.y, 0.0), static_cast<double>(shape.first - 1));
    const double mx = std::min(std::max(p.x, 0.0), static_cast<double>(shape.second - 1));
    if (!inside_mask(run, f, static_cast<int>(my), static_cast<int>(mx), 3)) break;
    // A frame listed twice is matched again and overwrites its first entry in place, so the
    // track's order is kept.
    if (auto it = slot.find(f); it != slot.end()) {
      out[it->second].second = p;
    } else {
      slot.emplace(f, out.size());
      out.emplace_back(f, p);
    }
    ++k;
    if (k % refresh == 0 && s > 0.8) {
      const cv::Point nc = nearest(p);
      if (fits(nc, shape)) {
        // The new template is cut around p rounded, and rem is reset to p's own remainder, so
        // later positions are measured from the new centre.
        tpl = cut_template(frame, nc);
        rem = p - cv::Point2d(nc);
      }
    }
  }
  return out;
}

namespace {

// Runs f(0) .. f(count - 1) on up to the machine's cores, this thread
// included; the first exception is rethrown once all have finished.
template <class F>
void parallel_for(size_t count, F f) {
  // The worker count never exceeds count. With count 0 no thread starts and work() returns at
  // once.
  const size_t workers = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mu;
  auto work = [&] {
    // Each index is claimed exactly once through the shared atomic. After an exception the
    // remaining indices still run to the end.
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard lock(error_mu);
        if (!error) error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

// The frames of one direction from ref that the forward-backward check confirms.
Track confirmed_direction(const std::string& run, int64_t ref, cv::Point2d pt, int64_t n,
                          double tol, int64_t step, int64_t d) {
  std::vector<int64_t> frames;
  // Forward covers ref + 1 .. n - 1 and backward covers ref - 1 down to 0; for example, ref 25 and
  // n 40 give 26..39 and 24..0.
  for (int64_t f = ref + d; d > 0 ? f < n : f >= 0; f += d) frames.push_back(f);
  // A leading part of `frames`, so already ordered by distance from ref.
  const Track outward = match_track(run, ref, pt, frames);
  std::vector<size_t> checkpoints;
  // Checkpoints are the indices step - 1, 2 step - 1 and so on. With ref 0, step 10 and 39 tracked
  // frames, they are frames 10, 20 and 30.
  for (size_t i = static_cast<size_t>(step) - 1; i < outward.size(); i += static_cast<size_t>(step))
    checkpoints.push_back(i);
  // The ways back are independent of each other: they are tracked a wave of
  // one per core at a time and judged in order, as one after the other would
  // be; a direction that ends stops before the next wave.
  const size_t wave = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> errors(checkpoints.size());
  int fails = 0;
  int64_t confirmed = 0;
  bool ended = false;
  for (size_t first = 0; first < checkpoints.size() && !ended; first += wave) {
    const size_t count = std::min(wave, checkpoints.size() - first);
    parallel_for(count, [&](size_t i) {
      const auto& [c, at] = outward[checkpoints[first + i]];
      std::vector<int64_t> back;
      // The way back runs from one frame short of the checkpoint back to ref inclusive; for
      // example, checkpoint 30, d 1 and ref 0 give 29..0.
      for (int64_t f = c - d; f != ref - d; f -= d) back.push_back(f);
      const Track way_back = match_track(run, c, at, back);
      const cv::Point2d* home = find_frame(way_back, ref);
      errors[first + i] = home ? cv::norm(*home - pt) : 1e9;
    });
    // Results are judged in checkpoint order, and those in a wave after the ending one are
    // ignored. With tol 4.5 and errors 1.0, 6.0 and 2.0 at checkpoints 10, 20 and 30: 10 confirms,
    // 20 fails once (below 11.25), and 30 resets fails and confirms 30.
    for (size_t k = first; k < first + count; ++k) {
      if (errors[k] > tol) {
        if (++fails >= 2 || errors[k] > 2.5 * tol) {
          ended = true;
          break;
        }
        continue;
      }
      fails = 0;
      confirmed = std::abs(outward[checkpoints[k]].first - ref);
    }
  }
  Track out;
  // When confirmed is 0, meaning no checkpoint passed, nothing of this direction is kept.
  for (const auto& [f, p] : outward)
    if (std::abs(f - ref) <= confirmed) out.emplace_back(f, p);
  return out;
}

}  // namespace

Track track(const std::string& run, int64_t ref, cv::Point2d pt, int64_t n, double tol,
            int64_t step) {
  if (step < 1) throw std::invalid_argument("checkpoint step must be at least 1");
  Track dirs[2];
  // Index 0 is forward and index 1 is backward, and each direction runs its own waves of
  // parallel_for inside this one.
  parallel_for(2, [&](size_t i) {
    dirs[i] = confirmed_direction(run, ref, pt, n, tol, step, i == 0 ? 1 : -1);
  });
  Track out{{ref, pt}};
  for (const Track& t : dirs) out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace lv::landmarks
