#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"

namespace cf = lv::clipforge;
namespace fs = std::filesystem;

namespace {

struct Clip {
  fs::path root = fs::temp_directory_path() / ("lv_dark_" + std::to_string(::getpid()));
  std::string frames = (root / "frames").string(), masks = (root / "masks").string();
  Clip() {
    fs::remove_all(root);
    fs::create_directories(frames);
    fs::create_directories(masks);
  }
  ~Clip() { fs::remove_all(root); }
  // Frame f: the object's pixels hold `level`; `object_px` of them are in the mask.
  void add(int f, int level, int object_px) {
    cv::Mat img(40, 40, CV_8U, cv::Scalar(level)), m(40, 40, CV_8U, cv::Scalar(0));
    for (int i = 0; i < object_px; ++i) m.at<uchar>(i / 40, i % 40) = 200;
    cv::imwrite(frames + "/" + lv::names::frame(f), img);
    cv::imwrite(masks + "/" + lv::names::frame(f, "png"), m);
  }
};

}  // namespace

TEST(ObjectIsDark, Thresholds) {
  Clip clip;
  for (int f = 0; f < 4; ++f) clip.add(f, 102, 400);
  EXPECT_FALSE(cf::object_is_dark(clip.frames, clip.masks, std::nullopt, 4));  // 0.4 is not dark
  for (int f = 0; f < 4; ++f) clip.add(f, 101, 400);
  EXPECT_TRUE(cf::object_is_dark(clip.frames, clip.masks, std::nullopt, 4));
  // Nothing to sample.
  EXPECT_FALSE(cf::object_is_dark(clip.frames, clip.masks, std::nullopt, 0));
  EXPECT_FALSE(cf::object_is_dark(clip.frames, clip.masks, std::vector<bool>(4, false), 4));
  EXPECT_FALSE(cf::object_is_dark(clip.frames, clip.masks, std::nullopt, 4, 0.4, 0));
  // Missing frames are skipped.
  EXPECT_TRUE(cf::object_is_dark(clip.frames, clip.masks, std::nullopt, 10));
}

TEST(ObjectIsDark, SmallMasksAreSkipped) {
  Clip clip;
  clip.add(0, 20, 49);   // dark but too small a mask
  clip.add(1, 250, 50);  // bright, just enough
  EXPECT_FALSE(cf::object_is_dark(clip.frames, clip.masks, std::nullopt, 2));
  clip.add(0, 20, 50);
  clip.add(1, 20, 50);
  std::vector<bool> only_first{true, false};
  EXPECT_TRUE(cf::object_is_dark(clip.frames, clip.masks, only_first, 2));

  // A mask of another size with too few object pixels is skipped, not an error;
  // with enough of them the sizes must agree.
  for (int object_px : {49, 50}) {
    cv::Mat m(20, 20, CV_8U, cv::Scalar(0));
    for (int i = 0; i < object_px; ++i) m.at<uchar>(i / 20, i % 20) = 200;
    cv::imwrite(clip.masks + "/" + lv::names::frame(0, "png"), m);
    if (object_px < 50) {
      EXPECT_FALSE(cf::object_is_dark(clip.frames, clip.masks, only_first, 2));
    } else {
      EXPECT_THROW(cf::object_is_dark(clip.frames, clip.masks, only_first, 2),
                   std::invalid_argument);
    }
  }
}

TEST(LogoBlurSigma, DefaultsAndOverrides) {
  struct Case {
    std::optional<double> defocus;
    double want;
  } cases[] = {
      {std::nullopt, 0.35}, {std::nan(""), 0.35}, {0.5, 0.35}, {1.0, 0.8}, {2.0, std::sqrt(3.64)}};
  for (const auto& c : cases) EXPECT_NEAR(cf::logo_blur_sigma(c.defocus), c.want, 1e-12);
  EXPECT_DOUBLE_EQ(cf::logo_blur_sigma(1.0, 0.9), 0.9);
  EXPECT_DOUBLE_EQ(cf::logo_blur_sigma(1.0, std::nullopt, 0.0), 1.0);
}
