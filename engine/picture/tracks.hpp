// Point tracks of a clip: n frames x N points, time-major, with a visibility
// flag each; what the trackers produce and the track archives hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace lv::picture {

using Points = std::vector<cv::Point2f>;

struct Tracks {
  int n = 0, N = 0;
  std::vector<cv::Point2f> xy;  // n * N
  std::vector<uint8_t> vis;     // n * N, 1 where visible
  cv::Point2f& at(int t, int i) { return xy[static_cast<size_t>(t) * N + i]; }
  const cv::Point2f& at(int t, int i) const { return xy[static_cast<size_t>(t) * N + i]; }
  bool visible(int t, int i) const { return vis[static_cast<size_t>(t) * N + i] != 0; }
};

}  // namespace lv::picture
