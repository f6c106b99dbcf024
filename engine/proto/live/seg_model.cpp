#include "engine/proto/live/seg_model.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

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
  cv::Mat rgb, small;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, small, cv::Size(SIZE, SIZE), 0, 0, cv::INTER_AREA);
  const int sz[4] = {1, SIZE, SIZE, 3};
  cv::Mat blob(4, sz, CV_32F);
  cv::Mat view(SIZE, SIZE, CV_32FC3, blob.ptr<float>());
  small.convertTo(view, CV_32F, 1.0 / 255.0);
  return blob;
}

SegProbs SegModel::postprocess(const cv::Mat& out) {
  if (out.dims != 4 || out.size[0] < 1 || out.type() != CV_32F)
    throw std::runtime_error("segmentation: the model's first output is not batch x H x W x C");
  const int h = out.size[1], w = out.size[2], c = out.size[3];
  if (c < 1 || c > CV_CN_MAX) throw std::runtime_error("segmentation: bad class count");
  SegProbs probs(h, w, CV_32FC(c));
  const float* src = out.ptr<float>();  // batch item 0
  std::vector<float> e(c);
  for (int y = 0; y < h; ++y) {
    float* dst = probs.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const float* s = src + (static_cast<size_t>(y) * w + x) * c;
      float mx = s[0];
      for (int k = 1; k < c; ++k) mx = std::max(mx, s[k]);
      float sum = 0.f;
      for (int k = 0; k < c; ++k) {
        e[k] = std::exp(s[k] - mx);
        sum += e[k];
      }
      float* d = dst + static_cast<size_t>(x) * c;
      for (int k = 0; k < c; ++k) d[k] = e[k] / sum;
    }
  }
  return probs;
}

SegProbs SegModel::operator()(const cv::Mat& bgr) {
  cv::Mat blob = preprocess(bgr);
  std::vector<cv::Mat> outs = s_->run(blob);
  if (outs.empty()) throw std::runtime_error("segmentation: the model gave no output");
  return postprocess(outs[0]);
}

}  // namespace lv::live
