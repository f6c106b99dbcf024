// Reads a map made at the analysis resolution in the pixels of a larger
// picture: whole, or the part under one rectangle, pixel centres aligned.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

namespace lv::live {

class FrameSampler {
 public:
  // `p`: a single-channel 2-D map (referenced, not copied); W x H the target
  // picture. Throws std::invalid_argument for a map with channels or an
  // empty target.
  FrameSampler(const cv::Mat& p, int W, int H);

  // The whole map resized to W x H (bilinear).
  cv::Mat operator()() const;
  // The map under (x0, y0, x1, y1) in target pixels (end exclusive), as
  // (y1 - y0) x (x1 - x0) values; edges repeated outside the map. Throws
  // std::invalid_argument unless the width and height are positive whole
  // numbers.
  cv::Mat operator()(const std::array<double, 4>& box) const;

  // Throws std::invalid_argument unless the box's width and height are
  // positive whole numbers (at most 2^20).
  static void check_box(const std::array<double, 4>& box);

  double sx() const { return sx_; }
  double sy() const { return sy_; }
  int W() const { return W_; }
  int H() const { return H_; }

 private:
  cv::Mat p_;
  int W_, H_;
  double sx_, sy_;
};

inline FrameSampler frame_sampler(const cv::Mat& p, int W, int H) {
  return FrameSampler(p, W, H);
}

// A FrameSampler of `p` moved by `motion` (as warp_affine_replicate moves
// it), giving the same values, that moves only the part of the map a box
// reads; the whole map is moved once, on the first whole read. Copies share
// that moved map; reads may come from several threads.
class MovedSampler {
 public:
  MovedSampler(const cv::Mat& p, const cv::Matx23d& motion, int W, int H);

  cv::Mat operator()() const;
  cv::Mat operator()(const std::array<double, 4>& box) const;

 private:
  struct Whole {
    std::mutex mu;
    cv::Mat moved;
  };
  cv::Mat moved_whole() const;

  cv::Mat p_;
  cv::Matx23d motion_;
  FrameSampler geometry_;  // of p_ itself: its sizes and checks
  std::shared_ptr<Whole> whole_ = std::make_shared<Whole>();
};

}  // namespace lv::live
