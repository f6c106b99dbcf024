#include "support/picture_file.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <opencv2/imgcodecs.hpp>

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
bool jpeg_size(const Source* src, JDIMENSION* w, JDIMENSION* h) {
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
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

}  // namespace

std::optional<cv::Size> header_size(std::string_view bytes) {
  Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  size_t w = 0, h = 0;
  if (bytes.size() >= 8 && png_sig_cmp(src.data, 0, 8) == 0) {
    png_uint_32 pw = 0, ph = 0;
    if (!png_size(&src, &pw, &ph)) return std::nullopt;
    w = pw, h = ph;
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") {
    JDIMENSION jw = 0, jh = 0;
    if (!jpeg_size(&src, &jw, &jh)) return std::nullopt;
    w = jw, h = jh;
  } else {
    return std::nullopt;
  }
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

cv::Mat read(const std::string& path, int flags, int max_side) {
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
  cv::Mat img;
  try {
    img = cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())), flags);
  } catch (const cv::Exception& e) {
    throw std::runtime_error("cannot decode the picture " + path + ": " + e.what());
  }
  if (img.empty()) throw std::runtime_error("cannot decode the picture " + path);
  return img;
}

}  // namespace lv::picture_file
