// The local shift of image points between two frames, judged from point tracks
// of the rigid object: a RANSAC affine fit sorts the tracks into inliers and
// outliers, and each point moves by the median shift of its nearest inliers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/picture/tracks.hpp"

namespace lv::landmarks {

// Point tracks, frame first: the run's control tracks as the face tracking
// stores them (tracks.at(t, j) is point j in frame t, visible(t, j) valid).
using ControlTracks = picture::Tracks;

// The shift of every query point of frame k to frame k + 1: the per-axis
// median (float32) of the shifts of the `near` inliers nearest to it. None when
// k + 1 is past the tracks, fewer than min_pts points are visible in both
// frames, RANSAC finds no model or keeps fewer than min_pts inliers.
// Throws std::invalid_argument for near < 1 or tracks whose arrays do not
// hold n x N entries.
std::optional<std::vector<cv::Point2d>> affine_fit(const ControlTracks& ctrl, int64_t k,
                                                   std::span<const cv::Point2d> q, int near = 20,
                                                   int min_pts = 8);

// For each query point the per-axis median of d over the `near` points of p
// nearest to it (all of them when fewer), in float32. p and d pair up.
std::vector<cv::Point2d> nearest_median_shifts(std::span<const cv::Point2f> p,
                                               std::span<const cv::Point2f> d,
                                               std::span<const cv::Point2d> q, int near);

// The RANSAC affine fit both motion paths use (threshold 3 px, library
// defaults otherwise): the inlier flags, or none when no model was found.
std::optional<std::vector<uint8_t>> ransac_inliers(std::span<const cv::Point2f> src,
                                                   std::span<const cv::Point2f> dst);

}  // namespace lv::landmarks
