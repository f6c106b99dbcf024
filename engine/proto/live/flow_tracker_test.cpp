#include "engine/proto/live/flow_tracker.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "engine/proto/live/warp_linear.hpp"

namespace lv::live {
namespace {

// A textured key frame: smooth random blobs inside the print area.
cv::Mat textured(cv::Size size) {
  cv::Mat noise(size, CV_8U);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat g;
  cv::GaussianBlur(noise, g, cv::Size(0, 0), 2.0);
  cv::normalize(g, g, 0, 255, cv::NORM_MINMAX);
  return g;
}

// A 5 x 5 mesh over the rectangle (x, y, w, h).
cv::Mat mesh_over(float x, float y, float w, float h, int type = CV_32F) {
  cv::Mat m(25, 2, CV_64F);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      m.at<double>(i * 5 + j, 0) = x + w * j / 4;
      m.at<double>(i * 5 + j, 1) = y + h * i / 4;
    }
  cv::Mat out;
  m.convertTo(out, type);
  return out;
}

cv::Mat moved(const cv::Mat& img, const cv::Matx23d& A) {
  cv::Mat out;
  cv::warpAffine(img, out, cv::Mat(A), img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

TEST(QuadFlowTracker, CarriesMeshAndMaskByAKnownSimilarity) {
  const cv::Mat key = textured(cv::Size(320, 240));
  const cv::Mat mesh = mesh_over(100, 60, 120, 100);
  cv::Mat mask(240, 320, CV_32F, cv::Scalar(0));
  mask(cv::Rect(100, 60, 120, 100)).setTo(1.f);
  // A small rotation and scale about the centre plus a shift.
  const double a = 0.03, s = 1.02;
  const cv::Point2d c(160, 110), t(4, -2);
  const cv::Matx23d A(s * std::cos(a), -s * std::sin(a), 0, s * std::sin(a), s * std::cos(a), 0);
  cv::Matx23d B = A;
  B(0, 2) = c.x + t.x - (A(0, 0) * c.x + A(0, 1) * c.y);
  B(1, 2) = c.y + t.y - (A(1, 0) * c.x + A(1, 1) * c.y);
  const cv::Mat now = moved(key, B);

  QuadFlowTracker tr;
  auto r = tr(now, 1.0, key, mesh, mask);
  ASSERT_TRUE(r.carried);
  EXPECT_EQ(r.mesh.type(), CV_32F);
  EXPECT_EQ(r.mesh.size(), mesh.size());
  for (int i = 0; i < 25; ++i) {
    const double x = mesh.at<float>(i, 0), y = mesh.at<float>(i, 1);
    EXPECT_NEAR(r.mesh.at<float>(i, 0), B(0, 0) * x + B(0, 1) * y + B(0, 2), 0.5);
    EXPECT_NEAR(r.mesh.at<float>(i, 1), B(1, 0) * x + B(1, 1) * y + B(1, 2), 0.5);
  }
  // The mask moved with it.
  cv::Mat want;
  cv::warpAffine(mask, want, cv::Mat(B), mask.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  EXPECT_LT(cv::norm(r.mask, want, cv::NORM_L1) / cv::norm(want, cv::NORM_L1), 0.03);

  // Same key again: the points are reused, not detected anew.
  const std::vector<cv::Point2f> pts = tr.pts();
  EXPECT_GE(pts.size(), 8u);
  auto r2 = tr(moved(key, cv::Matx23d(1, 0, 5, 0, 1, -3)), 1.0, key, mesh, mask);
  ASSERT_TRUE(r2.carried);
  EXPECT_EQ(tr.pts(), pts);
  EXPECT_NEAR(r2.mesh.at<float>(0, 0), 105.0, 0.3);
  EXPECT_NEAR(r2.mesh.at<float>(0, 1), 57.0, 0.3);
  // The uncovered strip is filled from the border (replicated).
  EXPECT_EQ(r2.mask.at<float>(239, 0), 0.f);

  // Left unmoved, the mask comes back itself with the motion that moves it alike.
  QuadFlowTracker lazy;
  const auto r3 = lazy(now, 1.0, key, mesh, mask, false);
  ASSERT_TRUE(r3.carried && r3.motion);
  EXPECT_EQ(r3.mask.data, mask.data);
  EXPECT_EQ(cv::norm(r3.mesh, r.mesh, cv::NORM_INF), 0.0);
  cv::Mat moved_later;
  warp_affine_replicate(mask, moved_later, cv::Mat(*r3.motion));
  EXPECT_EQ(cv::norm(moved_later, r.mask, cv::NORM_INF), 0.0);
}

TEST(QuadFlowTracker, GivesUpWithTheInputsThemselves) {
  const cv::Mat key = textured(cv::Size(320, 240));
  const cv::Mat mesh = mesh_over(100, 60, 120, 100, CV_64F);  // top edge 120 px: 30 px limit
  const cv::Mat mask(240, 320, CV_8U, cv::Scalar(9));
  auto same = [&](const QuadFlowTracker::Result& r) {
    return !r.carried && r.mesh.data == mesh.data && r.mask.data == mask.data;
  };
  QuadFlowTracker tr;
  EXPECT_TRUE(same(tr(key, 1.0, key, mesh, mask)));  // the key picture itself
  EXPECT_TRUE(same(tr(moved(key, cv::Matx23d(1, 0, 31, 0, 1, 0)), 1.0, key, mesh, mask)));
  auto ok = tr(moved(key, cv::Matx23d(1, 0, 0, 0, 1, 29)), 1.0, key, mesh, mask);
  EXPECT_TRUE(ok.carried);
  EXPECT_EQ(ok.mesh.type(), CV_64F);
  // A flat key frame has no corners: the inputs back on every call with that key.
  const cv::Mat flat(240, 320, CV_8U, cv::Scalar(128));
  EXPECT_TRUE(same(tr(moved(key, cv::Matx23d(1, 0, 2, 0, 1, 0)), 2.0, flat, mesh, mask)));
  EXPECT_TRUE(tr.pts().empty());
  EXPECT_TRUE(same(tr(key, 2.0, flat, mesh, mask)));
  // A mesh with a non-finite corner seeds nothing.
  cv::Mat bad = mesh.clone();
  bad.at<double>(0, 0) = NAN;
  auto rb = tr(key, 3.0, textured(cv::Size(320, 240)), bad, mask);
  EXPECT_FALSE(rb.carried);
}

TEST(QuadFlowTracker, SeedsTheCornersOfTheWholePicture) {
  const cv::Mat key = textured(cv::Size(320, 240));
  for (cv::Rect r :
       {cv::Rect(100, 60, 120, 100), cv::Rect(0, 0, 60, 240), cv::Rect(250, 200, 70, 40)}) {
    cv::Mat region = cv::Mat::zeros(key.size(), CV_8U);
    region(r).setTo(255);
    std::vector<cv::Point2f> whole;
    cv::goodFeaturesToTrack(key, whole, QuadFlowTracker::POINTS, 0.01, 6, region);
    EXPECT_EQ(QuadFlowTracker::seed_points(key, region), whole) << r;
  }
}

TEST(QuadFlowTracker, FlowOnPyramidsMatchesFlowOnPictures) {
  const cv::Mat key = textured(cv::Size(320, 240));
  const cv::Mat now = moved(key, cv::Matx23d(1, 0.01, 3, -0.01, 1, 2));
  const cv::Mat mesh = mesh_over(100, 60, 120, 100);
  const cv::Mat mask(240, 320, CV_8U, cv::Scalar(1));
  QuadFlowTracker tr;
  auto r = tr(now, 1.0, key, mesh, mask);
  ASSERT_TRUE(r.carried);
  // The same fit from flow computed straight on the pictures.
  std::vector<cv::Point2f> p1, p0r, g0, g1;
  std::vector<uint8_t> s1, s2;
  std::vector<float> err;
  const cv::TermCriteria crit(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 20, 0.03);
  cv::calcOpticalFlowPyrLK(key, now, tr.pts(), p1, s1, err, cv::Size(21, 21), 3, crit);
  cv::calcOpticalFlowPyrLK(now, key, p1, p0r, s2, err, cv::Size(21, 21), 3, crit);
  for (size_t i = 0; i < p1.size(); ++i) {
    const cv::Point2f d = p0r[i] - tr.pts()[i];
    if (s1[i] && s2[i] && std::hypot(d.x, d.y) < 1.0f) {
      g0.push_back(tr.pts()[i]);
      g1.push_back(p1[i]);
    }
  }
  cv::Mat inl;
  const cv::Mat A = cv::estimateAffinePartial2D(g0, g1, inl, cv::RANSAC, 2.0);
  ASSERT_FALSE(A.empty());
  const cv::Point2f p = mesh.at<cv::Point2f>(7, 0);
  EXPECT_FLOAT_EQ(
      r.mesh.at<float>(7, 0),
      static_cast<float>(A.at<double>(0, 0) * p.x + A.at<double>(0, 1) * p.y + A.at<double>(0, 2)));
}

}  // namespace
}  // namespace lv::live
