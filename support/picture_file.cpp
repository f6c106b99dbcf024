#include "support/picture_file.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/fileio.hpp"

namespace lv::picture_file {

namespace {

struct Source {
  const unsigned char* data;
  size_t size;
  size_t at;
};

void png_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->size - src->at) png_error(png, "the header is cut short");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

void png_quiet(png_structp, png_const_charp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// libpng leaves by longjmp: no object with a destructor lives in this frame.
bool png_size(Source* src, png_uint_32* w, png_uint_32* h) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The size is what is wanted, whatever it is: no refusal inside libpng.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_read_fn(png, src, png_from_memory);
  png_read_info(png, info);
  *w = png_get_image_width(png, info);
  *h = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// libjpeg leaves by longjmp: no object with a destructor lives in this frame.
bool jpeg_size(const Source* src, JDIMENSION* w, JDIMENSION* h, int* components) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, src->data, static_cast<unsigned long>(src->size));
  const bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
  *w = cinfo.image_width;
  *h = cinfo.image_height;
  *components = cinfo.num_components;
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// A PNG read row by row, each row at 8 bits as cv::IMREAD_UNCHANGED lays
// them out (BGR or BGRA; grey with alpha or a transparent colour as BGRA),
// summed into blocks of f x f pixels: the picture reduced by f with no copy of
// it at full size. Edge blocks average what they hold.
struct BlockSums {
  int f = 1, width = 0, channels = 0;
  std::vector<uint32_t> sums;      // a band's sums, ceil(width / f) x channels
  std::vector<unsigned char> row;  // one row as libpng gives it
  cv::Mat out;                     // ceil(h / f) x ceil(width / f), 8 bits
};

// Fills the band sums row by row and writes each finished band to `out`.
// libpng leaves by longjmp: no object with a destructor lives in this frame.
bool png_blocks(Source* src, BlockSums* b) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_read_fn(png, src, png_from_memory);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_error(png, "interlaced");
  png_set_scale_16(png);
  png_set_expand(png);  // palette to colour, grey below 8 bits to 8, a transparent colour to alpha
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  if (!(type & PNG_COLOR_MASK_COLOR) && alpha) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const size_t rowbytes = png_get_rowbytes(png, info);
  if (png_get_bit_depth(png, info) != 8 || rowbytes != size_t(w) * size_t(channels) ||
      b->row.size() < rowbytes || b->channels != channels || b->width != int(w))
    png_error(png, "unexpected layout");
  const int f = b->f, ow = b->out.cols;
  std::memset(b->sums.data(), 0, b->sums.size() * sizeof(uint32_t));
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(png, b->row.data(), nullptr);
    for (png_uint_32 x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        b->sums[size_t(x / png_uint_32(f)) * size_t(channels) + size_t(c)] +=
            b->row[size_t(x) * size_t(channels) + size_t(c)];
    if ((y + 1) % png_uint_32(f) != 0 && y + 1 != h) continue;
    const png_uint_32 rows = y % png_uint_32(f) + 1;
    unsigned char* o = b->out.ptr<unsigned char>(int(y / png_uint_32(f)));
    for (int ox = 0; ox < ow; ++ox) {
      const png_uint_32 cols = std::min<png_uint_32>(png_uint_32(f), w - png_uint_32(ox * f));
      const png_uint_32 n = cols * rows;
      for (int c = 0; c < channels; ++c) {
        const size_t i = size_t(ox) * size_t(channels) + size_t(c);
        o[i] = static_cast<unsigned char>((b->sums[i] + n / 2) / n);
      }
    }
    std::memset(b->sums.data(), 0, b->sums.size() * sizeof(uint32_t));
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The channels a PNG gets as read above, 0 when its header cannot be read or
// it is interlaced (those are decoded whole).
int png_row_channels(Source* src) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return 0;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 0;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
  }
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_read_fn(png, src, png_from_memory);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_destroy_read_struct(&png, &info, nullptr);
  if (interlaced) return 0;
  if (type & PNG_COLOR_MASK_COLOR || type == PNG_COLOR_TYPE_PALETTE) return alpha ? 4 : 3;
  return alpha ? 4 : 1;
}

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 &&
         png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
}

// The scans (SOS markers) of a JPEG, counted up to `limit` + 1: the segments
// are walked by their lengths and each scan's coded data is skipped to the
// next marker that is neither a stuffed byte nor a restart. Bytes that break
// the layout end the count; the decoder judges them.
int jpeg_scans(std::string_view b, int limit) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  const auto restart = [](unsigned char m) { return m >= 0xD0 && m <= 0xD7; };
  int scans = 0;
  size_t i = 2;  // after SOI
  while (i + 1 < b.size() && scans <= limit) {
    if (at(i) != 0xFF) break;
    const unsigned char m = at(i + 1);
    if (m == 0xFF) {  // a fill byte before a marker
      ++i;
      continue;
    }
    if (m == 0xD9) break;                        // EOI
    if (m == 0x01 || m == 0xD8 || restart(m)) {  // markers without a length
      i += 2;
      continue;
    }
    if (i + 3 >= b.size()) break;
    const size_t len = size_t{at(i + 2)} << 8 | at(i + 3);
    if (len < 2) break;
    i += 2 + len;
    if (m != 0xDA) continue;
    ++scans;
    while (i + 1 < b.size()) {
      const void* ff = std::memchr(b.data() + i, 0xFF, b.size() - i - 1);
      if (!ff) {
        i = b.size();
        break;
      }
      i = size_t(static_cast<const char*>(ff) - b.data());
      const unsigned char next = at(i + 1);
      if (next != 0x00 && next != 0xFF && !restart(next)) break;
      i += next == 0xFF ? 1 : 2;
    }
  }
  return scans;
}

// The file's bytes, refused as `read` documents before any pixel is decoded.
std::string checked_bytes(const std::string& path, int max_side) {
  std::string bytes;
  try {
    bytes = fileio::read_file(path, kMaxBytes);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
  const std::optional<cv::Size> size = header_size(bytes);
  if (!size) throw std::runtime_error("cannot read a PNG or JPEG header from " + path);
  if (size->width > max_side || size->height > max_side)
    throw std::runtime_error(path + ": the picture is " + std::to_string(size->width) + " x " +
                             std::to_string(size->height) + " pixels, more than " +
                             std::to_string(max_side) + " on a side");
  if (is_jpeg(bytes) && jpeg_scans(bytes, kMaxJpegScans) > kMaxJpegScans)
    throw std::runtime_error(path + ": the JPEG has more than " + std::to_string(kMaxJpegScans) +
                             " scans");
  return bytes;
}

cv::Mat decode(const std::string& bytes, int flags, const std::string& path) {
  cv::Mat img;
  try {
    img = cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())), flags);
  } catch (const cv::Exception& e) {
    throw std::runtime_error("cannot decode the picture " + path + ": " + e.what());
  }
  if (img.empty()) throw std::runtime_error("cannot decode the picture " + path);
  return img;
}

}  // namespace

std::optional<cv::Size> header_size(std::string_view bytes) {
  Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  size_t w = 0, h = 0;
  if (bytes.size() >= 8 && png_sig_cmp(src.data, 0, 8) == 0) {
    png_uint_32 pw = 0, ph = 0;
    if (!png_size(&src, &pw, &ph)) return std::nullopt;
    w = pw, h = ph;
  } else if (is_jpeg(bytes)) {
    JDIMENSION jw = 0, jh = 0;
    int components = 0;
    if (!jpeg_size(&src, &jw, &jh, &components)) return std::nullopt;
    w = jw, h = jh;
  } else {
    return std::nullopt;
  }
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

cv::Mat read(const std::string& path, int flags, int max_side) {
  return decode(checked_bytes(path, max_side), flags, path);
}

cv::Mat read_working(const std::string& path, int max_side, int work_side) {
  const std::string bytes = checked_bytes(path, max_side);
  const cv::Size size = *header_size(bytes);
  const int long_side = std::max(size.width, size.height);
  int flags = cv::IMREAD_UNCHANGED;
  if (is_jpeg(bytes) && long_side >= 2 * work_side) {
    Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    JDIMENSION w = 0, h = 0;
    int components = 0;
    jpeg_size(&src, &w, &h, &components);
    // The largest of 1/2, 1/4 and 1/8 that keeps the long side at work_side or more.
    int f = 2;
    while (f < 8 && (long_side + 2 * f - 1) / (2 * f) >= work_side) f *= 2;
    const bool grey = components == 1;
    flags = (f == 2   ? (grey ? cv::IMREAD_REDUCED_GRAYSCALE_2 : cv::IMREAD_REDUCED_COLOR_2)
             : f == 4 ? (grey ? cv::IMREAD_REDUCED_GRAYSCALE_4 : cv::IMREAD_REDUCED_COLOR_4)
                      : (grey ? cv::IMREAD_REDUCED_GRAYSCALE_8 : cv::IMREAD_REDUCED_COLOR_8)) |
            cv::IMREAD_IGNORE_ORIENTATION;
  }
  cv::Mat img;
  // A PNG of 2 x work_side or more: read row by row at 8 bits and summed into
  // blocks, so that it is never held at full size (8192 x 8192 with alpha takes
  // 256 MB at 8 bits and 512 MB at 16). Interlaced ones are decoded whole.
  if (is_png(bytes) && long_side >= 2 * work_side) {
    Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    const int channels = png_row_channels(&src);
    if (channels > 0) {
      BlockSums b;
      b.f = long_side / work_side;
      b.width = size.width;
      b.channels = channels;
      const int ow = (size.width + b.f - 1) / b.f, oh = (size.height + b.f - 1) / b.f;
      b.sums.assign(size_t(ow) * size_t(channels), 0);
      b.row.assign(size_t(size.width) * size_t(channels), 0);
      b.out.create(oh, ow, CV_8UC(channels));
      src.at = 0;
      if (!png_blocks(&src, &b)) throw std::runtime_error("cannot decode the picture " + path);
      img = b.out;
    }
  }
  if (img.empty()) img = decode(bytes, flags, path);
  if (std::max(img.cols, img.rows) > work_side) {
    const double k = double(work_side) / std::max(img.cols, img.rows);
    const cv::Size to(std::max(1, int(std::lround(img.cols * k))),
                      std::max(1, int(std::lround(img.rows * k))));
    cv::Mat small;
    cv::resize(img, small, to, 0, 0, cv::INTER_AREA);
    img = small;
  }
  if (img.depth() == CV_16U) {
    cv::Mat eight;
    img.convertTo(eight, CV_8U, 1.0 / 257.0);
    img = eight;
  }
  return img;
}

}  // namespace lv::picture_file
