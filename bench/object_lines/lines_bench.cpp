// The object measures of the landmark module against the bare OpenCV work
// they are made of, on 1080p runs written once to a temporary folder:
//  - track_seams of 3 seams over 300 frames vs reading every frame and mask,
//    blurring, eroding by 15 x 15 and one black-hat (goal <= 1.3x);
//  - object_motion per frame pair vs decoding, the 9 x 9 / 31 x 31
//    erode/dilate, goodFeaturesToTrack, forward and backward LK and
//    estimateAffine2D done plainly (goal <= 1.3x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/stats.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/quads.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/seams.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"

namespace fs = std::filesystem;
namespace lm = lv::landmarks;

namespace {

template <class F>
double seconds(F&& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

lm::testing::ObjectScene scene_1080p() {
  lm::testing::ObjectScene s;
  s.frame = {1920, 1080};
  s.face = {1600, 900};
  s.decal = {500, 250, 480, 360};
  s.h = [](int f) {
    const double t = f;
    return cv::Matx33d(1, 0, 120 + 1.5 * t, 0, 1, 80 + 0.8 * t, 0, 0, 1) *
           cv::Matx33d(1 + 0.0005 * t, 0.0003 * t, 0, -0.0003 * t, 1, 0, 1e-7 * t, 0, 1);
  };
  return s;
}

// What one seam frame costs at least: both files decoded, the blur, the
// mask's erosion and the black-hat, over the whole frame.
void bare_seam_frame(const std::string& run, int f) {
  const cv::Mat g = cv::imread(lm::frame_path(run, f), cv::IMREAD_GRAYSCALE);
  const cv::Mat m = cv::imread(lm::mask_path(run, f), cv::IMREAD_GRAYSCALE);
  cv::Mat gf, blur, bh, er;
  g.convertTo(gf, CV_32F);
  cv::GaussianBlur(gf, blur, cv::Size(0, 0), 0.8);
  cv::erode(m > 127, er, cv::Mat::ones(15, 15, CV_8U));
  cv::morphologyEx(blur, bh, cv::MORPH_BLACKHAT,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 1)));
}

// One frame pair's motion done plainly, the later frame decoded (the earlier
// one is reused from the pair before).
void bare_motion_pair(const std::string& run, const lv::pyjson::Value& quads, int f,
                      const cv::Mat& g0, cv::Mat& g1) {
  g1 = cv::imread(lm::frame_path(run, f + 1), cv::IMREAD_GRAYSCALE);
  const cv::Mat mk = cv::imread(lm::mask_path(run, f), cv::IMREAD_GRAYSCALE);
  cv::Mat inner, outer;
  cv::erode(mk > 127, inner, cv::Mat::ones(9, 9, CV_8U));
  cv::dilate(mk > 127, outer, cv::Mat::ones(31, 31, CV_8U));
  const auto q = lm::quad_ok(quads, f);
  cv::Point2d c = ((*q)[0] + (*q)[1] + (*q)[2] + (*q)[3]) * 0.25;
  std::vector<cv::Point> poly;
  for (const auto& p : *q)
    poly.emplace_back(static_cast<int>(c.x + (p.x - c.x) * 2.2),
                      static_cast<int>(c.y + (p.y - c.y) * 2.2));
  cv::Mat area = cv::Mat::zeros(g0.size(), CV_8U);
  cv::fillConvexPoly(area, poly, cv::Scalar(255));
  cv::Mat pts, p1, pb, st, st2, err;
  cv::goodFeaturesToTrack(g0, pts, 400, 0.005, 7, inner & area, 7);
  cv::calcOpticalFlowPyrLK(g0, g1, pts, p1, st, err, cv::Size(21, 21), 4);
  cv::calcOpticalFlowPyrLK(g1, g0, p1, pb, st2, err, cv::Size(21, 21), 4);
  cv::Mat inl;
  cv::estimateAffine2D(pts, p1, inl, cv::RANSAC, 3.0);
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("lv_bench_object_lines_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto scene = scene_1080p();
  // LV_BENCH_FRAMES: a shorter run while looking into a figure.
  const char* frames = std::getenv("LV_BENCH_FRAMES");
  const int n = frames ? std::max(std::atoi(frames), 42) : 300;
  std::printf("writing %d frames of 1920 x 1080 ...\n", n);
  scene.write(dir, n);
  const std::string run = dir.string();
  const auto quads = scene.quads(n);

  // Both sides three times, interleaved (the first pass after writing meets a
  // cold page cache, and the machine may be shared): median and range.
  const int rounds = 3;
  const double seams[] = {0.3, 0.4, 0.6};
  std::vector<double> bare, tracked, ratio;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(seconds([&] {
      for (int f = 0; f < n; ++f) bare_seam_frame(run, f);
    }));
    lm::release();
    tracked.push_back(seconds([&] { lm::track_seams(run, quads, n, seams); }));
    lm::release();
    ratio.push_back(tracked.back() / bare.back());
  }
  const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
  std::printf(
      "track_seams, 3 seams over %d 1080p frames: %.2f s; bare imread + blur + erode + "
      "black-hat of the same frames: %.2f s; ratio %.2fx (%.2f .. %.2f over %d runs; goal <= "
      "1.3x)\n",
      n, lv::bench::median(tracked), lv::bench::median(bare), lv::bench::median(ratio), *lo, *hi,
      rounds);

  const int pairs = 40;
  const int motion_rounds = 2;
  double bare_motion = 1e30, motion = 1e30;
  for (int r = 0; r < motion_rounds; ++r) {
    bare_motion = std::min(bare_motion, seconds([&] {
                             cv::Mat g0 = cv::imread(lm::frame_path(run, 0), cv::IMREAD_GRAYSCALE),
                                     g1;
                             for (int f = 0; f < pairs; ++f) {
                               bare_motion_pair(run, quads, f, g0, g1);
                               g0 = g1;
                             }
                           }));
    motion = std::min(motion, seconds([&] { lm::object_motion(run, quads, pairs + 1); }));
    lm::release();
  }
  std::printf(
      "object_motion per 1080p pair: %.1f ms; its OpenCV calls done plainly: %.1f ms; "
      "ratio %.2fx (goal <= 1.3x)\n",
      1000 * motion / pairs, 1000 * bare_motion / pairs, motion / bare_motion);
  fs::remove_all(dir);
  return 0;
}
