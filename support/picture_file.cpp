#include "support/picture_file.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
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
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* err = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, err->message);
  std::longjmp(err->jump, 1);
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

// A JPEG decoded by libjpeg as cv::imdecode decodes it (same library, same
// default DCT and upsampling), with its scans counted where the decoder meets
// them: no layout of the bytes can hide one.
struct JpegJob {
  JpegError err;
  jpeg_progress_mgr progress;
  const Source* src = nullptr;
  int scale = 1;     // 1, 2, 4 or 8
  int channels = 0;  // 1 (grey) or 3 (BGR); 0: as the file holds them
  bool too_many_scans = false;
  cv::Mat out;
};

void jpeg_scan_guard(j_common_ptr c) {
  auto* job = static_cast<JpegJob*>(c->client_data);
  if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans) {
    job->too_many_scans = true;
    std::longjmp(job->err.jump, 1);
  }
}

// CMYK as Adobe writes it (inverted), to BGR or grey with OpenCV's own sums.
void cmyk_row(const unsigned char* cmyk, unsigned char* out, int width, int channels) {
  for (int x = 0; x < width; ++x, cmyk += 4) {
    const int k = cmyk[3];
    const int c = k - ((255 - cmyk[0]) * k >> 8), m = k - ((255 - cmyk[1]) * k >> 8),
              y = k - ((255 - cmyk[2]) * k >> 8);
    if (channels == 3) {
      out[3 * x] = static_cast<unsigned char>(y);
      out[3 * x + 1] = static_cast<unsigned char>(m);
      out[3 * x + 2] = static_cast<unsigned char>(c);
    } else {
      constexpr int kR = 4899, kG = 9617, kB = 16384 - kR - kG;  // 0.299, 0.587 in 1/16384
      out[x] = static_cast<unsigned char>((y * kB + m * kG + c * kR + 8192) >> 14);
    }
  }
}

// Sizes the output picture; false when it cannot be had.
bool jpeg_allocate(JpegJob* job, int rows, int cols, int channels) noexcept {
  try {
    job->out.create(rows, cols, CV_8UC(channels));
    return true;
  } catch (...) {
    return false;
  }
}

// libjpeg leaves by longjmp: no object with a destructor lives in this frame.
bool jpeg_decode(JpegJob* job) {
  jpeg_decompress_struct cinfo;
  job->err.message[0] = '\0';
  cinfo.err = jpeg_std_error(&job->err.mgr);
  job->err.mgr.error_exit = jpeg_fail;
  job->err.mgr.output_message = jpeg_quiet;
  if (setjmp(job->err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.client_data = job;
  job->progress.progress_monitor = jpeg_scan_guard;
  cinfo.progress = &job->progress;
  jpeg_mem_src(&cinfo, job->src->data, static_cast<unsigned long>(job->src->size));
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.num_components == 4;
  const int channels = job->channels ? job->channels : cinfo.num_components > 1 ? 3 : 1;
  cinfo.out_color_space = cmyk ? JCS_CMYK : channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(job->scale);
  jpeg_calc_output_dimensions(&cinfo);
  if (!jpeg_allocate(job, static_cast<int>(cinfo.output_height),
                     static_cast<int>(cinfo.output_width), channels)) {
    std::snprintf(job->err.message, sizeof job->err.message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                     JPOOL_IMAGE, cinfo.output_width * 4, 1)
                        : nullptr;
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* out = job->out.ptr<unsigned char>(static_cast<int>(cinfo.output_scanline));
    // A memory source never suspends; a row not given would be one never written.
    if (jpeg_read_scanlines(&cinfo, cmyk ? row : &out, 1) != 1) {
      std::snprintf(job->err.message, sizeof job->err.message, "the decoder gave no row");
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    if (cmyk) cmyk_row(row[0], out, static_cast<int>(cinfo.output_width), channels);
  }
  // Every row is read: what may follow the last scan changes no pixel.
  jpeg_destroy_decompress(&cinfo);
  return true;
}

cv::Mat decode_jpeg(const std::string& bytes, int scale, int channels, const std::string& path) {
  const Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  JpegJob job;
  job.src = &src;
  job.scale = scale;
  job.channels = channels;
  if (jpeg_decode(&job)) return job.out;
  if (job.too_many_scans)
    throw std::runtime_error(path + ": the JPEG has more than " + std::to_string(kMaxJpegScans) +
                             " scans");
  throw std::runtime_error("cannot decode the picture " + path + ": " + job.err.message);
}

// Area averaging along one axis from n source pixels to m <= n cells, as
// cv::INTER_AREA weighs them: cell d covers [d s, (d + 1) s) with s = n / m,
// and a source pixel gives each cell it overlaps that overlap's share of the
// cell. A pixel overlaps at most two cells.
struct AreaAxis {
  std::vector<int> cell;      // the first cell of each source pixel
  std::vector<float> w0, w1;  // its weights in that cell and the next
};

AreaAxis area_axis(int n, int m) {
  AreaAxis a;
  a.cell.resize(size_t(n));
  a.w0.resize(size_t(n));
  a.w1.resize(size_t(n));
  const double s = double(n) / m;
  const auto width = [&](int d) { return std::min(s, n - d * s); };
  for (int i = 0; i < n; ++i) {
    const int d = std::clamp(int(std::floor(i / s)), 0, m - 1);
    const double lo = d * s, hi = lo + s;
    a.cell[size_t(i)] = d;
    a.w0[size_t(i)] =
        float(std::max(0.0, std::min(i + 1.0, hi) - std::max(double(i), lo)) / width(d));
    a.w1[size_t(i)] =
        d + 1 < m ? float(std::clamp(i + 1.0 - hi, 0.0, width(d + 1)) / width(d + 1)) : 0.0f;
  }
  return a;
}

// A PNG read row by row as cv::IMREAD_UNCHANGED lays it out (channels and
// depth), area-averaged to `out`'s size as the rows come: the reduction of
// the whole picture with cv::INTER_AREA, with no copy of it at full size.
struct PngArea {
  int width = 0, height = 0, channels = 0, depth = 8;
  AreaAxis xs, ys;
  std::vector<unsigned char> row;  // one row as libpng gives it
  std::vector<float> line;         // a row averaged across, one cell per output column (+1)
  std::vector<float> acc[2];       // two output rows being summed
  cv::Size to;                     // the output size
  cv::Mat out;                     // 8 bits; 16-bit values scaled by 1/257
  int emitted = 0;                 // output rows written
};

void png_area_emit(PngArea* a) {
  std::vector<float>& acc = a->acc[a->emitted & 1];
  unsigned char* o = a->out.ptr<unsigned char>(a->emitted);
  const float k = a->depth == 16 ? 1.0f / 257.0f : 1.0f;
  const size_t n = size_t(a->out.cols) * size_t(a->channels);
  for (size_t i = 0; i < n; ++i) o[i] = cv::saturate_cast<unsigned char>(acc[i] * k);
  std::fill(acc.begin(), acc.end(), 0.0f);
  ++a->emitted;
}

template <typename T>
void png_area_row(PngArea* a, int y) {
  const T* v = reinterpret_cast<const T*>(a->row.data());
  const int ch = a->channels;
  std::fill(a->line.begin(), a->line.end(), 0.0f);
  for (int x = 0; x < a->width; ++x) {
    float* c0 = a->line.data() + size_t(a->xs.cell[size_t(x)]) * size_t(ch);
    const float w0 = a->xs.w0[size_t(x)], w1 = a->xs.w1[size_t(x)];
    for (int c = 0; c < ch; ++c) {
      const float p = float(v[size_t(x) * size_t(ch) + size_t(c)]);
      c0[c] += w0 * p;
      c0[ch + c] += w1 * p;  // line has one spare cell for the last column
    }
  }
  const int d = a->ys.cell[size_t(y)];
  while (a->emitted < d) png_area_emit(a);
  const size_t n = size_t(a->out.cols) * size_t(ch);
  for (const auto& [cell, w] : {std::pair{d, a->ys.w0[size_t(y)]}, {d + 1, a->ys.w1[size_t(y)]}}) {
    if (w == 0.0f || cell >= a->out.rows) continue;
    float* acc = a->acc[cell & 1].data();
    for (size_t i = 0; i < n; ++i) acc[i] += w * a->line[i];
  }
}

// The channels cv::IMREAD_UNCHANGED gives a PNG of this colour type.
int png_unchanged_channels(png_structp png, png_infop info) {
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_PALETTE)
    return png_get_valid(png, info, PNG_INFO_tRNS) ? 4 : 3;
  if (type == PNG_COLOR_TYPE_GRAY_ALPHA || type == PNG_COLOR_TYPE_RGB_ALPHA) return 4;
  return 1;  // grey: a transparent colour is dropped
}

// Reads the header into `a` and sets libpng's transforms; libpng leaves by
// longjmp, so the caller's frame holds no object with a destructor.
bool png_area_setup(png_structp png, png_infop info, PngArea* a) {
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return false;
  const int type = png_get_color_type(png, info);
  const int channels = png_unchanged_channels(png, info);
  const int depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  if (depth == 16) png_set_swap(png);
  if (channels < 4)
    png_set_strip_alpha(png);
  else
    png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_COLOR) && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (type & PNG_COLOR_MASK_COLOR)
    png_set_bgr(png);
  else if (channels > 1)
    png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != depth ||
      w != png_uint_32(a->width) || png_get_image_height(png, info) != png_uint_32(a->height) ||
      png_get_rowbytes(png, info) != size_t(w) * size_t(channels) * size_t(depth / 8))
    png_error(png, "unexpected layout");
  a->channels = channels;
  a->depth = depth;
  return true;
}

// The weights and buffers for the layout png_area_setup found; false when
// they cannot be had.
bool png_area_buffers(PngArea* a) noexcept {
  try {
    const size_t cells = size_t(a->to.width) * size_t(a->channels);
    a->xs = area_axis(a->width, a->to.width);
    a->ys = area_axis(a->height, a->to.height);
    a->row.assign(size_t(a->width) * size_t(a->channels) * size_t(a->depth / 8), 0);
    a->line.assign(cells + size_t(a->channels), 0.0f);
    for (std::vector<float>& acc : a->acc) acc.assign(cells, 0.0f);
    a->out.create(a->to, CV_8UC(a->channels));
    return true;
  } catch (...) {
    return false;
  }
}

// 1: read; 0: interlaced, to be decoded whole; -1: broken.
int png_area(Source* src, PngArea* a) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return -1;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }
  png_set_read_fn(png, src, png_from_memory);
  if (!png_area_setup(png, info, a)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
  }
  if (!png_area_buffers(a)) png_error(png, "out of memory");
  for (int y = 0; y < a->height; ++y) {
    png_read_row(png, a->row.data(), nullptr);
    if (a->depth == 16)
      png_area_row<uint16_t>(a, y);
    else
      png_area_row<uint8_t>(a, y);
  }
  while (a->emitted < a->out.rows) png_area_emit(a);
  // As the whole-picture decode: a file without its end is refused.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 1;
}

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 &&
         png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

bool is_jpeg(std::string_view bytes) {
  return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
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
  // The cheap count refuses most scan bombs before any memory is taken; the
  // decoder's own count stops the rest.
  if (is_jpeg(bytes) && jpeg_scan_count(bytes, kMaxJpegScans) > kMaxJpegScans)
    throw std::runtime_error(path + ": the JPEG has more than " + std::to_string(kMaxJpegScans) +
                             " scans");
  return bytes;
}

// The channels and 1/scale of a JPEG read with cv::imread `flags`.
int jpeg_flag_channels(int flags) {
  if (flags == cv::IMREAD_UNCHANGED) return 0;
  if (flags & cv::IMREAD_COLOR) return 3;
  return flags & cv::IMREAD_ANYCOLOR ? 0 : 1;
}

int jpeg_flag_scale(int flags) {
  if (flags <= cv::IMREAD_LOAD_GDAL) return 1;
  if (flags & cv::IMREAD_REDUCED_GRAYSCALE_2) return 2;
  if (flags & cv::IMREAD_REDUCED_GRAYSCALE_4) return 4;
  if (flags & cv::IMREAD_REDUCED_GRAYSCALE_8) return 8;
  return 1;
}

cv::Mat decode(const std::string& bytes, int flags, const std::string& path) {
  if (is_jpeg(bytes))
    return decode_jpeg(bytes, jpeg_flag_scale(flags), jpeg_flag_channels(flags), path);
  cv::Mat img;
  try {
    img = cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())), flags);
  } catch (const cv::Exception& e) {
    throw std::runtime_error("cannot decode the picture " + path + ": " + e.what());
  }
  if (img.empty()) throw std::runtime_error("cannot decode the picture " + path);
  return img;
}

// The size a picture of `size` is worked at: its long side work_side.
cv::Size working_size(cv::Size size, int work_side) {
  const double k = double(work_side) / std::max(size.width, size.height);
  return {std::max(1, int(std::lround(size.width * k))),
          std::max(1, int(std::lround(size.height * k)))};
}

}  // namespace

int jpeg_scan_count(std::string_view b, int limit) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  int scans = 0;
  size_t i = 2;  // after SOI
  while (scans <= limit && i < b.size()) {
    // The next marker as libjpeg's reader finds it, in coded data or between
    // segments alike: other bytes and stuffed FF 00 skipped, fill FFs swallowed.
    const void* ff = std::memchr(b.data() + i, 0xFF, b.size() - i);
    if (!ff) break;
    i = size_t(static_cast<const char*>(ff) - b.data()) + 1;
    while (i < b.size() && at(i) == 0xFF) ++i;
    if (i >= b.size()) break;
    const unsigned char m = at(i++);
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no length
    if (m == 0xD9) break;                                              // EOI
    if (i + 2 > b.size()) break;
    if (m == 0xDA) ++scans;
    // A length below 2 skips only itself, as libjpeg skips it.
    i += std::max<size_t>(2, size_t{at(i)} << 8 | at(i + 1));
  }
  return scans;
}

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
  cv::Mat img;
  if (is_jpeg(bytes)) {
    // The largest of 1/2, 1/4 and 1/8 that keeps the long side at work_side or more.
    int f = 1;
    while (f < 8 && (long_side + 2 * f - 1) / (2 * f) >= work_side) f *= 2;
    img = decode_jpeg(bytes, f, 0, path);
  } else if (is_png(bytes) && long_side >= 2 * work_side) {
    // Read row by row and averaged as it comes, so that it is never held at
    // full size (8192 x 8192 with alpha takes 256 MB at 8 bits and 512 MB at
    // 16). Interlaced ones are decoded whole.
    Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    PngArea a;
    a.width = size.width;
    a.height = size.height;
    a.to = working_size(size, work_side);
    const int got = png_area(&src, &a);
    if (got < 0) throw std::runtime_error("cannot decode the picture " + path);
    if (got > 0) return a.out;
  }
  if (img.empty()) img = decode(bytes, cv::IMREAD_UNCHANGED, path);
  if (std::max(img.cols, img.rows) > work_side) {
    cv::Mat small;
    cv::resize(img, small, working_size(img.size(), work_side), 0, 0, cv::INTER_AREA);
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
