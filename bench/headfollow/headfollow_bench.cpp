// Face tracking speed, printed as ratios.
//
// 1. plane_points + solve_face over 300 frames x 900 points (one plane, 120
//    points sliding off it, hidden cells, noise) against the NumPy +
//    OpenCV-Python reference on the same arrays (goal: ours >= 1.5x faster;
//    both spend their time in OpenCV's homography fits).
// 2. track_points per frame of a 640 x 480 JPEG clip (900 points, both runs
//    from the seed, one thread) against one JPEG decode plus one plain
//    calcOpticalFlowPyrLK on the same points per frame (goal <= 2.5x: the
//    tracker runs both directions and checks them against each other).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/lumivarn_engine/cloth/trackers/testing.hpp"
#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace lv::headfollow;

namespace {

// Runs f the given number of times, timing each run on the steady clock, and returns the mean in
// seconds: runs of 1.0, 1.2 and 1.1 s give 1.1. The count must be positive, since the sum is
// divided by it.
template <class F>
double mean_seconds(int repeats, F&& f) {
  double total = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / repeats;
}

// Reads the array as doubles and pairs neighbouring values into float points, ignoring the shape,
// so a frames × points × 2 array comes out frame by frame. A trailing odd value is dropped: 5
// values give 2 points.
Points points_of(const lv::npz::Array& a) {
  const auto v = lv::npz::as_doubles(a);
  Points p;
  for (size_t i = 0; i + 1 < v.size(); i += 2)
    p.emplace_back(static_cast<float>(v[i]), static_cast<float>(v[i + 1]));
  return p;
}

int solve_bench(const fs::path& dir) {
  const fs::path scene = dir / "scene.npz";
  // The reference runs before scene.npz is loaded below, and nothing here writes that file first,
  // so this call has to come first.
  const auto res = lv::process::run(
      {LV_PYTHON,
       LV_SOURCE_DIR "/engine/lumivarn_engine/rigid/headfollow/testing/headfollow_oracle.py",
       "bench", scene.string(), "3"});
  if (res.status != 0) {
    std::fprintf(stderr, "reference failed: %s\n", res.err.c_str());
    return 1;
  }
  double theirs = 0;
  int their_on = 0, their_measured = 0;
  // The reference's output is read as seconds, on-plane count and measured count, in that order; a
  // value that fails to parse stays 0.
  std::istringstream(res.out) >> theirs >> their_on >> their_measured;

  const lv::npz::Archive a = lv::npz::load_npz(scene.string());
  const Points g = points_of(lv::npz::member(a, "g"));
  Tracks t;
  const auto& tr = lv::npz::member(a, "tracks");
  t.n = static_cast<int>(tr.shape[0]), t.N = static_cast<int>(tr.shape[1]);
  t.xy = points_of(tr);
  for (double v : lv::npz::as_doubles(lv::npz::member(a, "vis"))) t.vis.push_back(v != 0);
  const Points q = points_of(lv::npz::member(a, "quad"));
  const QuadF quad = {q[0], q[1], q[2], q[3]};
  SolveOptions opt;
  opt.seed = static_cast<int>(lv::npz::as_doubles(lv::npz::member(a, "seed"))[0]);

  // OpenCV is limited to one thread before the timed runs, matching the one-thread figure in the
  // printout.
  cv::setNumThreads(1);
  int on_count = 0, measured = 0;
  const double ours = mean_seconds(3, [&] {
    const Mask on = plane_points(g, t, quad);
    Tracks sub;
    // Keeps only the on-plane points in frame-major order: for each frame its marked points by
    // index, with the visibility taken from f * N + i. With 900 points and 780 on the plane,
    // sub.xy gets 780 entries per frame.
    sub.n = t.n, sub.N = 0;
    for (uint8_t m : on) sub.N += m;
    for (int f = 0; f < t.n; ++f)
      for (int i = 0; i < t.N; ++i)
        if (on[size_t(i)])
          sub.xy.push_back(t.at(f, i)), sub.vis.push_back(t.vis[size_t(f) * t.N + i]);
    Points gs;
    for (int i = 0; i < t.N; ++i)
      if (on[size_t(i)]) gs.push_back(g[size_t(i)]);
    const FaceSolve s = solve_face(gs, sub, quad, opt);
    // Both counts are overwritten on each of the three runs, so the printout shows the last run's.
    // A quad whose first corner has a non-finite x is not counted as measured.
    on_count = sub.N;
    measured = 0;
    for (const auto& qd : s.quads) measured += std::isfinite(qd[0].x);
  });
  std::printf(
      "plane_points + solve_face, %d frames x %d points: OpenCV-Python %.3f s, ours %.3f s on one "
      "thread: %.2fx faster (goal >= 1.5x); on the plane %d / %d, measured %d / %d\n",
      t.n, t.N, theirs, ours, theirs / ours, on_count, their_on, measured, their_measured);
  return 0;
}

int track_bench(const fs::path& dir) {
  const int n = 30;
  const auto clip = lv::trackers::testing::make_plane_clip(n, cv::Size(640, 480), 3.0, 1.5);
  lv::trackers::testing::write_frames(clip, dir / "frames");
  Points g;
  // A 30 × 30 grid of 900 seeds from (80, 40) in steps of 16 and 13 pixels, ending at (544, 417),
  // inside the 640 × 480 frames.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) g.emplace_back(80.f + 16.f * x, 40.f + 13.f * y);
  const double tracker = mean_seconds(3, [&] { track_points(dir / "frames", g, 0, n, "cpu", 1); });
  cv::setNumThreads(1);
  // The baseline uses LkTracker's window size and pyramid levels, and each call stops after 30
  // iterations or a 0.01 change.
  const cv::Size win(lv::trackers::LkTracker::WIN, lv::trackers::LkTracker::WIN);
  const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
  const double plain = mean_seconds(3, [&] {
    cv::Mat prev;
    Points pts = g, next;
    std::vector<uint8_t> st;
    std::vector<float> err;
    for (int f = 0; f < n; ++f) {
      cv::Mat bgr = cv::imread((dir / "frames" / lv::names::frame(f)).string()), grey;
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      // The first frame is only decoded, so flow runs n − 1 times, each call starting from the
      // previous call's points.
      if (!prev.empty()) {
        cv::calcOpticalFlowPyrLK(prev, grey, pts, next, st, err, win,
                                 lv::trackers::LkTracker::LEVELS, crit);
        pts = next;
      }
      prev = grey;
    }
  });
  // The tracker time is split over all n frames and the baseline over its n − 1 flow calls: with n
  // = 30, a 0.29 s baseline run gives 10 ms per call.
  const double per_t = tracker / n * 1e3, per_p = plain / (n - 1) * 1e3;
  std::printf(
      "track_points per frame (640 x 480, 900 points, one thread): %.2f ms; one JPEG decode + "
      "one calcOpticalFlowPyrLK: %.2f ms; ratio %.2f (goal <= 2.5)\n",
      per_t, per_p, per_t / per_p);
  return 0;
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("bench_headfollow_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The track benchmark runs only when the solve benchmark returned 0, and the folder is removed
  // in either case.
  int rc = solve_bench(dir);
  if (rc == 0) rc = track_bench(dir);
  fs::remove_all(dir);
  return rc;
}
