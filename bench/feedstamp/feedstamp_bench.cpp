// Cost of one print renderer call at 1920 x 1080 with a 400-pixel print on the
// moving synthetic person, one thread, statistics calls included. Prints p50
// and p95 in milliseconds and as shares of the 16.7 ms frame interval, and the
// reference renderer's (print_oracle.py) time for the first calls beside them
// (the reference has no edge-blur meter: its time leaves that measure out).
// Usage: feedstamp_bench [calls=300] [oracle_calls=30]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/stats.hpp"
#include "engine/proto/feedstamp/feedstamp.hpp"
#include "engine/proto/live/sampler.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace {

using lv::fixtures::PersonScene;
namespace fs = std::filesystem;

constexpr double kFrameMs = 1000.0 / 60.0;  // 16.7 ms

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

void report(const char* who, const std::vector<double>& ms) {
  const double p50 = lv::bench::percentile(ms, 50), p95 = lv::bench::percentile(ms, 95);
  std::printf("%-28s calls %4zu  p50 %7.2f ms (%.2f of 16.7 ms)  p95 %7.2f ms (%.2f)\n", who,
              ms.size(), p50, p50 / kFrameMs, p95, p95 / kFrameMs);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int oracle_calls = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;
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
    const double hw = 100, hh = 60;  // analysis pixels: a 400-pixel print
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
  cv::imwrite((dir / "logo.png").string(), logo);

  lv::feedstamp::PrintRenderer r((dir / "logo.png").string(), false);
  std::vector<double> cpu, wall;
  for (int i = 0; i < calls; ++i) {
    const int k = i % kCycle;
    const lv::live::FrameSampler sampler(masks[size_t(k)], PersonScene::kFullW,
                                         PersonScene::kFullH);
    const lv::feedstamp::MaskReader reader(sampler);
    const double c0 = cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    const cv::Mat out = r(frames[size_t(k)], quads[size_t(k)], reader);
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    cpu.push_back(cpu_ms() - c0);
    if (out.empty()) return 1;
  }
  report("renderer (thread CPU)", cpu);
  report("renderer (wall)", wall);
  std::vector<double> first_cpu(cpu.begin(), cpu.begin() + std::min(calls, oracle_calls));
  if (oracle_calls > 0) report("renderer, first calls (CPU)", first_cpu);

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
                       {"logo", lv::npz::Array::u1({300, 500, 4}, {logo.data, logo.total() * 4})},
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
      report("reference (wall)", ms);
      std::printf("ratio of p50 / p95 (reference / renderer CPU, same calls): %.1f / %.1f\n",
                  lv::bench::percentile(ms, 50) / lv::bench::percentile(first_cpu, 50),
                  lv::bench::percentile(ms, 95) / lv::bench::percentile(first_cpu, 95));
    }
  }
  fs::remove_all(dir);
  return 0;
}
