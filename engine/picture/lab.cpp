#include "engine/picture/lab.hpp"

#include <cstdint>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace lv::picture {

void init_lab_tables() {
  // Converting once under the guard of a static initialiser keeps concurrent first
  // conversions from racing on OpenCV's unlocked table set-up.
  static const bool done = [] {
    cv::Mat px(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), lab, back;
    cv::cvtColor(px, lab, cv::COLOR_BGR2Lab);
    cv::cvtColor(lab, back, cv::COLOR_Lab2BGR);
    return true;
  }();
  (void)done;
}

cv::Mat bgr_to_lab(const cv::Mat& bgr) {
  init_lab_tables();
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  return lab;
}

cv::Mat lab_to_bgr(const cv::Mat& lab) {
  init_lab_tables();
  cv::Mat bgr;
  cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
  return bgr;
}

cv::Mat to_lab(const cv::Mat& bgr) {
  if (bgr.depth() != CV_8U) throw std::invalid_argument("to_lab: needs an 8-bit BGR picture");
  const cv::Mat lab = bgr_to_lab(bgr);
  cv::Mat L8;
  cv::extractChannel(lab, L8, 0);
  // float32 product, as NumPy scales a float32 plane by a Python float.
  const float k = static_cast<float>(100.0 / 255.0);
  cv::Mat L(L8.size(), CV_32F);
  for (int r = 0; r < L8.rows; ++r) {
    const uint8_t* s = L8.ptr<uint8_t>(r);
    float* d = L.ptr<float>(r);
    for (int c = 0; c < L8.cols; ++c) d[c] = static_cast<float>(s[c]) * k;
  }
  return L;
}

}  // namespace lv::picture
