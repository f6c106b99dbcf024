// Adaptive gamma: dark analysis pictures are lifted so that their median grey
// lands at GAIN_TARGET, and GammaView picks between that curve and the fixed
// one by how much clothing the segmentation finds under each.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "engine/proto/live/seg_model.hpp"

namespace lv::live {

using GammaTable = std::array<uint8_t, 256>;

// Entry i = trunc(clip(255 (i / 255)^g + 0.5, 0, 255)).
GammaTable gamma_table(double g);

// The fixed curve, exponent 0.45.
const GammaTable& GAMMA_LUT();

// `bgr` through a table (a new picture).
cv::Mat apply_table(const cv::Mat& bgr, const GammaTable& t);

// The brightened picture (new data), or `bgr` itself (same data) when its
// median grey is at least `gain_below` (default: the setting LIVE_GAIN_BELOW).
cv::Mat auto_gamma_lut(const cv::Mat& bgr);
cv::Mat auto_gamma_lut(const cv::Mat& bgr, double gain_below);

// Share of pixels whose skin-cut cloth value is greater than 0.5.
double cloth_share(const SegProbs& probs);

class GammaView {
 public:
  using Segmenter = std::function<SegProbs(const cv::Mat&)>;

  GammaView();  // gain_below from the settings
  explicit GammaView(double gain_below);

  // The picture under the current curve; changes nothing. Safe to call from
  // another thread while operator() runs.
  cv::Mat view(const cv::Mat& bgr) const;

  // (picture to analyse, its segmentation); every GAMMA_CHECK_EVERY-th call
  // also tries the other curve and switches when it finds clearly more cloth.
  std::pair<cv::Mat, SegProbs> operator()(const cv::Mat& bgr, const Segmenter& seg);
  std::pair<cv::Mat, SegProbs> operator()(const cv::Mat& bgr, SegModel& seg);
  // The same reusing `known`, a picture already made under the curve it
  // names (true: the fixed one), when that is the current curve.
  using Known = std::optional<std::pair<bool, cv::Mat>>;
  std::pair<cv::Mat, SegProbs> operator()(const cv::Mat& bgr, const Segmenter& seg,
                                          const Known& known);

  bool use_fixed() const { return use_fixed_.load(); }
  int64_t k() const { return k_.load(); }

 private:
  cv::Mat under(const cv::Mat& bgr, bool fixed) const;
  double gain_below_;
  std::atomic<bool> use_fixed_{false};
  std::atomic<int64_t> k_{0};
};

}  // namespace lv::live
