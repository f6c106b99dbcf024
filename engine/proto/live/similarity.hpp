// 2 x 3 transforms of the plane (a point (x, y) maps to M (x, y, 1)) and the
// logo loader of the offline runner.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::live {

// Rotation, uniform scale and translation from `src` onto `dst` (least
// median of squares). CV_64F as estimated, or the CV_32F identity when the
// estimate gives nothing. Throws std::invalid_argument for sets of different
// lengths.
cv::Mat fit_similarity(std::span<const cv::Point2f> src, std::span<const cv::Point2f> dst);

// Each point through M (CV_32F or CV_64F, 2 x 3). Call it as live::apply where a
// std::span argument would let argument lookup find std::apply.
std::vector<cv::Point2d> apply(const cv::Mat& M, std::span<const cv::Point2d> p);
std::vector<cv::Point2f> apply(const cv::Mat& M, std::span<const cv::Point2f> p);
cv::Point2d apply(const cv::Mat& M, cv::Point2d p);

// M without its scale, keeping `about` (default the origin) where M puts it:
// a CV_32F [R | t] with det R = +-1. M itself (same data) when its scale is
// below 1e-6.
cv::Mat drop_scale(const cv::Mat& M, const std::optional<cv::Point2d>& about = std::nullopt);

// The logo as 8-bit B, G, R, A cropped to its visible part (alpha > 8) with a
// 4-pixel margin, read by picture_file::read_working (16-bit values at 8 bits,
// the long side reduced to 2048 when longer). Throws std::runtime_error when
// the file is refused (size from its header, at most 8192 a side), cannot be decoded,
// has neither 3 nor 4 channels, or shows nothing.
cv::Mat load_logo_rgba(const std::string& path);

}  // namespace lv::live
