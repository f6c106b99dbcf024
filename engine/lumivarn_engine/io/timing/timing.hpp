// Frame times of a clip and smoothing along the frame axis.
//
// Time stamps are in frame units: frame i is at time i. The motion judge's
// configured limits (jerk, drift window) are set in that unit, so a judgement
// does not depend on a frame rate that the frames folder does not record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace lv::timing {

struct FrameTiming {
  std::vector<double> times;  // one stamp per frame, increasing
  double step = 1.0;          // the nominal spacing of the stamps, in their unit
};

// The frame times of the clip in `frames_folder` with n frames: 0, 1, ..., n-1.
// The folder is not read (frame units need no picture). Throws
// std::invalid_argument for a negative n.
FrameTiming frame_timing(const std::string& frames_folder, int64_t n);

// `values` smoothed along its first (frame) axis with a Gaussian of `sigma`
// frames: scipy.ndimage.gaussian_filter1d(values, sigma, axis=0,
// mode="nearest", truncate=4.0), NaN spreading as there. values holds `rows`
// frames of values.size() / rows numbers each, row-major; `times` holds at
// least one increasing stamp per frame (as frame_timing gives them). sigma 0
// returns the values unchanged. Throws std::invalid_argument for a negative or
// NaN sigma, a size that is not a whole number of rows, too few stamps, or
// stamps that do not increase.
std::vector<double> smooth_over_time(std::span<const double> values, size_t rows,
                                     std::span<const double> times, double sigma);
// The same in place, for large arrays (no copy of the values).
void smooth_over_time_inplace(std::span<double> values, size_t rows, std::span<const double> times,
                              double sigma);
// float32 values: computed in double and rounded back, as SciPy does.
std::vector<float> smooth_over_time(std::span<const float> values, size_t rows,
                                    std::span<const double> times, double sigma);
// One frame per matrix row.
Eigen::MatrixXd smooth_over_time(const Eigen::MatrixXd& values, std::span<const double> times,
                                 double sigma);

}  // namespace lv::timing
