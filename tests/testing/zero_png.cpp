/*
 * Builds test pictures cheaply. write_zero_png writes a valid PNG of w x h all-zero RGBA pixels by
 * compressing one band of zero rows and repeating its bytes, so even huge sizes cost little memory
 * and time. It assembles the PNG's chunks and the zlib wrapper around the raw deflate data by
 * hand. jpeg_with_scans makes a progressive JPEG and pads it with copies of its last scan.
 */
#include "tests/testing/zero_png.hpp"

#include <zlib.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lv::testing {

namespace {

// Appends v big-endian, as PNG lengths and CRCs require.
void put32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
}

// Writes one chunk: the data length, the type, the data, then a CRC over the type and data.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                         static_cast<uInt>(body.size()))));
}

// Raw deflate of `in` (or nothing) ended with `flush`.
std::string deflate_step(z_stream& z, const std::vector<unsigned char>& in, int flush) {
  // Loops until the encoder stops filling the 64 KiB buffer and has no input left, so output of
  // any length is collected.
  std::string out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  unsigned char buf[1 << 16];
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || z.avail_in > 0);
  return out;
}

}  // namespace

void write_zero_png(const std::string& path, int w, int h) {
  // uint64_t avoids overflow: w = 16000 gives 64001 bytes a row.
  const uint64_t row = 1 + 4 * static_cast<uint64_t>(w);  // filter byte, then RGBA
  // band is the largest power of two dividing h, up to 128, or 100 when h is a multiple of 100, so
  // it always divides h: h = 1080 gives 8 (135 bands), h = 16000 gives 100 (160 bands), and an odd
  // h gives 1.
  int band = 1;
  while (band < 100 && h % (band * 2) == 0) band *= 2;
  if (h % 100 == 0) band = 100;
  z_stream z{};
  // Negative window bits give raw deflate without zlib's header and checksum; both are added by
  // hand below.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  const std::vector<unsigned char> zeros(static_cast<size_t>(row * static_cast<uint64_t>(band)), 0);
  // A full flush forgets the history, so every later band compresses alike.
  const std::string first = deflate_step(z, zeros, Z_FULL_FLUSH);
  // Compressing the same band a second time checks that the bytes are right to copy for every
  // later band.
  const std::string again = deflate_step(z, zeros, Z_FULL_FLUSH);
  const std::string end = deflate_step(z, {}, Z_FINISH);
  deflateEnd(&z);
  if (first != again) throw std::runtime_error("bands compress differently");

  // IDAT needs the zlib wrapper: two header bytes, the repeated bands, the final block from
  // Z_FINISH, then the Adler-32.
  std::string idat = "\x78\xda";
  for (int i = 0; i < h / band; ++i) idat += first;
  idat += end;
  const uint64_t n = row * static_cast<uint64_t>(h);
  // For zero bytes the low sum of Adler-32 stays 1 and the high sum is n mod 65521: w = 2 and h =
  // 1 give n = 9 and 0x00090001.
  put32(idat, static_cast<uint32_t>(((n % 65521) << 16) | 1));  // Adler-32 of n zero bytes

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // flush reports a failed write, which throws.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string jpeg_with_scans(int scans) {
  std::vector<unsigned char> buf;
  cv::Mat m(32, 32, CV_8UC3);
  cv::randu(m, 0, 255);
  if (!cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}))
    throw std::runtime_error("cannot encode a JPEG");
  const std::string s(buf.begin(), buf.end());
  int have = 0;
  // Counts the scan (SOS) markers the encoder wrote.
  for (size_t at = s.find("\xFF\xDA"); at != std::string::npos; at = s.find("\xFF\xDA", at + 2))
    ++have;
  const size_t last = s.rfind("\xFF\xDA"), end = s.rfind("\xFF\xD9");
  // The last scan runs from its marker up to the end-of-image marker; the extra copies go in
  // before that marker.
  const std::string scan = s.substr(last, end - last);
  std::string out = s.substr(0, end);
  // A request at or below the encoder's own count returns the file unchanged.
  for (int i = have; i < scans; ++i) out += scan;
  return out + "\xFF\xD9";
}

}  // namespace lv::testing
