#include "engine/picture/area_reducer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace lv::picture {

AreaReducer::AreaReducer(const cv::Mat& picture)
    : size_(picture.size()), channels_(picture.channels()) {
  if (picture.depth() != CV_32F || picture.channels() > 4 || picture.empty())
    throw std::invalid_argument("AreaReducer: a float picture of 1 to 4 channels");
  const int n = channels_, W = picture.cols, H = picture.rows;
  sums_.create(W + 1, H, CV_32FC(n));
  std::fill(sums_.ptr<float>(0), sums_.ptr<float>(0) + H * n, 0.f);
  // Written straight into the transposed layout, a band of rows at a time so
  // that each column's writes stay together. Summed in double, kept in float:
  // a sum of up to 2048 values of 0..1 is then within 1.3e-4 of the true one.
  constexpr int kBand = 16;
  std::vector<double> acc(static_cast<size_t>(kBand * n));
  for (int y0 = 0; y0 < H; y0 += kBand) {
    const int rows = std::min(kBand, H - y0);
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int x = 0; x < W; ++x) {
      float* dst = sums_.ptr<float>(x + 1) + size_t(y0) * n;
      for (int r = 0; r < rows; ++r) {
        const float* src = picture.ptr<float>(y0 + r) + size_t(x) * n;
        for (int c = 0; c < n; ++c) {
          double& a = acc[size_t(r * n + c)];
          a += src[c];
          dst[r * n + c] = static_cast<float>(a);
        }
      }
    }
  }
}

void AreaReducer::reduce(cv::Size to, cv::Mat& out) const {
  const int W = size_.width, H = size_.height, n = channels_;
  if (to.width < 1 || to.height < 1 || to.width > W || to.height > H)
    throw std::invalid_argument("AreaReducer: " + std::to_string(to.width) + " x " +
                                std::to_string(to.height) + " is not within " + std::to_string(W) +
                                " x " + std::to_string(H));
  const double scale = double(W) / to.width;
  // The row sums at each column edge of the output, interpolated between the
  // whole pixels (the integral of a picture constant over each pixel).
  cv::Mat edges(to.width + 1, H, CV_32FC(n));
  for (int k = 0; k <= to.width; ++k) {
    const double x = std::min(k * scale, double(W));
    const int i = std::min(static_cast<int>(x), W);
    const float f = static_cast<float>(x - i);
    const float* a = sums_.ptr<float>(i);
    const float* b = sums_.ptr<float>(std::min(i + 1, W));
    float* e = edges.ptr<float>(k);
    for (int j = 0; j < H * n; ++j) e[j] = a[j] + f * (b[j] - a[j]);
  }
  // Column means, transposed: row d is output column d down the whole height.
  cv::Mat columns(to.width, H, CV_32FC(n));
  for (int d = 0; d < to.width; ++d) {
    const float inv = static_cast<float>(1.0 / (std::min((d + 1) * scale, double(W)) - d * scale));
    const float* a = edges.ptr<float>(d);
    const float* b = edges.ptr<float>(d + 1);
    float* o = columns.ptr<float>(d);
    for (int j = 0; j < H * n; ++j) o[j] = (b[j] - a[j]) * inv;
  }
  // Down the height it is INTER_AREA itself, on the narrow transposed columns.
  cv::Mat reduced;
  cv::resize(columns, reduced, cv::Size(to.height, to.width), 0, 0, cv::INTER_AREA);
  cv::transpose(reduced, out);
}

}  // namespace lv::picture
