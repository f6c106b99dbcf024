// Per-frame cost of the print-look measures on a 1080p frame around a
// 400-pixel print, one thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"

namespace {

struct Scene {
  cv::Mat image;  // 1080p BGR float 0..1
  cv::Mat mask;   // shirt
  cv::Mat gray;   // grey float 0..1
  cv::Mat quad;
  double span = 400;
  Scene() {
    cv::setNumThreads(1);
    cv::Mat noise(1080, 1920, CV_32FC3);
    cv::randu(noise, 0.0, 1.0);
    cv::GaussianBlur(noise, image, cv::Size(0, 0), 6);
    image = image * 0.6 + 0.2;
    mask = cv::Mat(1080, 1920, CV_8U, cv::Scalar(0));
    cv::ellipse(mask, cv::Point(960, 700), cv::Size(420, 520), 0, 0, 360, cv::Scalar(255),
                cv::FILLED);
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    quad = (cv::Mat_<double>(4, 2) << 760, 450, 1160, 450, 1160, 850, 760, 850);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_FabricLook(benchmark::State& st) {
  Scene& s = scene();
  for (auto _ : st) benchmark::DoNotOptimize(lv::shirtink::fabric_look(s.image, s.mask, s.quad));
}
BENCHMARK(BM_FabricLook)->Unit(benchmark::kMillisecond);

// The renderer measures exposure on the print's neighbourhood, not the whole frame.
void BM_ExposureLevel(benchmark::State& st) {
  Scene& s = scene();
  const cv::Rect box(660, 350, 600, 600);
  const cv::Mat img = s.image(box).clone(), m = s.mask(box).clone();
  for (auto _ : st) benchmark::DoNotOptimize(lv::shirtink::exposure_level(img, m, s.span));
}
BENCHMARK(BM_ExposureLevel)->Unit(benchmark::kMillisecond);

void BM_MeasureEdgeBlur(benchmark::State& st) {
  Scene& s = scene();
  const cv::Mat obj = s.mask > 127;
  for (auto _ : st)
    benchmark::DoNotOptimize(
        lv::clipforge::measure_edge_blur(s.gray, obj, {960, 650}, 3.0 * s.span, cv::Point2d(4, 1)));
}
BENCHMARK(BM_MeasureEdgeBlur)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
