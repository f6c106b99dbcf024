// Edge blur meter of the clip renderer, with the clip renderer's settings read
// beside it. Its own library (support and OpenCV only), so the live print
// renderer can measure edges without linking the clip render command.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::clipforge {

// Module settings, read once from the environment at first use:
// LUMIVARN_FAST_EDGE_BLUR (default "1"; "0" selects the point-by-point meter),
// LUMIVARN_FAST_WRAP_UV (same rule), LUMIVARN_LOGO_BLUR_FLOOR (0.35),
// LUMIVARN_LOGO_WARP_SIGMA (0.6). A malformed number ends the program.
struct Settings {
  bool fast_edge_blur;
  bool fast_wrap_uv;
  double logo_blur_floor;
  double logo_warp_sigma;
};
const Settings& settings();
// Reads every module setting now; programs call it at start, before their
// arguments, so a malformed value ends them before any work.
void load_settings();

// The meter's flag is looked up at every call, so it can be switched at run
// time (tests compare both implementations).
bool fast_edge_blur();
void set_fast_edge_blur(bool on);

// The largest readings the meter gives. A profile spans 20 px, so its
// steepest step is at least a twentieth of its rise and a sigma estimate stays
// below 20 / sqrt(2 pi), about 7.98 px; a motion length is at most 3.46 times
// such an estimate. Smoothing a series keeps it within the same bounds.
inline constexpr double MAX_DEFOCUS_SIGMA = 8.0;
inline constexpr double MAX_MOTION_BLUR = 3.46 * MAX_DEFOCUS_SIGMA;

// Defocus sigma (pixels) and, when a motion was given, the motion blur length
// along it. NaN where not measurable.
struct EdgeBlur {
  double defocus = 0.0;
  std::optional<double> motion_length;  // set exactly when a motion was given
};

// `gray` H x W CV_32F/CV_64F intensities 0..1; `mask` H x W CV_8U (non-zero
// = object); `centre` and `radius` bound the outline points measured.
EdgeBlur measure_edge_blur(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre,
                           double radius, std::optional<cv::Point2d> motion = std::nullopt);
EdgeBlur edge_blur_fast(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre, double radius,
                        std::optional<cv::Point2d> motion);
EdgeBlur edge_blur_full(const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre, double radius,
                        std::optional<cv::Point2d> motion);
EdgeBlur robust_spread(const std::vector<double>& sigmas, const std::vector<double>& along,
                       bool motion_given);

}  // namespace lv::clipforge
