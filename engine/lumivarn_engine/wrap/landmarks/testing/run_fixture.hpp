// Run folders made at test time: frames warped from a real photograph
// (graf1.png of Debian's opencv-doc examples) as JPEG, masks as PNG.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "support/pyjson.hpp"

namespace lv::landmarks::testing {

// graf1.png in grey (800 x 640); fails the running test when it is missing.
const cv::Mat& graf_grey();
std::string graf_path();

// Writes frame f's picture / mask into run's frames and masks folders.
void write_frame(const std::filesystem::path& run, int f, const cv::Mat& picture);
void write_mask(const std::filesystem::path& run, int f, const cv::Mat& mask);

// Frames 0..n-1 of `size`: `source` (graf1 when empty) warped by h(f)
// (picture -> frame). Masks: mask(f) when given, else the whole frame set (255).
void write_run(const std::filesystem::path& run, int n, cv::Size size,
               const std::function<cv::Matx33d(int)>& h,
               const std::function<cv::Mat(int)>& mask = {}, const cv::Mat& source = {});

// The homography of a pure translation by (dx, dy).
cv::Matx33d shift(double dx, double dy);

// Answers of landmark_oracle.py (NumPy / OpenCV-Python / SciPy) to a list of
// requests, in one interpreter run.
pyjson::Value oracle(const pyjson::Value& requests);

}  // namespace lv::landmarks::testing
