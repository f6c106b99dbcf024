#include "support/picture_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <vector>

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

// A JPEG's scans are counted from its layout before decoding: more than 64
// are refused, the count skips marker bytes inside other segments.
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
  const Case cases[] = {
      {"ten.jpg", ten, true},
      {"app.jpg", with_app, true},
      {"sixty_four.jpg", lv::testing::jpeg_with_scans(64), true},
      {"sixty_five.jpg", lv::testing::jpeg_with_scans(65), false},
      {"bomb.jpg", lv::testing::jpeg_with_scans(1000), false},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    write(dir / c.name, c.bytes);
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

}  // namespace
}  // namespace lv::picture_file
