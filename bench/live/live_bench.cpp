// Per-frame cost of the live perception steps at 960 x 540 on one core, with
// the network inference itself left out: segmentation pre- and
// post-processing, pose crop and decode, gamma, keyframe flow and occlusion.
// Prints the median (p50) of each step and of their sum per frame, in
// processor time of the benchmark's one thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/live/flow_tracker.hpp"
#include "engine/proto/live/gamma.hpp"
#include "engine/proto/live/neckline.hpp"
#include "engine/proto/live/occlusion.hpp"
#include "engine/proto/live/person_mask.hpp"
#include "engine/proto/live/pose_geometry.hpp"
#include "engine/proto/live/pose_model.hpp"
#include "engine/proto/live/seg_model.hpp"
#include "engine/proto/live/skin_cut.hpp"
#include "engine/proto/live/testkit.hpp"

using namespace lv::live;
// The thread's own processor time: on a shared machine wall time mostly
// measures the neighbours.
static double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  cv::setNumThreads(1);
  ::setenv("LIVE_OCCLUSION", "1", 1);

  // A dark textured version of the synthetic scene, so that gamma and flow do real work.
  const testkit::Scene sc = testkit::person_scene(1.0, 8);
  cv::Mat base = sc.bgr * 0.3, noise(base.size(), CV_8UC3);
  cv::RNG rng(1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 24);
  base += noise;

  // Network outputs of the real shapes (inference is not measured): class
  // scores that follow the scene's labels, a little noise on top.
  const int seg_sz[4] = {1, 256, 256, 6};
  cv::Mat seg_out(4, seg_sz, CV_32F);
  rng.fill(seg_out, cv::RNG::UNIFORM, -1.0, 1.0);
  cv::Mat lab;
  cv::resize(sc.labels, lab, cv::Size(256, 256), 0, 0, cv::INTER_NEAREST);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      seg_out.ptr<float>()[(y * 256 + x) * 6 + lab.at<uint8_t>(y, x)] += 8;
  const int sx[3] = {1, 17, 384}, sy[3] = {1, 17, 512};
  cv::Mat ox(3, sx, CV_32F), oy(3, sy, CV_32F);
  rng.fill(ox, cv::RNG::UNIFORM, 0.0, 1.0);
  rng.fill(oy, cv::RNG::UNIFORM, 0.0, 1.0);

  GammaView gamma(0.25);
  QuadFlowTracker flow;
  OcclusionMask occ(0.8);
  std::vector<cv::Point2f> mesh_pts;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) mesh_pts.emplace_back(420 + 30.f * j, 340 + 24.f * i);
  const cv::Mat mesh(25, 2, CV_32F, mesh_pts.data());
  const Quad quad = {mesh_pts[0], mesh_pts[4], mesh_pts[24], mesh_pts[20]};
  cv::Mat key_grey;
  const cv::Mat cloth(base.size(), CV_32F, cv::Scalar(0.5));  // the key frame's mask

  const std::vector<std::string> names = {"seg_pre",     "seg_post", "person_box", "pose_crop",
                                          "pose_decode", "geometry", "skin_cut",   "gamma_view",
                                          "tween_grey",  "flow",     "occlusion"};
  // The steps every frame pays (the person box and the geometry run on every
  // third analysed frame, the grey copy is the tween stage's own).
  const std::vector<size_t> core = {0, 1, 3, 4, 7, 9, 10};
  std::vector<double> core_totals;
  std::vector<std::vector<double>> ms(names.size()), total_ms;
  std::vector<double> totals;
  for (int f = 0; f < frames; ++f) {
    cv::Mat frame;
    cv::warpAffine(base, frame, cv::Mat(cv::Matx23d(1, 0, (f % 7) - 3.0, 0, 1, (f % 5) - 2.0)),
                   base.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    double sum = 0;
    size_t step = 0;
    auto time = [&](const std::function<void()>& fn) {
      const double t0 = cpu_ms();
      fn();
      const double d = cpu_ms() - t0;
      ms[step++].push_back(d);
      sum += d;
    };
    SegProbs probs;
    std::optional<PersonBox> box;
    std::optional<PoseCrop> crop;
    PoseKeypoints kp;
    cv::Mat view;
    time([&] { cv::Mat blob = SegModel::preprocess(frame); });
    time([&] { probs = SegModel::postprocess(seg_out); });
    time([&] { box = person_component(person_mask(probs, frame.size())); });
    time([&] { crop = PoseModel::crop(frame, {380, 115, 579, 539}, cv::Size(192, 256)); });
    time([&] { kp = PoseModel::decode({ox, oy}, crop->M, crop->z); });
    time([&] {
      kp.pts[5] = {560, 318};
      kp.pts[6] = {400, 318};
      kp.score[5] = kp.score[6] = 0.9f;
      auto pair = shoulder_pair(kp.pts, kp.score);
      if (pair) {
        (void)shoulder_axes(*pair);
        (void)ear_span(kp.pts, kp.score);
        (void)shows_back(kp.pts, kp.score);
        (void)torso_quad(probs, kp.pts, kp.score, *pair, frame.size());
      }
    });
    time([&] { cv::Mat c = skin_cut(probs); });
    time([&] { view = gamma.view(frame); });
    cv::Mat grey;
    time([&] { cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY); });
    if (key_grey.empty() || f % 3 == 0) key_grey = grey;  // a new key every third frame
    time([&] { (void)flow(grey, static_cast<double>(f / 3), key_grey, mesh, cloth); });
    time([&] { (void)occ(frame, quad); });
    totals.push_back(sum);
    double c = 0;
    for (size_t k : core) c += ms[k].back();
    core_totals.push_back(c);
  }
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("live steps at 960x540, one thread, %d frames (inference excluded)\n", frames);
  for (size_t i = 0; i < names.size(); ++i)
    std::printf("  %-12s p50 %7.3f ms\n", names[i].c_str(), p50(ms[i]));
  std::printf("  %-12s p50 %7.3f ms\n", "total", p50(totals));
  std::printf("  %-12s p50 %7.3f ms  (seg pre/post, pose crop/decode, gamma, flow, occlusion)\n",
              "core total", p50(core_totals));
  return 0;
}
