// Helpers shared by the face tracking's sources (not an interface).
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

namespace lv::headfollow::detail {

Points pick(const Points& pts, const Mask& m);
size_t count(const Mask& m);
// findHomography (method 0 or RANSAC); nullopt for fewer than 4 pairs, no
// matrix, or (when inliers are asked for) no inlier mask.
std::optional<cv::Matx33d> fit_homography(const Points& src, const Points& dst, int method,
                                          double thr, Mask* inliers);
// float32 distances of the points of `ok` mapped by H from p; index: their rows.
std::vector<float> map_errors(const Points& g, const Points& p, const Mask& ok,
                              const cv::Matx33d& H, std::vector<int>* index);
Points frame_points(const Tracks& t, int f);
Mask frame_vis(const Tracks& t, int f);
// The points inside the bounding box of the quad grown about its centroid.
Mask in_box(const Points& g, const QuadF& quad, double grow);
void check_tracks(const Points& g, const Tracks& t);

}  // namespace lv::headfollow::detail
