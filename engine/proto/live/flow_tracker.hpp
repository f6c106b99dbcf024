// Carries the last analysis over newer frames: the key frame's print mesh and
// mask moved by one similarity found with optical flow from the key frame.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::live {

class QuadFlowTracker {
 public:
  static constexpr int POINTS = 80;
  static constexpr int MIN_POINTS = 8;
  static constexpr double MAX_SHIFT = 0.25;

  struct Result {
    cv::Mat mesh;  // the carried mesh, or the input mesh itself
    cv::Mat mask;  // the carried mask, or the input mask itself
    bool carried = false;
    std::optional<cv::Matx23d> motion;  // key frame -> this one, when carried
  };

  // `gray`, `key_gray`: 8-bit one-channel pictures of one size; `key`: the
  // key frame's identity (its time stamp); `mesh`: (MESH_CELLS + 1)^2 points
  // in key-frame pixels (N x 2 or N x 1 x 2, CV_32F or CV_64F); `mask`: any
  // picture warpAffine accepts. Without `move_mask` the mask comes back
  // unmoved for the caller to move by `motion` where it reads it.
  Result operator()(const cv::Mat& gray, double key, const cv::Mat& key_gray, const cv::Mat& mesh,
                    const cv::Mat& mask, bool move_mask = true);

  const std::optional<double>& key() const { return key_; }
  const std::vector<cv::Point2f>& pts() const { return pts_; }

  // The key frame's corners inside `region` (8-bit mask), as
  // goodFeaturesToTrack finds them on the whole picture.
  static std::vector<cv::Point2f> seed_points(const cv::Mat& key_gray, const cv::Mat& region);

 private:
  std::optional<double> key_;
  std::vector<cv::Point2f> pts_;
  std::vector<cv::Mat> key_pyr_;  // the key picture's pyramid, built on first use
  const uint8_t* key_pyr_data_ = nullptr;
  std::vector<cv::Mat> pyr_;  // the newer picture's pyramid
};

}  // namespace lv::live
