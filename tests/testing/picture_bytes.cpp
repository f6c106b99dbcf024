/*
 * Produces picture files as strings of bytes. encoded_picture wraps OpenCV's encoder, and the two
 * claiming functions encode a tiny real picture and then overwrite the size in its header, so a
 * reader sees a large size without the pixel data behind it.
 */
#include "tests/testing/picture_bytes.hpp"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace lv::testing {

namespace {

void put16(std::string& s, size_t at, int v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

}  // namespace

std::string encoded_picture(const char* ext, const cv::Mat& m) {
  std::vector<unsigned char> buf;
  // A failed encode throws instead of returning empty bytes.
  if (!cv::imencode(ext, m, buf)) throw std::runtime_error(std::string("cannot encode ") + ext);
  return std::string(buf.begin(), buf.end());
}

std::string png_claiming(int w, int h) {
  std::string s = encoded_picture(".png", cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(200)));
  for (int i = 0; i < 4; ++i) {
    // In PNG's layout, IHDR's width and height are big-endian at bytes 16 and 20, after the 8-byte
    // signature and the chunk's length and type.
    s[16 + size_t(i)] = static_cast<char>((uint32_t(w) >> (24 - 8 * i)) & 0xFF);
    s[20 + size_t(i)] = static_cast<char>((uint32_t(h) >> (24 - 8 * i)) & 0xFF);
  }
  // The CRC covers the chunk type and its 13 data bytes (12 to 28) and sits at 29; without a
  // matching CRC, decoders reject the header before reading the size.
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17));
  for (int i = 0; i < 4; ++i) s[29 + size_t(i)] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::string jpeg_claiming(int w, int h) {
  std::string s = encoded_picture(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(90)));
  const size_t sof = s.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no frame header in the JPEG");
  // The frame header stores the height before the width.
  put16(s, sof + 5, h);
  put16(s, sof + 7, w);
  return s;
}

}  // namespace lv::testing
