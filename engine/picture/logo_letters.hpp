// A logo's letters: the visible box of a logo picture and the parts of it
// that are letters of one row (equal heights, equal tops).
#pragma once

#include <optional>

#include <opencv2/core.hpp>

namespace lv::picture {

struct LogoLetters {
  cv::Mat alpha;                      // alpha plane (cut to the visible box when cropped)
  cv::Mat bgr;                        // colour, 3 channels, cut the same way
  double aspect = 1.0;                // width / height of the visible box
  std::optional<double> letter_frac;  // letter height / opaque height
  cv::Mat letters;                    // 255 on letter-height parts; empty = none
};

// Height of the logo's most populated row of equal letters as a share of the
// opaque (alpha > 128) height; nullopt without a row of at least 3.
std::optional<double> letter_frac(const cv::Mat& alpha);
// Splits a logo picture (grey, BGR or BGRA) into colour and alpha, finds the
// visible box (alpha > 10) and the letters. Throws std::invalid_argument when
// no pixel is visible.
LogoLetters letter_mask(const cv::Mat& img, bool crop = true);

}  // namespace lv::picture
