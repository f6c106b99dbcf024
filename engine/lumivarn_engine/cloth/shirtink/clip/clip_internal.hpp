// Helpers shared by the clip pipeline's stages.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"

namespace lv::shirtink::clip {

// One progress line on standard output, flushed at once.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// folder + "/" + name, as the callers join them; an empty folder is the
// working folder, never the root.
inline std::string in_folder(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The folder that holds `folder`: trailing separators go first, so "RUN/frames/"
// gives "RUN"; "." when nothing is left ("frames" inside the run).
inline std::string parent_folder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  return parent.empty() ? "." : parent;
}

// 8-bit BGR picture / 8-bit grey mask; a file that cannot be read throws
// std::runtime_error naming it.
cv::Mat read_picture(const std::string& path);
cv::Mat read_mask(const std::string& path);

// Frame f's row of a {n, k, 2} field as a k x 2 matrix sharing its data.
cv::Mat field_row(const cv::Mat& field, int f);
// A zero {n, k, 2} field of the given depth.
cv::Mat zero_field(int n, int k, int depth);

// The quad as a 4 x 2 CV_64F matrix.
cv::Mat quad_mat(const picture::QuadD& q);

double norm2(cv::Point2d p);

// Largest absolute value of a continuous matrix of any shape (0 when empty;
// NaN is passed over).
double max_abs(const cv::Mat& m);

}  // namespace lv::shirtink::clip
