// Area averaging of one large float picture to many smaller sizes, as
// cv::resize with INTER_AREA gives them, at a cost per reduction that grows
// with the output's width times the picture's height instead of with the
// picture's area: the live print cuts a small canvas from a logo of up to
// 2048 pixels on every frame.
#pragma once

#include <opencv2/core.hpp>

namespace lv::picture {

class AreaReducer {
 public:
  AreaReducer() = default;
  // `picture`: CV_32F with 1 to 4 channels. Its running sums along each row
  // are kept (about the picture's own size in memory), not the picture.
  explicit AreaReducer(const cv::Mat& picture);

  bool empty() const { return sums_.empty(); }
  cv::Size size() const { return size_; }

  // The picture reduced to `to` (each side from 1 to the picture's), every
  // output pixel the mean over its footprint with fractional edges, as
  // INTER_AREA: within 1/500 of it for values in 0..1 (INTER_AREA leaves out
  // edge shares below 1/1000). Throws std::invalid_argument for another size.
  void reduce(cv::Size to, cv::Mat& out) const;

 private:
  // Row sums transposed: row x holds, for every picture row, the sum of its
  // first x pixels, so a reduction reads whole rows at the output's edges.
  cv::Mat sums_;
  cv::Size size_;
  int channels_ = 0;
};

}  // namespace lv::picture
