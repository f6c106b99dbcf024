// Top-down body pose (RTMPose with SimCC outputs) inside a person box.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/live/inference.hpp"

namespace lv::live {

// Keypoints in COCO body order (0 nose, 3/4 ears, 5/6 shoulders) in pixels of
// the frame that was passed in, and their confidences.
struct PoseKeypoints {
  std::vector<cv::Point2f> pts;
  std::vector<float> score;
};

// Box (x0, y0, x1, y1) in frame pixels.
using PoseBox = std::array<double, 4>;

// The crop of one call: the network input and the frame-to-network transform.
struct PoseCrop {
  cv::Mat blob;  // 1 x 3 x h x w, channels B, G, R normalised
  cv::Matx23f M;
  double z = 1.0;  // network pixels per frame pixel
};

class PoseModel {
 public:
  static constexpr std::array<float, 3> MEAN = {123.675f, 116.28f, 103.53f};
  static constexpr std::array<float, 3> STD = {58.395f, 57.12f, 57.375f};

  PoseModel();  // the model file of the settings
  explicit PoseModel(const std::string& path);
  explicit PoseModel(std::unique_ptr<Session> session);

  // No result for a box empty in both directions or not finite.
  std::optional<PoseKeypoints> operator()(const cv::Mat& bgr, const PoseBox& box);

  // The halves of a call, apart for measurement. crop() gives nullopt where
  // the call gives no result.
  static std::optional<PoseCrop> crop(const cv::Mat& bgr, const PoseBox& box, cv::Size size);
  static PoseKeypoints decode(const std::vector<cv::Mat>& outputs, const cv::Matx23f& M, double z);

  Session& s() { return *s_; }
  cv::Size size() const { return size_; }  // (width, height)
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Session> s_;
  cv::Size size_;
  std::string name_;
};

}  // namespace lv::live
