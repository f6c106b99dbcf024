#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit_oracle.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace cf = lv::clipforge;
namespace fs = std::filesystem;
using lv::clipforge::testing::as_array;
using lv::clipforge::testing::max_diff;
using lv::clipforge::testing::oracle;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gv x Gu nodes, node [i, j] at (x0 + sx * j, y0 + sy * i).
cv::Mat lattice(int Gv, int Gu, double x0 = 0, double y0 = 0, double sx = 1, double sy = 1) {
  cv::Mat p(Gv * Gu, 2, CV_64F);
  for (int i = 0; i < Gv; ++i)
    for (int j = 0; j < Gu; ++j) {
      p.at<double>(i * Gu + j, 0) = x0 + sx * j;
      p.at<double>(i * Gu + j, 1) = y0 + sy * i;
    }
  return p;
}

// Both listers, whatever the process flag says.
std::pair<cv::Mat, cv::Mat> uv_with(bool fast, const cv::Mat& pts, int Gv, int Gu, int w, int h) {
  cf::set_fast_wrap_uv(fast);
  auto r = cf::wrap_uv_map(pts, Gv, Gu, w, h);
  cf::set_fast_wrap_uv(true);
  return r;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

lv::npz::Array scalars(std::vector<double> v) {
  return lv::npz::Array::f8({v.size()}, v);
}

}  // namespace

TEST(WrapUvMap, LatticeGivesPixelCoordinatesWithBothListers) {
  for (bool fast : {true, false}) {
    auto [u, v] = uv_with(fast, lattice(5, 6), 5, 6, 9, 7);
    ASSERT_EQ(u.type(), CV_32F);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) {
        if (x <= 5 && y <= 4) {
          EXPECT_NEAR(u.at<float>(y, x), x, 1e-5) << x << "," << y;
          EXPECT_NEAR(v.at<float>(y, x), y, 1e-5) << x << "," << y;
        } else if (x > 6 || y > 5) {
          EXPECT_EQ(u.at<float>(y, x), -10.0f) << x << "," << y;
          EXPECT_EQ(v.at<float>(y, x), -10.0f) << x << "," << y;
        }
      }
  }
}

TEST(WrapUvMap, OverlapsGoToTheLargerCell) {
  // Two cells side by side; the right one folds back over the left one from
  // column b. Pixel (7, 5) lies in both.
  struct Case {
    double b;
    float want_u;                        // decal u at (7, 5)
  } cases[] = {{4.0, 0.7f},              // right cell area 60 < 100: left owns
               {-6.0, 1.0f + 3 / 16.f},  // area 160 > 100: right owns
               {0.0, 1.3f}};             // equal areas: later in row order owns
  for (const auto& c : cases) {
    cv::Mat p = (cv::Mat_<double>(6, 2) << 0, 0, 10, 0, c.b, 0, 0, 10, 10, 10, c.b, 10);
    for (bool fast : {true, false}) {
      auto [u, v] = uv_with(fast, p, 2, 3, 20, 20);
      EXPECT_NEAR(u.at<float>(5, 7), c.want_u, 1e-5) << c.b;
      EXPECT_NEAR(v.at<float>(5, 7), 0.5f, 1e-5) << c.b;
    }
  }
}

TEST(WrapUvMap, MissingNodesTinyCellsAndEmptyGrids) {
  const auto all_uncovered = [](const cv::Mat& m) { return cv::countNonZero(m != -10.0f) == 0; };
  // No cells: all NaN, one row or column of nodes, a grid wholly outside.
  EXPECT_TRUE(
      all_uncovered(cf::wrap_uv_map(cv::Mat(9, 2, CV_64F, cv::Scalar(kNaN)), 3, 3, 8, 8).first));
  EXPECT_TRUE(all_uncovered(cf::wrap_uv_map(lattice(1, 5), 1, 5, 8, 8).first));
  EXPECT_TRUE(all_uncovered(cf::wrap_uv_map(lattice(5, 1), 5, 1, 8, 8).first));
  EXPECT_TRUE(all_uncovered(cf::wrap_uv_map(lattice(3, 3, 50, 50), 3, 3, 8, 8).first));
  // One non-finite node removes the four cells around it, and no more.
  cv::Mat p = lattice(5, 5, 0, 0, 4, 4);
  p.at<double>(2 * 5 + 2, 0) = kNaN;
  auto [u, v] = cf::wrap_uv_map(p, 5, 5, 17, 17);
  EXPECT_EQ(u.at<float>(8, 8), -10.0f);
  EXPECT_EQ(u.at<float>(5, 5), -10.0f);
  EXPECT_NEAR(u.at<float>(2, 2), 0.5f, 1e-5);
  EXPECT_NEAR(u.at<float>(14, 14), 3.5f, 1e-5);
  // A cell of about 0.04 square pixels around pixel (1, 1) is left out; one of
  // 0.0625 is drawn.
  for (const auto& [w, drawn] : {std::pair{0.2, false}, std::pair{0.25, true}}) {
    const cv::Mat q =
        (cv::Mat_<double>(4, 2) << 1.0, 0.875, 1.0 + w, 0.875, 1.0, 0.875 + w, 1.0 + w, 0.875 + w);
    EXPECT_EQ(cf::wrap_uv_map(q, 2, 2, 4, 4).first.at<float>(1, 1) != -10.0f, drawn) << w;
  }
  // An extreme node never leaks a non-finite coordinate.
  cv::Mat far = lattice(2, 2, 0, 0, 10, 10);
  far.at<double>(3, 1) = 3e38;
  auto [fu, fv] = cf::wrap_uv_map(far, 2, 2, 12, 12);
  EXPECT_TRUE(cv::checkRange(fu) && cv::checkRange(fv));
  EXPECT_THROW(cf::wrap_uv_map(lattice(3, 3), 3, 4, 8, 8), std::invalid_argument);
}

TEST(WrapUvMap, AgreesWithNumPyOnAFoldedGrid) {
  const fs::path dir = lv::testing::fresh_test_dir("wrap_uv");
  std::mt19937 rng(5);
  std::normal_distribution<double> jitter(0.0, 3.0);
  const int Gv = 9, Gu = 12;
  cv::Mat p = lattice(Gv, Gu, -20, 10, 14, 11);
  for (int k = 0; k < p.rows; ++k)
    for (int c = 0; c < 2; ++c) p.at<double>(k, c) += jitter(rng);
  p.at<double>(40, 0) = kNaN;         // a missing node
  p.at<double>(3 * Gu + 5, 0) += 25;  // a fold
  p.at<double>(7 * Gu + 9, 1) = std::numeric_limits<double>::infinity();
  // Both listers give one list: same cells, corners and areas.
  const auto a = cf::valid_cells(p, Gv, Gu), b = cf::valid_cells_loop(p, Gv, Gu);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].area, b[k].area);
    EXPECT_EQ(a[k].i, b[k].i);
    EXPECT_EQ(a[k].j, b[k].j);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(a[k].corners[t], b[k].corners[t]);
  }
  auto [u, v] = uv_with(true, p, Gv, Gu, 150, 100);
  auto [u2, v2] = uv_with(false, p, Gv, Gu, 150, 100);
  EXPECT_TRUE(same(u, u2) && same(v, v2));
  const auto out =
      oracle(dir, {{"wrap_pts", as_array(p)}, {"wrap_shape", scalars({Gv, Gu, 150, 100})}});
  EXPECT_LE(max_diff(u, lv::npz::member(out, "wrap_u")), 1e-5);
  EXPECT_LE(max_diff(v, lv::npz::member(out, "wrap_v")), 1e-5);
}

TEST(RemapLogo, GapSharesLatticeAndNumPy) {
  // Unit lattice, logo as wide as the grid: layer at (j, i) is logo (i, j)
  // times 1 minus the gap; gap values 1, 0.25, 2, -1 give 0, 0.75, 0, full.
  const int Gv = 4, Gu = 5;
  cv::Mat logo(Gv, Gu, CV_32FC4);
  cv::randu(logo, 0.1, 1.0);
  cv::Mat cut(Gv, Gu, CV_32F, cv::Scalar(0));
  cut.at<float>(1, 1) = 1.0f;
  cut.at<float>(1, 2) = 0.25f;
  cut.at<float>(2, 1) = 2.0f;
  cut.at<float>(2, 2) = -1.0f;
  cf::Drape drape{Gv, Gu, cv::Mat(), cut};
  const int sizes[3] = {2, Gv * Gu, 2};
  drape.P2 = cv::Mat(3, sizes, CV_64F, cv::Scalar(kNaN));  // frame 0: no node placed
  cv::Mat l = lattice(Gv, Gu, 10, 20);
  std::copy(l.ptr<double>(), l.ptr<double>() + Gv * Gu * 2, drape.P2.ptr<double>(1));
  const cv::Mat layer = cf::remap_logo(logo, drape, 1, 10, 20, 8, 6);
  ASSERT_EQ(layer.type(), CV_32FC4);
  const float share[4][5] = {
      {1, 1, 1, 1, 1}, {1, 0, 0.75f, 1, 1}, {1, 0, 1, 1, 1}, {1, 1, 1, 1, 1}};
  for (int i = 0; i < Gv; ++i)
    for (int j = 0; j < Gu; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(layer.at<cv::Vec4f>(i, j)[k], logo.at<cv::Vec4f>(i, j)[k] * share[i][j], 1e-5)
            << i << "," << j;
  EXPECT_EQ(layer.at<cv::Vec4f>(5, 7), cv::Vec4f(0, 0, 0, 0));
  // No placed node: an empty layer; an 8-bit logo gives a float layer.
  EXPECT_EQ(cv::countNonZero(cf::remap_logo(logo, drape, 0, 10, 20, 8, 6).reshape(1) != 0), 0);
  cv::Mat logo8(Gv, Gu, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat half(Gv, Gu, CV_32F, cv::Scalar(0.5));
  const cv::Mat l8 = cf::remap_logo(logo8, {Gv, Gu, drape.P2, half}, 1, 10, 20, 8, 6);
  EXPECT_EQ(l8.type(), CV_32FC3);
  EXPECT_FLOAT_EQ(l8.at<cv::Vec3f>(1, 1)[0], 127.5f);
  EXPECT_THROW(cf::remap_logo(logo, drape, 2, 10, 20, 8, 6), std::out_of_range);

  // A logo narrower than (Gu - 1) / 10 + 1 pixels: uncovered pixels stay 0.
  const cv::Mat tiny(1, 1, CV_32FC4, cv::Scalar::all(1));
  const int sz[3] = {1, 12 * 12, 2};
  cf::Drape wide{12, 12, cv::Mat(3, sz, CV_64F), cv::Mat(12, 12, CV_32F, cv::Scalar(0))};
  cv::Mat lw = lattice(12, 12, 2, 2);
  std::copy(lw.ptr<double>(), lw.ptr<double>() + 288, wide.P2.ptr<double>());
  const cv::Mat tl = cf::remap_logo(tiny, wide, 0, 0, 0, 20, 20);
  EXPECT_EQ(tl.at<cv::Vec4f>(0, 0), cv::Vec4f(0, 0, 0, 0));
  EXPECT_EQ(tl.at<cv::Vec4f>(19, 19), cv::Vec4f(0, 0, 0, 0));
  EXPECT_EQ(tl.at<cv::Vec4f>(5, 5), cv::Vec4f(1, 1, 1, 1));

  // A draped 24 x 16 grid partly outside the crop against NumPy.
  const fs::path dir = lv::testing::fresh_test_dir("remap_logo");
  const int gv = 16, gu = 24;
  cv::Mat big(120, 200, CV_32FC4);
  cv::randu(big, 0.0, 1.0);
  cv::Mat bigcut(60, 90, CV_32F);
  cv::randu(bigcut, -0.2, 1.2);
  const int s3[3] = {1, gv * gu, 2};
  cf::Drape d3{gv, gu, cv::Mat(3, s3, CV_64F), bigcut};
  for (int i = 0; i < gv; ++i)
    for (int j = 0; j < gu; ++j) {
      double* q = d3.P2.ptr<double>() + 2 * (i * gu + j);
      q[0] = 300 + 9 * j + 6 * std::sin(i * 0.7);
      q[1] = 200 + 8 * i + 4 * std::cos(j * 0.5);
    }
  const cv::Mat got = cf::remap_logo(big, d3, 0, 320, 190, 160, 110);
  const auto out = oracle(dir, {{"logo", as_array(big, true)},
                                {"remap_args", scalars({gv, gu, 0, 320, 190, 160, 110})},
                                {"P2", as_array(d3.P2)},
                                {"cut", as_array(bigcut, true)}});
  EXPECT_LE(max_diff(got, lv::npz::member(out, "layer")), 1e-5);
}

// A lettered logo draped over a bent grid with a panel gap, then bent around
// a cylinder, composited on grey: written for a look by eye.
TEST(RemapLogo, DrapedPrintForTheEye) {
  cv::Mat art(120, 240, CV_8UC3, cv::Scalar(40, 90, 220));
  for (int x = 0; x < 240; x += 24) cv::line(art, {x, 0}, {x, 119}, cv::Scalar(255, 255, 255), 1);
  cv::putText(art, "TARVIN", {18, 78}, cv::FONT_HERSHEY_SIMPLEX, 1.6, cv::Scalar(255, 255, 255), 4);
  cv::Mat logo(120, 240, CV_32FC4);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 240; ++x) {
      const cv::Vec3b c = art.at<cv::Vec3b>(y, x);
      logo.at<cv::Vec4f>(y, x) = {c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, 1.f};
    }
  const int Gv = 16, Gu = 24, sizes[3] = {1, Gv * Gu, 2};
  cv::Mat cut(Gv * 4, Gu * 4, CV_32F, cv::Scalar(0));
  cut.colRange(46, 48).setTo(1.0);  // a vertical panel gap in the middle
  cf::Drape drape{Gv, Gu, cv::Mat(3, sizes, CV_64F), cut};
  for (int i = 0; i < Gv; ++i)
    for (int j = 0; j < Gu; ++j) {
      double* p = drape.P2.ptr<double>() + 2 * (i * Gu + j);
      p[0] = 60 + 12.0 * j;
      p[1] = 50 + 9.0 * i + 10 * std::sin(j * 0.35);
    }
  const cv::Mat layer = cf::remap_logo(logo, drape, 0, 0, 0, 400, 240);
  const lv::picture::QuadD q = lv::picture::rect_quad<double>(60, 50, 276, 135);
  const cv::Mat wrapped = cf::cylinder_wrap(layer, 0, 0, q, 200.0, 170.0);
  // The gap column is empty, the print elsewhere is opaque, outside is 0.
  const int gap_x = static_cast<int>(60 + 12.0 * 23 * 46.5 / 95);
  EXPECT_EQ(layer.at<cv::Vec4f>(120, gap_x)[3], 0.0f);
  EXPECT_NEAR(layer.at<cv::Vec4f>(120, 100)[3], 1.0f, 1e-5);
  EXPECT_EQ(layer.at<cv::Vec4f>(5, 5)[3], 0.0f);
  cv::Mat frame(240, 400, CV_8UC3, cv::Scalar(128, 128, 128));
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 400; ++x) {
      const cv::Vec4f p = wrapped.at<cv::Vec4f>(y, x);
      for (int k = 0; k < 3; ++k)
        frame.at<cv::Vec3b>(y, x)[k] = cv::saturate_cast<uchar>(255 * p[k] + 128 * (1 - p[3]));
    }
  const fs::path out = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(out);
  ASSERT_TRUE(cv::imwrite((out / "clipforge_draped_print.png").string(), frame));
}
