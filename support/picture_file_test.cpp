#include "support/picture_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <zlib.h>

#include <chrono>
#include <csetjmp>
#include <fstream>
#include <vector>

#include <jpeglib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/testing/picture_bytes.hpp"
#include "tests/testing/test_dir.hpp"
#include "tests/testing/zero_png.hpp"

namespace lv::picture_file {
namespace {

using lv::testing::jpeg_claiming;
using lv::testing::png_claiming;

std::string encoded(const char* ext, const cv::Mat& m) {
  return lv::testing::encoded_picture(ext, m);
}

void put16(std::string& s, size_t at, int v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_throw(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1);
}

void jpeg_silent(j_common_ptr) {}

// The scans libjpeg's input side reads from `bytes` up to their end (its own
// count, the oracle for the limit); -1 when it fails.
int libjpeg_scans(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_throw;
  err.mgr.output_message = jpeg_silent;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.buffered_image = TRUE;
  jpeg_start_decompress(&cinfo);
  while (jpeg_consume_input(&cinfo) != JPEG_REACHED_EOI) {
  }
  const int scans = cinfo.input_scan_number;
  jpeg_destroy_decompress(&cinfo);
  return scans;
}

// A CMYK picture (4 channels) as a JPEG stored in CMYK or YCCK.
std::string cmyk_jpeg(const cv::Mat& cmyk, bool ycck) {
  jpeg_compress_struct cinfo;
  JpegErr err;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_throw;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return "";
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = JDIMENSION(cmyk.cols);
  cinfo.image_height = JDIMENSION(cmyk.rows);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(cmyk.ptr<unsigned char>(int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// `jpeg` with `junk` before its first scan, or before every marker from the
// second one after SOI up to the first scan.
std::string junk_before_scan(const std::string& jpeg, const std::string& junk, bool every) {
  const size_t sos = jpeg.find("\xFF\xDA");
  if (!every) return jpeg.substr(0, sos) + junk + jpeg.substr(sos);
  // After the first segment: a file must begin FF D8 FF to be taken as a JPEG.
  const size_t first =
      4 + (size_t(static_cast<unsigned char>(jpeg[4])) << 8 | static_cast<unsigned char>(jpeg[5]));
  std::string out = jpeg.substr(0, first);
  for (size_t i = first; i < sos;) {
    const size_t len = size_t(static_cast<unsigned char>(jpeg[i + 2])) << 8 |
                       static_cast<unsigned char>(jpeg[i + 3]);
    out += junk + jpeg.substr(i, 2 + len);
    i += 2 + len;
  }
  return out + junk + jpeg.substr(sos);
}

// A PNG chunk: length, type, data and CRC.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c(4, '\0');
  put16(c, 2, int(data.size()));
  c += type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4));
  for (int i = 3; i >= 0; --i) c += static_cast<char>((crc >> (8 * i)) & 0xFF);
  return c;
}

// A picture with hard edges at places no reduction lines up with: stripes of
// odd widths across and down, a disc and a diagonal, at the depth's extremes.
cv::Mat hard_edges(cv::Size size, int type) {
  const double top = CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255;
  cv::Mat row(1, size.width, type, cv::Scalar::all(0));
  for (int x = 3; x < size.width; x += 23)
    row.colRange(x, std::min(x + 7, size.width)).setTo(cv::Scalar(top, top / 3, 0, top));
  cv::Mat m(size, type);
  for (int y = 0; y < size.height; ++y) row.copyTo(m.row(y));
  for (int y = 5; y < size.height; y += 17)
    m.rowRange(y, std::min(y + 5, size.height)).setTo(cv::Scalar(0, top, top / 2, top / 4));
  cv::circle(m, {size.width / 3, size.height / 2}, size.height / 4,
             cv::Scalar(top / 5, top, top, 0), cv::FILLED);
  cv::line(m, {0, 0}, {size.width - 1, size.height - 1}, cv::Scalar::all(top), 3);
  return m;
}

TEST(PictureFile, HeaderSizeOfPngAndJpegWithoutDecoding) {
  EXPECT_EQ(header_size(encoded(".png", cv::Mat(3, 5, CV_8UC4))), cv::Size(5, 3));
  EXPECT_EQ(header_size(encoded(".jpg", cv::Mat(7, 2, CV_8UC3))), cv::Size(2, 7));
  EXPECT_EQ(header_size(png_claiming(30000, 20000)), cv::Size(30000, 20000));
  EXPECT_EQ(header_size(lv::testing::jpeg_claiming(65000, 300)), cv::Size(65000, 300));
  const std::string png = encoded(".png", cv::Mat(3, 5, CV_8UC4));
  for (const std::string& bad :
       {std::string(), std::string("not a picture"), png.substr(0, 8), png.substr(0, 20),
        std::string("\xFF\xD8\xFF"), encoded(".bmp", cv::Mat(3, 5, CV_8UC3))})
    EXPECT_FALSE(header_size(bad)) << bad.size() << " bytes";
}

TEST(PictureFile, ReadsUsablePicturesAndRefusesHostileOnesAtOnce) {
  lv::testing::TempDir dir("picture_file");
  const cv::Mat logo(40, 60, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  write(dir / "logo.png", encoded(".png", logo));
  write(dir / "logo.jpg", encoded(".jpg", cv::Mat(40, 60, CV_8UC3, cv::Scalar::all(128))));
  const cv::Mat got = read((dir / "logo.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(got.type(), CV_8UC4);
  EXPECT_EQ(cv::norm(got, logo, cv::NORM_INF), 0);
  EXPECT_EQ(read((dir / "logo.jpg").string(), cv::IMREAD_COLOR).size(), cv::Size(60, 40));
  EXPECT_EQ(read((dir / "logo.png").string(), cv::IMREAD_UNCHANGED, 60).cols, 60);

  // The hostile fixture is a true PNG: small, it decodes to zeros.
  lv::testing::write_zero_png((dir / "zero.png").string(), 64, 100);
  const cv::Mat zero = read((dir / "zero.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(zero.size(), cv::Size(64, 100));
  EXPECT_EQ(zero.type(), CV_8UC4);
  EXPECT_EQ(cv::countNonZero(zero.reshape(1)), 0);
  lv::testing::write_zero_png((dir / "huge.png").string(), 30000, 30000);
  write(dir / "tall.png", png_claiming(16, 8193));
  write(dir / "wide.jpg", lv::testing::jpeg_claiming(9000, 8));
  write(dir / "text.png", "not a picture");
  write(dir / "cut.png", encoded(".png", logo).substr(0, 30));
  write(dir / "pixels.bmp", encoded(".bmp", cv::Mat(4, 4, CV_8UC3)));
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  struct Case {
    std::string name;
    int max_side;
    std::string message;
  };
  const Case cases[] = {
      {"huge.png", kMaxSide, "is 30000 x 30000 pixels, more than 8192 on a side"},
      {"tall.png", kMaxSide, "is 16 x 8193 pixels, more than 8192 on a side"},
      {"wide.jpg", kMaxSide, "is 9000 x 8 pixels"},
      {"logo.png", 59, "is 60 x 40 pixels, more than 59 on a side"},
      {"text.png", kMaxSide, "cannot read a PNG or JPEG header"},
      {"cut.png", kMaxSide, "cannot read a PNG or JPEG header"},
      {"pixels.bmp", kMaxSide, "cannot read a PNG or JPEG header"},
      {"fifo.png", kMaxSide, "not a regular file"},
      {"", kMaxSide, "Is a directory"},
      {"missing.png", kMaxSide, "No such file"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    const auto start = std::chrono::steady_clock::now();
    try {
      read(path, cv::IMREAD_UNCHANGED, c.max_side);
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(path), std::string::npos) << what;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
  }
}

// What a logo or sticker path gets: 8 bits, the long side at most 2048, a
// huge JPEG decoded small; small 8-bit pictures exactly as read unchanged.
TEST(PictureFile, WorkingPicturesAreEightBitAndBounded) {
  lv::testing::TempDir dir("picture_working");
  auto put = [&](const std::string& name, const std::string& bytes) {
    write(dir / name, bytes);
    return (dir / name).string();
  };
  // Small 8-bit pictures: the very pixels of an unchanged read.
  cv::Mat logo(240, 720, CV_8UC4);
  cv::randu(logo, 0, 255);
  for (const std::string& name : {put("logo.png", encoded(".png", logo)),
                                  put("logo.jpg", encoded(".jpg", logo.colRange(0, 3 * 240))),
                                  put("edge.png", encoded(".png", cv::Mat(2048, 9, CV_8UC4)))}) {
    const cv::Mat got = read_working(name), want = read(name, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.type(), want.type()) << name;
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << name;
  }

  // A 16-bit picture: reduced first, then scaled by 1/257, alpha kept.
  cv::Mat deep(10, 4100, CV_16UC4, cv::Scalar(257 * 10, 257 * 20, 257 * 30, 65535));
  deep.colRange(0, 2050).setTo(cv::Scalar(257 * 110, 257 * 120, 257 * 130, 0));
  const cv::Mat d = read_working(put("deep.png", encoded(".png", deep)));
  ASSERT_EQ(d.type(), CV_8UC4);
  EXPECT_EQ(d.size(), cv::Size(2048, 5));
  EXPECT_EQ(d.at<cv::Vec4b>(2, 0), cv::Vec4b(110, 120, 130, 0));
  EXPECT_EQ(d.at<cv::Vec4b>(2, 2047), cv::Vec4b(10, 20, 30, 255));
  const cv::Mat small16 = read_working(
      put("small16.png", encoded(".png", cv::Mat(3, 3, CV_16UC3, cv::Scalar::all(65535)))));
  EXPECT_EQ(small16.type(), CV_8UC3);
  EXPECT_EQ(small16.at<cv::Vec3b>(1, 1), cv::Vec3b(255, 255, 255));

  // A large PNG is read row by row: the same picture, within rounding, as the
  // whole picture reduced and then scaled to 8 bits.
  for (const int type : {CV_16UC1, CV_16UC3, CV_16UC4, CV_8UC1, CV_8UC3, CV_8UC4}) {
    const bool deep16 = CV_MAT_DEPTH(type) == CV_16U;
    cv::Mat big(40, 4200, type);
    for (int y = 0; y < big.rows; ++y)
      for (int x = 0; x < big.cols; ++x)
        for (int c = 0; c < big.channels(); ++c) {
          const int v = x * 10 + y * 100 + c * 6000;
          if (deep16)
            big.ptr<uint16_t>(y)[x * big.channels() + c] = uint16_t(v);
          else
            big.ptr<uint8_t>(y)[x * big.channels() + c] =
                uint8_t(std::min(255, x / 20 + y + c * 30));
        }
    const std::string path = put("big_" + std::to_string(type) + ".png", encoded(".png", big));
    const cv::Mat got = read_working(path);
    cv::Mat want;
    cv::resize(read(path, cv::IMREAD_UNCHANGED), want, got.size(), 0, 0, cv::INTER_AREA);
    if (deep16) want.convertTo(want, CV_8U, 1.0 / 257.0);
    ASSERT_EQ(got.type(), want.type()) << type;
    EXPECT_EQ(got.size(), cv::Size(2048, 20)) << type;
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 2) << type;
  }

  // Large pictures, each with its outcome.
  lv::testing::write_zero_png((dir / "alpha8192.png").string(), 8192, 8192);
  cv::Mat grey(300, 5000, CV_8U, cv::Scalar(77));
  cv::Mat wide(4100, 4097, CV_8UC3, cv::Scalar(10, 200, 60));
  struct Case {
    std::string path;
    cv::Size size;
    int type;
  };
  const Case cases[] = {
      {(dir / "alpha8192.png").string(), {2048, 2048}, CV_8UC4},
      {put("declared.jpg", lv::testing::jpeg_claiming(8192, 8192)),
       {2048, 2048},
       CV_8UC3},  // a tiny body
      {put("declared_wide.jpg", lv::testing::jpeg_claiming(8192, 100)), {2048, 25}, CV_8UC3},
      {put("grey.jpg", encoded(".jpg", grey)), {2048, 123}, CV_8UC1},
      {put("square.jpg", encoded(".jpg", wide)), {2047, 2048}, CV_8UC3},
  };
  for (const Case& c : cases) {
    const cv::Mat got = read_working(c.path);
    EXPECT_EQ(got.size(), c.size) << c.path;
    EXPECT_EQ(got.type(), c.type) << c.path;
  }
  // Reduced decoding keeps the colours of a plain picture.
  const cv::Mat sq = read_working(cases[4].path);
  EXPECT_LE(cv::norm(sq.at<cv::Vec3b>(1000, 1000), cv::Vec3b(10, 200, 60), cv::NORM_INF), 3);
  EXPECT_LE(std::abs(read_working(cases[3].path).at<uchar>(60, 1000) - 77), 2);
  // A smaller working side reduces further.
  EXPECT_EQ(read_working((dir / "logo.png").string(), kMaxSide, 360).size(), cv::Size(360, 120));
}

// A JPEG's scans are counted from its bytes before decoding, as libjpeg finds
// them: more than 64 are refused whatever bytes hide them, marker bytes inside
// other segments are no scans.
TEST(PictureFile, JpegScanBombsAreRefusedBeforeDecoding) {
  lv::testing::TempDir dir("picture_scans");
  const std::string ten = lv::testing::jpeg_with_scans(10);
  int have = 0;
  for (size_t at = ten.find("\xFF\xDA"); at != std::string::npos; at = ten.find("\xFF\xDA", at + 2))
    ++have;
  ASSERT_EQ(have, 10);
  // An APP segment full of SOS marker bytes, as an embedded thumbnail may be.
  std::string app = "\xFF\xE1";
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xFF\xDA";
  put16(app += "..", 2, int(body.size()) + 2);
  const std::string with_app = ten.substr(0, 2) + app + body + ten.substr(2);
  struct Case {
    std::string name, bytes;
    bool read;
  };
  const std::string bomb = lv::testing::jpeg_with_scans(1000),
                    most = lv::testing::jpeg_with_scans(64);
  // Scans hidden behind bytes that libjpeg skips with a warning: a stray byte
  // or a stuffed FF 00 before a marker, fill bytes, a comment of length 0,
  // stray bytes between scans.
  std::string between = bomb.substr(0, bomb.find("\xFF\xDA") + 2);
  for (size_t at = between.size(), next; at < bomb.size(); at = next) {
    next = std::min(bomb.find("\xFF\xDA", at + 1), bomb.size());
    between += bomb.substr(at, next - at) + (next < bomb.size() ? std::string("\x00\x00", 2) : "");
  }
  const std::string nul(1, '\0'), stuffed("\xFF\x00", 2), comment("\xFF\xFE\x00\x00", 4);
  const Case cases[] = {
      {"ten.jpg", ten, true},
      {"app.jpg", with_app, true},
      {"sixty_four.jpg", most, true},
      {"sixty_five.jpg", lv::testing::jpeg_with_scans(65), false},
      {"bomb.jpg", bomb, false},
      {"stray.jpg", junk_before_scan(bomb, nul, false), false},
      {"stray_everywhere.jpg", junk_before_scan(bomb, std::string("\x00\x7F", 2), true), false},
      {"stuffed.jpg", junk_before_scan(bomb, stuffed, false), false},
      {"stuffed_everywhere.jpg", junk_before_scan(bomb, stuffed, true), false},
      {"fill.jpg", junk_before_scan(bomb, "\xFF\xFF\xFF", true), false},
      {"comment.jpg", junk_before_scan(bomb, comment, false), false},
      {"between.jpg", between, false},
      // The same tricks under the limit hide nothing that is refused.
      {"stray_64.jpg", junk_before_scan(most, std::string("\x00\x7F", 2), true), true},
      {"stuffed_64.jpg", junk_before_scan(most, stuffed, true), true},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    write(dir / c.name, c.bytes);
    // libjpeg itself reads these scans, and the count from the bytes agrees.
    const int scans = libjpeg_scans(c.bytes);
    EXPECT_EQ(scans > kMaxJpegScans, !c.read) << c.name << ": libjpeg reads " << scans;
    EXPECT_EQ(jpeg_scan_count(c.bytes, kMaxJpegScans), std::min(scans, kMaxJpegScans + 1))
        << c.name;
    if (c.read) {
      const cv::Mat want =
          cv::imdecode(std::vector<char>(c.bytes.begin(), c.bytes.end()), cv::IMREAD_UNCHANGED);
      EXPECT_EQ(cv::norm(read(path, cv::IMREAD_UNCHANGED), want, cv::NORM_INF), 0) << c.name;
    }
    for (const bool working : {false, true}) {
      try {
        const cv::Mat m = working ? read_working(path) : read(path, cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(c.read) << c.name << " was read";
        EXPECT_EQ(m.size(), cv::Size(32, 32)) << c.name;
      } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.read) << c.name << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), path + ": the JPEG has more than 64 scans");
      }
    }
  }
}

// Through libjpeg itself, JPEGs decode to the very pixels cv::imdecode gives
// for every flag the logo and sticker readers use.
TEST(PictureFile, JpegsDecodeAsImdecodeDecodesThem) {
  lv::testing::TempDir dir("picture_jpeg");
  cv::Mat colour(37, 53, CV_8UC3), grey(29, 41, CV_8UC1), cmyk(21, 30, CV_8UC4);
  cv::randu(colour, 0, 255);
  cv::randu(grey, 0, 255);
  cv::randu(cmyk, 0, 255);
  cv::GaussianBlur(colour, colour, {5, 5}, 2);
  const std::vector<int> progressive = {cv::IMWRITE_JPEG_PROGRESSIVE, 1},
                         restarts = {cv::IMWRITE_JPEG_RST_INTERVAL, 2};
  const auto jpeg = [](const cv::Mat& m, const std::vector<int>& params) {
    std::vector<unsigned char> buf;
    EXPECT_TRUE(cv::imencode(".jpg", m, buf, params));
    return std::string(buf.begin(), buf.end());
  };
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"colour.jpg", jpeg(colour, {})},
      {"progressive.jpg", jpeg(colour, progressive)},
      {"restarts.jpg", jpeg(colour, restarts)},
      {"grey.jpg", jpeg(grey, {})},
      {"grey_progressive.jpg", jpeg(grey, progressive)},
      {"cut.jpg", jpeg(colour, {}).substr(0, jpeg(colour, {}).size() * 3 / 4)},
      {"cmyk.jpg", cmyk_jpeg(cmyk, false)},
      {"ycck.jpg", cmyk_jpeg(cmyk, true)},
  };
  const int flags[] = {
      cv::IMREAD_UNCHANGED,           cv::IMREAD_COLOR,
      cv::IMREAD_GRAYSCALE,           cv::IMREAD_REDUCED_COLOR_2,
      cv::IMREAD_REDUCED_GRAYSCALE_4, cv::IMREAD_REDUCED_COLOR_8 | cv::IMREAD_IGNORE_ORIENTATION};
  for (const Case& c : cases) {
    write(dir / c.name, c.bytes);
    for (const int f : flags) {
      const cv::Mat want = cv::imdecode(std::vector<char>(c.bytes.begin(), c.bytes.end()), f);
      ASSERT_FALSE(want.empty()) << c.name;
      const cv::Mat got = read((dir / c.name).string(), f);
      ASSERT_EQ(got.type(), want.type()) << c.name << " flags " << f;
      ASSERT_EQ(got.size(), want.size()) << c.name << " flags " << f;
      // Past the end of a file cut short, imdecode's source and libjpeg's own
      // memory source fill in different pixels: only what the file holds is compared.
      const int rows = c.name == "cut.jpg" ? got.rows / 3 : got.rows;
      EXPECT_EQ(cv::norm(got.rowRange(0, rows), want.rowRange(0, rows), cv::NORM_INF), 0)
          << c.name << " flags " << f;
    }
  }
  // A JPEG libjpeg cannot read says why.
  std::string bad = cases[0].bytes;
  bad[bad.find("\xFF\xDA") + 6] = 0x33;  // the first component's tables: never defined
  write(dir / "bad.jpg", bad);
  try {
    read((dir / "bad.jpg").string(), cv::IMREAD_UNCHANGED);
    ADD_FAILURE() << "a JPEG without its tables was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot decode the picture " + (dir / "bad.jpg").string() +
                                         ": Huffman table 0x03 was not defined"),
              std::string::npos)
        << e.what();
  }
}

// A PNG too large to be held whole is read row by row, yet comes out as the
// whole picture reduced once with cv::INTER_AREA to the size a small picture
// is worked at, within 2 of 255, at any scale and in every layout.
TEST(PictureFile, LargePngsAreReducedAsTheWholePictureIs) {
  lv::testing::TempDir dir("picture_large");
  struct Case {
    cv::Size size;
    int type;
    cv::Size working;
  };
  const Case cases[] = {
      {{4096, 4096}, CV_16UC1, {2048, 2048}}, {{5000, 2500}, CV_8UC4, {2048, 1024}},
      {{5000, 2500}, CV_16UC3, {2048, 1024}}, {{4100, 301}, CV_16UC4, {2048, 150}},
      {{3001, 4100}, CV_8UC3, {1499, 2048}},  {{4100, 3001}, CV_8UC1, {2048, 1499}},
      {{8192, 8192}, CV_8UC1, {2048, 2048}},
  };
  for (const Case& c : cases) {
    // A PNG decodes to the very picture encoded: that picture is the reference.
    const std::string path = (dir / "big.png").string();
    const cv::Mat whole = hard_edges(c.size, c.type);
    ASSERT_TRUE(cv::imwrite(path, whole, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    const cv::Mat got = read_working(path);
    cv::Mat want;
    cv::resize(whole, want, c.working, 0, 0, cv::INTER_AREA);
    if (want.depth() == CV_16U) want.convertTo(want, CV_8U, 1.0 / 257.0);
    ASSERT_EQ(got.type(), want.type()) << c.size << " type " << c.type;
    ASSERT_EQ(got.size(), c.working) << c.size << " type " << c.type;
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 2) << c.size << " type " << c.type;
  }
}

// A PNG is read the same way small or large: a grey one with a transparent
// colour keeps one channel (the colour opaque, as an unchanged read gives
// it), and one cut before its end chunk is refused.
TEST(PictureFile, APngGetsOneAnswerAtEverySize) {
  lv::testing::TempDir dir("picture_sizes");
  for (const cv::Size size : {cv::Size(300, 20), cv::Size(4200, 20)}) {
    cv::Mat grey = hard_edges(size, CV_8UC1);
    const std::string png = encoded(".png", grey);
    const size_t idat = png.find("IDAT") - 4;
    const std::string trns =
        png.substr(0, idat) + png_chunk("tRNS", std::string("\0\0", 2)) + png.substr(idat);
    const std::string name = std::to_string(size.width);
    write(dir / (name + "trns.png"), trns);
    write(dir / (name + "cut.png"), png.substr(0, png.rfind("IEND") - 4));
    const cv::Mat got = read_working((dir / (name + "trns.png")).string());
    cv::Mat want;
    cv::resize(grey, want, got.size(), 0, 0, cv::INTER_AREA);
    ASSERT_EQ(got.type(), CV_8UC1) << size;
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), size.width > 2048 ? 2 : 0) << size;
    EXPECT_THROW(read_working((dir / (name + "cut.png")).string()), std::runtime_error) << size;
  }
}

}  // namespace
}  // namespace lv::picture_file
