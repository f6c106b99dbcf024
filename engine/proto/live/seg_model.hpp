// Person segmentation: per-pixel class probabilities on a 256 x 256 grid.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "engine/proto/live/inference.hpp"

namespace lv::live {

// Class probabilities: rows x cols (256 x 256) of CV_32FC(classes), row 0 the
// top of the squeezed frame. Classes: 0 background, 1 hair, 2 body skin,
// 3 face skin, 4 clothes, 5 other.
using SegProbs = cv::Mat;

enum SegClass {
  kBackground = 0,
  kHair = 1,
  kBodySkin = 2,
  kFaceSkin = 3,
  kClothes = 4,
  kOther = 5
};

class SegModel {
 public:
  static constexpr int SIZE = 256;

  SegModel();                                  // the model file of the settings
  explicit SegModel(const std::string& path);  // uses make_session(path)
  explicit SegModel(std::unique_ptr<Session> session);

  SegProbs operator()(const cv::Mat& bgr);

  // The two halves of a call, apart for measurement: the 1 x 256 x 256 x 3
  // RGB 0..1 tensor, and the softmax of the first output's first batch item.
  static cv::Mat preprocess(const cv::Mat& bgr);
  static SegProbs postprocess(const cv::Mat& output);

  Session& s() { return *s_; }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Session> s_;
  std::string name_;
};

}  // namespace lv::live
