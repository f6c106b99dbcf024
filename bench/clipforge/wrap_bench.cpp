// remap_logo with a 24 x 16 wrap grid into a 1280 x 720 crop against a plain
// perspective warp (cv::warpPerspective) of the same logo into the same crop:
// median wall time of repeated runs and their ratio (goal <= 3x).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/stats.hpp"
#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"

namespace cf = lv::clipforge;

int main() {
  // The grid has Gv = 16 rows and Gu = 24 columns; the output crop is 1280 x 720.
  const int Gv = 16, Gu = 24, cw = 1280, ch = 720;
  cv::Mat logo(700, 1200, CV_32FC4);
  cv::randu(logo, 0.0, 1.0);
  // A 160 x 240 mask, zero except for a 4-pixel-wide vertical band at columns 118..121.
  cv::Mat cut(160, 240, CV_32F, cv::Scalar(0));
  cut(cv::Rect(118, 0, 4, 160)).setTo(1.0);
  // P2 is a 1 x (Gv·Gu) x 2 double array holding one (x, y) per node, in row-major node order.
  const int sizes[3] = {1, Gv * Gu, 2};
  cf::Drape drape{Gv, Gu, cv::Mat(3, sizes, CV_64F), cut};
  for (int i = 0; i < Gv; ++i)
    for (int j = 0; j < Gu; ++j) {
      double* p = drape.P2.ptr<double>() + 2 * (i * Gu + j);
      // Column j sits near x = 140 + 52j and row i near y = 80 + 42i, plus a wobble of up to 8 and
      // 6 px. Before the wobble, x spans 140..1336 and y spans 80..710.
      p[0] = 100 + 40 + 52.0 * j + 8 * std::sin(i * 0.6);
      p[1] = 50 + 30 + 42.0 * i + 6 * std::cos(j * 0.4);
    }
  const cv::Point2f src[4] = {{0, 0}, {1199, 0}, {1199, 699}, {0, 699}};
  // H maps the logo's four corners onto a slightly skewed quad inside the crop.
  const cv::Point2f dst[4] = {{40, 30}, {1236, 40}, {1230, 690}, {46, 680}};
  const cv::Mat H = cv::getPerspectiveTransform(src, dst);
  cv::Mat out;
  const int reps = 25;
  const int threads = cv::getNumThreads();
  // Both timings run first at the default thread count, then at one thread. The loop leaves OpenCV
  // set to one thread.
  for (int t : {threads, 1}) {
    cv::setNumThreads(t);
    const double wrap =
        lv::bench::median_ms([&] { out = cf::remap_logo(logo, drape, 0, 100, 50, cw, ch); }, reps);
    const double plain = lv::bench::median_ms(
        [&] {
          cv::warpPerspective(logo, out, H, cv::Size(cw, ch), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                              cv::Scalar::all(0));
        },
        reps);
    std::printf(
        "remap_logo 24 x 16 grid into 1280 x 720: %.2f ms; warpPerspective of the same "
        "logo: %.2f ms; ratio %.2fx (goal <= 3x); %d thread(s)\n",
        wrap, plain, wrap / plain, t);
  }
  return 0;
}
