// Picture files as bytes for tests: encoded pictures and small ones whose
// header claims another size (a huge picture without its cost).
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace lv::testing {

// `m` encoded by OpenCV as `ext` (".png", ".jpg").
std::string encoded_picture(const char* ext, const cv::Mat& m);

// A 4 x 4 PNG whose header claims w x h (the IHDR's CRC made right again).
std::string png_claiming(int w, int h);

// An 8 x 8 JPEG whose frame header claims w x h.
std::string jpeg_claiming(int w, int h);

}  // namespace lv::testing
