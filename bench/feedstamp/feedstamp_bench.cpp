// Cost of one print renderer call at 1920 x 1080 with a 400-pixel print on the
// moving synthetic person, statistics calls included: the renderer on one
// thread against the same renderer with its statistics split over a second
// core. Calls alternate between the two on the same frames (same clock: wall
// time), three runs; per run p50 and p95 in ms, printed as the median and
// spread over the runs, with the cores (from the affinity) and the load.
// Goal: p95 <= 25 ms on one thread, <= 15 ms with a second core. Then the
// reference renderer (print_oracle.py, no edge-blur meter) against ours, both
// in wall time, on its first calls. Beside them, as the live engine on four
// cores runs it: the row work over three threads, and that with the statistics
// measured outside the call (the call's time only, as its render thread sees it).
// The logo's width and the print's width can be changed (a large logo on a
// small print costs most in cutting the canvas from the whole logo).
// Usage: feedstamp_bench [calls=300] [oracle_calls=30] [logo_width=500] [print_width=400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/spread.hpp"
#include "engine/proto/feedstamp/feedstamp.hpp"
#include "engine/proto/live/sampler.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace {

using lv::bench::percentile;
using lv::fixtures::PersonScene;
namespace fs = std::filesystem;

double wall_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int oracle_calls = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;
  const int logo_w = argc > 3 ? std::clamp(std::atoi(argv[3]), 50, 2048) : 500;
  const int print_w = argc > 4 ? std::clamp(std::atoi(argv[4]), 40, 1200) : 400;
  cv::setNumThreads(1);

  // 30 frames of a person swaying and back, cycled.
  constexpr int kCycle = 30;
  const PersonScene scene({.seed = 3, .motion = lv::fixtures::translation({40, 12}, kCycle / 2)});
  std::vector<cv::Mat> frames, masks;
  std::vector<lv::feedstamp::Quad> quads;
  for (int i = 0; i < kCycle; ++i) {
    const lv::fixtures::SceneFrame f = scene.frame(i, true);
    frames.push_back(f.full);
    cv::Mat p;
    f.person.convertTo(p, CV_32F, 1.0 / 255.0);
    masks.push_back(p);
    const cv::Rect2d c = scene.chest();
    const cv::Point2d m(c.x + c.width / 2, c.y + c.height / 2);
    const double hw = print_w / 4.0, hh = hw * 0.6;  // analysis pixels: half a print's side
    const cv::Point2d corners[4] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    lv::feedstamp::Quad q;
    for (int k = 0; k < 4; ++k) q[size_t(k)] = scene.map(i, m + corners[k]) * 2.0;
    quads.push_back(q);
  }

  const fs::path dir =
      fs::temp_directory_path() / ("feedstamp_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  cv::Mat logo(300, 500, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(logo, {140, 150}, 120, cv::Scalar(30, 60, 230, 255), -1, cv::LINE_AA);
  cv::rectangle(logo, cv::Rect(290, 40, 60, 220), cv::Scalar(250, 250, 250, 255), -1);
  cv::rectangle(logo, cv::Rect(390, 40, 60, 220), cv::Scalar(20, 20, 20, 255), -1);
  if (logo_w != 500)
    cv::resize(logo, logo, cv::Size(logo_w, logo_w * 3 / 5), 0, 0, cv::INTER_CUBIC);
  cv::imwrite((dir / "logo.png").string(), logo);

  std::printf("renderer 1920 x 1080, logo %d x %d, %d-pixel print, %d calls a run, 3 runs; %s\n",
              logo.cols, logo.rows, print_w, calls, lv::bench::machine().c_str());
  constexpr int kKinds = 4;
  std::vector<double> p50[kKinds], p95[kKinds];
  std::vector<double> first;  // one-thread wall times of the first calls, for the reference
  for (int run = 0; run < 3; ++run) {
    lv::feedstamp::PrintRenderer one((dir / "logo.png").string(), false);
    lv::feedstamp::PrintRenderer two((dir / "logo.png").string(), false);
    lv::feedstamp::PrintRenderer three((dir / "logo.png").string(), false);
    lv::feedstamp::PrintRenderer outside((dir / "logo.png").string(), false);
    two.set_stats_split(true);
    three.set_split_threads(3);
    outside.set_split_threads(3);
    outside.set_statistics_outside(true);
    lv::feedstamp::PrintRenderer* kinds[kKinds] = {&one, &two, &three, &outside};
    std::vector<double> ms[kKinds];
    for (int i = 0; i < calls; ++i) {
      const int k = i % kCycle;
      const lv::live::FrameSampler sampler(masks[size_t(k)], PersonScene::kFullW,
                                           PersonScene::kFullH);
      const lv::feedstamp::MaskReader reader(sampler);
      // Rotate which goes first, so none always meets a warm cache.
      for (int j = 0; j < kKinds; ++j) {
        const int w = (i + j) % kKinds;
        const auto t0 = std::chrono::steady_clock::now();
        const cv::Mat out = (*kinds[w])(frames[size_t(k)], quads[size_t(k)], reader);
        ms[w].push_back(wall_ms(t0));
        if (out.empty()) return 1;
      }
      if (auto in = outside.take_statistics_input()) outside.measure(*in);  // untimed
    }
    for (int w = 0; w < kKinds; ++w) {
      p50[w].push_back(percentile(ms[w], 50));
      p95[w].push_back(percentile(ms[w], 95));
    }
    if (run == 0) first.assign(ms[0].begin(), ms[0].begin() + std::min(calls, oracle_calls));
    std::printf("  run %d done; load %s\n", run + 1, lv::bench::load().c_str());
  }
  const char* names[kKinds] = {"one thread", "second core", "three threads",
                               "three threads, statistics outside"};
  const double goal[2] = {25.0, 15.0};
  for (int w = 0; w < kKinds; ++w) {
    std::printf("%-12s p50 %s ms  p95 %s ms", names[w], lv::bench::spread(p50[w]).c_str(),
                lv::bench::spread(p95[w]).c_str());
    if (w < 2) std::printf("  (goal p95 <= %.0f ms)", goal[w]);
    std::printf("\n");
  }

  if (oracle_calls > 0) {
    const int n = oracle_calls, H = PersonScene::kFullH, W = PersonScene::kFullW;
    const int m = std::min(n, kCycle);
    std::vector<uint8_t> fr, mk;
    std::vector<double> q, vis(size_t(n), 1.0);
    for (int k = 0; k < m; ++k) {
      fr.insert(fr.end(), frames[size_t(k)].data, frames[size_t(k)].data + size_t(H) * W * 3);
      cv::Mat full = lv::live::FrameSampler(masks[size_t(k)], W, H)(), m8;
      full.convertTo(m8, CV_8U, 255.0);
      mk.insert(mk.end(), m8.data, m8.data + size_t(H) * W);
    }
    for (int i = 0; i < n; ++i)
      for (const auto& p : quads[size_t(i % kCycle)]) {
        q.push_back(p.x);
        q.push_back(p.y);
      }
    lv::npz::save_npz((dir / "in.npz").string(),
                      {{"frames", lv::npz::Array::u1({size_t(m), size_t(H), size_t(W), 3}, fr)},
                       {"masks", lv::npz::Array::u1({size_t(m), size_t(H), size_t(W)}, mk)},
                       {"logo", lv::npz::Array::u1({size_t(logo.rows), size_t(logo.cols), 4},
                                                   {logo.data, logo.total() * 4})},
                       {"quads", lv::npz::Array::f8({size_t(n), 4, 2}, q)},
                       {"vis", lv::npz::Array::f8({size_t(n)}, vis)}},
                      false);
    ::setenv("LV_ORACLE_NO_EDGE_BLUR", "1", 1);
    const auto res = lv::process::run(
        {LV_PYTHON, std::string(LV_SOURCE_DIR) + "/engine/proto/feedstamp/print_oracle.py",
         std::string(LV_SOURCE_DIR) + "/engine/lumivarn_engine/config/defaults.json",
         (dir / "in.npz").string(), (dir / "out.npz").string()});
    if (res.status != 0) {
      std::fprintf(stderr, "reference renderer failed: %s\n", res.err.c_str());
    } else {
      const lv::npz::Archive a = lv::npz::load_npz((dir / "out.npz").string());
      std::vector<double> ms;
      for (double s : lv::npz::member(a, "seconds").view<double>()) ms.push_back(s * 1e3);
      std::printf(
          "reference (wall), first %d calls: p50 %.2f ms p95 %.2f ms; ours (wall, one "
          "thread): p50 %.2f ms p95 %.2f ms; load %s\n",
          n, percentile(ms, 50), percentile(ms, 95), percentile(first, 50), percentile(first, 95),
          lv::bench::load().c_str());
    }
  }
  fs::remove_all(dir);
  return 0;
}
