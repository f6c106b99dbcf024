#include "support/picture_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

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

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(PictureFile, HeaderSizeOfPngAndJpegWithoutDecoding) {
  EXPECT_EQ(header_size(encoded(".png", cv::Mat(3, 5, CV_8UC4))), cv::Size(5, 3));
  EXPECT_EQ(header_size(encoded(".jpg", cv::Mat(7, 2, CV_8UC3))), cv::Size(2, 7));
  EXPECT_EQ(header_size(png_claiming(30000, 20000)), cv::Size(30000, 20000));
  EXPECT_EQ(header_size(jpeg_claiming(65000, 300)), cv::Size(65000, 300));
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
  write(dir / "wide.jpg", jpeg_claiming(9000, 8));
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

}  // namespace
}  // namespace lv::picture_file
