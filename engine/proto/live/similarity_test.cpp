#include "engine/proto/live/similarity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

namespace lv::live {
namespace {

TEST(FitSimilarity, RecoversRotationAndScale) {
  const std::vector<cv::Point2f> src = {{0, 0}, {10, 0}, {10, 5}, {0, 5}, {3, 7}, {8, 2}};
  cv::Mat I = fit_similarity(src, src);
  ASSERT_EQ(I.type(), CV_64F);
  EXPECT_LT(cv::norm(I, cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0))), 1e-6);
  std::vector<cv::Point2f> dst;
  for (auto p : src) dst.emplace_back(-2 * p.y, 2 * p.x);
  cv::Mat R = fit_similarity(src, dst);
  EXPECT_LT(cv::norm(R, cv::Mat(cv::Matx23d(0, -2, 0, 2, 0, 0))), 1e-5);
}

TEST(FitSimilarity, NoEstimateGivesTheFloatIdentity) {
  const std::vector<cv::Point2f> none;
  const std::vector<cv::Point2f> one = {{1, 2}};
  for (const auto* s : {&none, &one}) {
    cv::Mat I = fit_similarity(*s, *s);
    ASSERT_EQ(I.type(), CV_32F);
    EXPECT_EQ(cv::norm(I, cv::Mat(cv::Matx23f(1, 0, 0, 0, 1, 0))), 0.0);
  }
  EXPECT_THROW(fit_similarity(one, none), std::invalid_argument);
}

TEST(Apply, MapsEveryPoint) {
  const cv::Mat M = (cv::Mat_<double>(2, 3) << 0, -2, 1, 2, 0, -1);
  const std::vector<cv::Point2d> p = {{1, 0}, {0, 1}, {3, 4}};
  const auto q = live::apply(M, std::span<const cv::Point2d>(p));
  EXPECT_EQ(q[0], cv::Point2d(1, 1));
  EXPECT_EQ(q[1], cv::Point2d(-1, -1));
  EXPECT_EQ(q[2], cv::Point2d(-7, 5));
  const std::vector<cv::Point2f> mesh(25, cv::Point2f(2, 3));
  EXPECT_EQ(live::apply(cv::Mat(cv::Matx23f(1, 0, 0, 0, 1, 0)), std::span<const cv::Point2f>(mesh)),
            mesh);
}

TEST(DropScale, KeepsRotationAndTheChosenPoint) {
  const cv::Mat M = (cv::Mat_<double>(2, 3) << 2, 0, 10, 0, 2, 20);
  cv::Mat a = drop_scale(M);
  ASSERT_EQ(a.type(), CV_32F);
  EXPECT_EQ(cv::norm(a, cv::Mat(cv::Matx23f(1, 0, 10, 0, 1, 20))), 0.0);
  cv::Mat b = drop_scale(M, cv::Point2d(5, 5));
  EXPECT_EQ(cv::norm(b, cv::Mat(cv::Matx23f(1, 0, 15, 0, 1, 25))), 0.0);
  // A rotated similarity keeps its rotation with determinant 1.
  const double c = 3 * std::cos(0.3), s = 3 * std::sin(0.3);
  cv::Mat r = drop_scale((cv::Mat_<double>(2, 3) << c, -s, 1, s, c, 2), cv::Point2d(4, -2));
  EXPECT_NEAR(cv::determinant(r(cv::Rect(0, 0, 2, 2))), 1.0, 1e-6);
  const cv::Point2d keep =
      live::apply((cv::Mat_<double>(2, 3) << c, -s, 1, s, c, 2), cv::Point2d(4, -2));
  const cv::Point2d now = live::apply(r, cv::Point2d(4, -2));
  EXPECT_NEAR(now.x, keep.x, 1e-4);
  EXPECT_NEAR(now.y, keep.y, 1e-4);
  // Collapsed: the same matrix back, nothing divided by zero.
  const cv::Mat Z = (cv::Mat_<double>(2, 3) << 0, 0, 3, 0, 0, 4);
  EXPECT_EQ(drop_scale(Z).data, Z.data);
}

class LogoTest : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lvp_live_logo_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const cv::Mat& m) {
    const std::string p = (dir / name).string();
    cv::imwrite(p, m);
    return p;
  }
};

TEST_F(LogoTest, CropsToTheVisiblePartWithAClippedMargin) {
  cv::Mat img(40, 50, CV_8UC4, cv::Scalar(1, 2, 3, 0));
  img(cv::Rect(20, 2, 10, 6)).setTo(cv::Scalar(9, 9, 9, 9));  // alpha 9 is visible
  img(cv::Rect(0, 30, 5, 5)).setTo(cv::Scalar(9, 9, 9, 8));   // alpha 8 is not
  const cv::Mat logo = load_logo_rgba(write("a.png", img));
  EXPECT_EQ(logo.size(), cv::Size(18, 12));  // columns 16..33, rows 0..11
  EXPECT_EQ(logo.at<cv::Vec4b>(2, 4), cv::Vec4b(9, 9, 9, 9));
}

TEST_F(LogoTest, OpaqueThreeChannelsComeBackWholeWithAlpha) {
  cv::Mat img(7, 9, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat logo = load_logo_rgba(write("b.png", img));
  ASSERT_EQ(logo.type(), CV_8UC4);
  EXPECT_EQ(logo.size(), img.size());
  EXPECT_EQ(logo.at<cv::Vec4b>(6, 8), cv::Vec4b(10, 20, 30, 255));
}

TEST_F(LogoTest, InvisibleOrUnreadableIsAnError) {
  EXPECT_THROW(load_logo_rgba(write("c.png", cv::Mat(5, 5, CV_8UC4, cv::Scalar(0, 0, 0, 8)))),
               std::runtime_error);
  EXPECT_THROW(load_logo_rgba((dir / "missing.png").string()), std::runtime_error);
  EXPECT_THROW(load_logo_rgba(write("g.png", cv::Mat(5, 5, CV_8UC1, cv::Scalar(200)))),
               std::runtime_error);
}

}  // namespace
}  // namespace lv::live
