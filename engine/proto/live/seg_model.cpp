#include "engine/proto/live/seg_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/area_shrink.hpp"
#include "engine/proto/live/settings.hpp"

namespace lv::live {

SegModel::SegModel() : SegModel(settings().seg_onnx) {}

SegModel::SegModel(const std::string& path) : SegModel(make_session(path)) {}

SegModel::SegModel(std::unique_ptr<Session> session) : s_(std::move(session)) {
  name_ = s_->inputs().at(0).name;
}

cv::Mat SegModel::preprocess(const cv::Mat& bgr) {
  if (bgr.empty()) throw std::invalid_argument("segmentation: empty frame");
  if (bgr.type() != CV_8UC3)
    throw std::invalid_argument("segmentation: frame must be 8-bit with 3 channels");
  // Area resizing works on each channel alone, so the swap to R, G, B
  // happens on the small picture, as it is written out.
  cv::Mat small;
  resize_area(bgr, small, cv::Size(SIZE, SIZE));
  static const auto unit = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
    return t;
  }();
  const int sz[4] = {1, SIZE, SIZE, 3};
  cv::Mat blob(4, sz, CV_32F);
  float* d = blob.ptr<float>();
  for (int y = 0; y < SIZE; ++y) {
    const uint8_t* s = small.ptr<uint8_t>(y);
    for (int x = 0; x < SIZE; ++x, s += 3, d += 3) {
      d[0] = unit[s[2]];
      d[1] = unit[s[1]];
      d[2] = unit[s[0]];
    }
  }
  return blob;
}

namespace {

// Softmax over the last axis of n pixels of C classes. The exponentials run
// as one vectorised pass over the whole buffer; C fixed at compile time lets
// the per-pixel loops unroll.
template <int C>
void softmax_rows(const float* src, float* dst, size_t n, int c_run = C) {
  const int c = C > 0 ? C : c_run;
  for (size_t i = 0; i < n; ++i) {
    const float* s = src + i * c;
    float* d = dst + i * c;
    float mx = s[0];
    for (int k = 1; k < c; ++k) mx = std::max(mx, s[k]);
    for (int k = 0; k < c; ++k) d[k] = s[k] - mx;
  }
  const size_t total = n * static_cast<size_t>(c);
  constexpr size_t chunk = size_t{1} << 30;  // cv::Mat columns are int
  for (size_t at = 0; at < total; at += chunk) {
    cv::Mat part(1, static_cast<int>(std::min(chunk, total - at)), CV_32F, dst + at);
    cv::exp(part, part);
  }
  for (size_t i = 0; i < n; ++i) {
    float* d = dst + i * c;
    float sum = 0.f;
    for (int k = 0; k < c; ++k) sum += d[k];
    for (int k = 0; k < c; ++k) d[k] /= sum;
  }
}

}  // namespace

SegProbs SegModel::postprocess(const cv::Mat& out) {
  if (out.dims != 4 || out.size[0] < 1 || out.type() != CV_32F)
    throw std::runtime_error("segmentation: the model's first output is not batch x H x W x C");
  const int h = out.size[1], w = out.size[2], c = out.size[3];
  if (c < 1 || c > CV_CN_MAX) throw std::runtime_error("segmentation: bad class count");
  SegProbs probs(h, w, CV_32FC(c));
  const float* src = out.ptr<float>();  // batch item 0
  const size_t n = static_cast<size_t>(h) * w;
  if (n == 0) return probs;
  float* dst = probs.ptr<float>();
  if (c == 6)
    softmax_rows<6>(src, dst, n);
  else
    softmax_rows<0>(src, dst, n, c);
  return probs;
}

SegProbs SegModel::operator()(const cv::Mat& bgr) {
  cv::Mat blob = preprocess(bgr);
  std::vector<cv::Mat> outs = s_->run(blob);
  if (outs.empty()) throw std::runtime_error("segmentation: the model gave no output");
  return postprocess(outs[0]);
}

}  // namespace lv::live
