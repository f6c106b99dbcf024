// A Lucas-Kanade pyramid laid out as cv::buildOpticalFlowPyramid lays one out
// with derivatives (image, derivative, image, ... each inside its border),
// whose derivatives are computed only where the tracker will read them. The
// tracker reads a source frame's derivatives only in the windows around the
// points it starts from, so most of a 1080p frame's derivatives go unread;
// where they are filled they equal OpenCV's to the bit (integer Scharr).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace lv::feedscreen {

class TrackPyramid {
 public:
  // The images of `gray` (8-bit, one channel) exactly as OpenCV builds them,
  // their derivatives not yet filled. Buffers of the previous build of the
  // same size are reused.
  void build(const cv::Mat& gray, cv::Size win, int max_level);

  // Fills the derivatives a tracker with this window reads when it starts from
  // `points` (frame pixels) on every level. Non-finite points are skipped.
  void fill(const std::vector<cv::Point2f>& points);

  // For cv::calcOpticalFlowPyrLK; empty before build.
  const std::vector<cv::Mat>& levels() const { return levels_; }
  // The picture the images were built from (held, so its buffer stays put).
  const cv::Mat& source() const { return source_; }

 private:
  static constexpr int kTile = 16;
  void fill_run(int level, int tx0, int tx1, int ty) const;

  cv::Size win_;
  cv::Mat source_;
  std::vector<cv::Mat> images_;  // as buildOpticalFlowPyramid returns them
  std::vector<cv::Mat> derivs_;  // per level, the whole buffer with its zero border
  std::vector<cv::Mat> done_;    // per level, one byte per tile of the inner derivative
  std::vector<cv::Mat> levels_;
};

}  // namespace lv::feedscreen
