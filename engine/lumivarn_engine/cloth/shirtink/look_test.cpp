#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/process.hpp"

namespace si = lv::shirtink;

namespace {

cv::Mat square_quad(double x0, double y0, double size) {
  return (cv::Mat_<double>(4, 2) << x0, y0, x0 + size, y0, x0 + size, y0 + size, x0, y0 + size);
}

// Fabric look of a uniform frame with a fabric patch of the given value.
std::optional<si::FabricLook> look_with(const cv::Mat& mask, const cv::Mat& q) {
  cv::Mat img(mask.size(), CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
  return si::fabric_look(img, mask, q);
}

}  // namespace

TEST(FabricLook, BoxAndFabricThresholds) {
  // Quad of span 0 at the corner: r = 10, box is 10 x 10 inside the frame, or
  // cut to 7 / 8 pixels by moving the centre off the edge.
  cv::Mat mask(100, 100, CV_8U, cv::Scalar(255));
  struct Case {
    double cx;
    bool measured;
  } cases[] = {{-3.0, false} /* x1 = 7 */, {-2.0, true} /* x1 = 8 */, {50.0, true}};
  for (const auto& c : cases) {
    auto r = look_with(mask, square_quad(c.cx, 50, 0));
    EXPECT_EQ(r.has_value(), c.measured) << c.cx;
  }
  // Finite quads far beyond an int: a box beside the frame is cut to nothing,
  // one around the whole frame is the frame.
  struct Far {
    double x0, y0, size;
    bool measured;
  } far[] = {{3e9, 50, 0, false},   {-3e9, 50, 0, false},       {50, 5e9, 0, false},
             {50, -5e9, 10, false}, {-1e12, -1e12, 2e12, true}, {1e300, 1e300, 1e299, false}};
  for (const auto& c : far) {
    std::optional<si::FabricLook> r;
    ASSERT_NO_THROW(r = look_with(mask, square_quad(c.x0, c.y0, c.size))) << c.x0 << " " << c.y0;
    EXPECT_EQ(r.has_value(), c.measured) << c.x0 << " " << c.y0;
  }
  // 49 fabric pixels: nothing; 50: measured; 127 is not fabric, 128 is.
  for (int count : {49, 50}) {
    cv::Mat m(100, 100, CV_8U, cv::Scalar(0));
    for (int i = 0; i < count; ++i) m.at<uchar>(45 + i / 10, 45 + i % 10) = 128;
    m.at<uchar>(60, 60) = 127;
    EXPECT_EQ(look_with(m, square_quad(45, 45, 10)).has_value(), count == 50) << count;
  }
  EXPECT_THROW(si::fabric_look(cv::Mat(10, 10, CV_32FC3), mask, square_quad(0, 0, 5)),
               std::invalid_argument);
  cv::Mat bad = square_quad(10, 10, 5);
  bad.at<double>(1, 0) = std::nan("");
  EXPECT_THROW(look_with(mask, bad), std::invalid_argument);
}

TEST(FabricLook, NeutralSceneAndMeasures) {
  cv::Mat img(1080, 1920, CV_32FC3, cv::Scalar(0.4, 0.4, 0.4));
  cv::Mat mask(1080, 1920, CV_8U, cv::Scalar(0));
  cv::rectangle(mask, cv::Rect(800, 400, 300, 300), cv::Scalar(255), cv::FILLED);
  img(cv::Rect(800, 400, 300, 300)).setTo(cv::Scalar(0.2, 0.3, 0.6));
  auto r = si::fabric_look(img, mask, square_quad(900, 500, 100));
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->fab_rgb[0], 0.2, 1e-6);
  EXPECT_NEAR(r->fab_rgb[2], 0.6, 1e-6);
  EXPECT_NEAR(r->Lfab, 0.114 * 0.2 + 0.587 * 0.3 + 0.299 * 0.6, 1e-5);
  // Mostly neutral grey scene: white level is the grey, cast neutral.
  EXPECT_NEAR(r->p97, 0.4, 1e-5);
  for (double c : r->cast) EXPECT_NEAR(c, 1.0, 1e-6);

  // Uniform frame: no pixel above the 80th percentile, cast exactly neutral.
  cv::Mat flat(90, 160, CV_32FC3, cv::Scalar(0.3, 0.3, 0.3));
  cv::Mat fm(90, 160, CV_8U, cv::Scalar(255));
  auto f = si::fabric_look(flat, fm, square_quad(70, 40, 10));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cast[0], 1.0);
  EXPECT_EQ(f->cast[1], 1.0);
  EXPECT_NEAR(f->p97, 0.3, 1e-6);

  // Bright blue light in the highlights: the blue cast is clipped at sqrt(1.6).
  cv::Mat blue(90, 160, CV_32FC3, cv::Scalar(0.1, 0.1, 0.1));
  blue(cv::Rect(0, 0, 160, 9)).setTo(cv::Scalar(0.9, 0.05, 0.05));
  auto b = si::fabric_look(blue, fm, square_quad(70, 40, 10));
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->cast[0], 1.2649110640673518);
  EXPECT_DOUBLE_EQ(b->cast[1], 0.7745966692414834);
}

TEST(FabricLook, SamplingStrideAbove300kPixels) {
  // Fabric alternating 0.9 / 0.1 in row-major order: with 300,000 pixels every
  // second one is used (all 0.9); taking all of them would give 0.5.
  const int W = 1000, H = 300;
  cv::Mat img(H, W, CV_32FC3);
  for (int i = 0; i < W * H; ++i) {
    const float v = i % 2 == 0 ? 0.9f : 0.1f;
    img.at<cv::Vec3f>(i / W, i % W) = cv::Vec3f(v, v, v);
  }
  cv::Mat mask(H, W, CV_8U, cv::Scalar(255));
  auto r = si::fabric_look(img, mask, square_quad(0, 0, 1000));
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->fab_rgb[1], 0.9, 1e-6);
}

TEST(FabricLook, StrideThreeOnAnIrregularMask) {
  // About 500,000 fabric pixels (stride 3) with holes; the fabric pixels whose
  // row-major index is a multiple of 3 are 0.9, the others 0.1, so only the
  // right picks give 0.9. Three fabric counts cover every remainder mod 3.
  const int W = 1000, H = 640;
  cv::Mat holes(H, W, CV_8U);
  cv::randu(holes, 0, 256);
  for (int drop = 0; drop < 3; ++drop) {
    SCOPED_TRACE(drop);
    cv::Mat mask = holes > 60;
    for (int i = 0; i < drop; ++i) mask.at<uchar>(H - 1, W - 1 - i) = 0;
    cv::Mat img(H, W, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    size_t index = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (mask.at<uchar>(y, x)) {
          const float v = index++ % 3 == 0 ? 0.9f : 0.1f;
          img.at<cv::Vec3f>(y, x) = cv::Vec3f(v, v, v);
        }
    ASSERT_GE(index, 450000u);
    ASSERT_LT(index, 600000u);
    auto r = si::fabric_look(img, mask, square_quad(0, 0, 1000));
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->fab_rgb[0], 0.9, 1e-6);
    EXPECT_NEAR(r->Lfab, 0.9, 1e-5);
  }
}

TEST(ExposureLevel, EvenFabricAndFloors) {
  cv::Mat img(240, 700, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
  cv::Mat mask(240, 700, CV_8U, cv::Scalar(0));
  cv::rectangle(mask, cv::Rect(40, 40, 200, 160), cv::Scalar(255), cv::FILLED);
  const si::Exposure ex = si::exposure_level(img, mask, 100);
  EXPECT_DOUBLE_EQ(ex.sigma_fine, 6.0);
  EXPECT_NEAR(ex.ratio.at<float>(120, 140), 1.0f, 1e-4);
  EXPECT_FLOAT_EQ(ex.ratio.at<float>(120, 690), 1.0f);  // beyond both blurs: e / e
  EXPECT_EQ(ex.on_fabric.type(), CV_32F);
  EXPECT_NEAR(ex.e, 0.15 * si::to_linear(0.5), 1e-3);

  struct Span {
    double span, fine;
  } spans[] = {{100, 6.0}, {10, 1.5}, {5, 1.5}, {std::nan(""), 1.5}};
  for (const auto& s : spans)
    EXPECT_DOUBLE_EQ(si::exposure_level(img, mask, s.span).sigma_fine, s.fine) << s.span;

  // 20 fabric pixels keep the fixed floor; 21 measure it. A dim fabric (broad
  // level 0.02) also stays at the floor.
  for (int count : {20, 21}) {
    cv::Mat m(240, 700, CV_8U, cv::Scalar(0));
    for (int i = 0; i < count; ++i) m.at<uchar>(100, 100 + i) = 255;
    const double e = si::exposure_level(img, m, 10).e;
    if (count == 20)
      EXPECT_EQ(e, 0.004);
    else
      EXPECT_GT(e, 0.004);
  }
  const float grey = static_cast<float>(std::pow(0.02, 1 / 2.2));
  cv::Mat dim(240, 700, CV_32FC3, cv::Scalar(grey, grey, grey));
  EXPECT_EQ(si::exposure_level(dim, mask, 100).e, 0.004);
  // 0.5 is not fabric.
  cv::Mat half(240, 700, CV_32F, cv::Scalar(0.5));
  EXPECT_EQ(cv::countNonZero(si::exposure_level(img, half, 10).on_fabric), 0);
}

// An 8-bit picture is read as its float conversion (value / 255): the fabric
// look and the exposure equal those of the converted picture to the bit, also
// with their work split over two threads.
TEST(ByteInput, FabricLookAndExposureEqualTheFloatPicture) {
  const int W = 640, H = 360;
  cv::Mat bytes(H, W, CV_8UC3), as_float, mask(H, W, CV_8U);
  cv::randu(bytes, 0, 256);
  cv::GaussianBlur(bytes, bytes, cv::Size(0, 0), 2.0);  // some structure for the levels
  cv::randu(mask, 0, 256);
  cv::rectangle(mask, cv::Rect(0, 0, 120, H), cv::Scalar(0), cv::FILLED);
  bytes.convertTo(as_float, CV_32F, 1.0 / 255.0);
  const cv::Mat q = square_quad(250, 120, 120);
  cv::Mat thumb;
  cv::resize(as_float, thumb, si::fabric_thumb_size(W, H), 0, 0, cv::INTER_AREA);
  for (const bool split : {false, true}) {
    const auto want = si::fabric_look(as_float, mask, q, thumb, split);
    const auto got = si::fabric_look(bytes, mask, q, thumb, split);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->Lfab, want->Lfab);
    EXPECT_EQ(got->fab_rgb, want->fab_rgb);
    EXPECT_EQ(got->p97, want->p97);
    EXPECT_EQ(got->cast, want->cast);
  }

  const cv::Rect win(200, 60, 301, 217);  // a view with an odd width
  const si::Exposure want = si::exposure_level(as_float(win), mask(win), 120);
  const si::Exposure got = si::exposure_level(bytes(win), mask(win), 120);
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a != b, cv::NORM_INF) == 0;
  };
  EXPECT_TRUE(same(got.lin, want.lin));
  EXPECT_TRUE(same(got.grey, want.grey));
  EXPECT_TRUE(same(got.level_fine, want.level_fine));
  EXPECT_TRUE(same(got.ratio, want.ratio));
  EXPECT_EQ(got.e, want.e);
  EXPECT_GT(got.e, 0.004);  // the fabric was measured, not floored
  // The two levels made at once on two threads are the same.
  const si::Exposure split = si::exposure_level(bytes(win), mask(win), 120, true);
  EXPECT_TRUE(same(split.level_fine, want.level_fine));
  EXPECT_TRUE(same(split.level_broad, want.level_broad));
  EXPECT_TRUE(same(split.ratio, want.ratio));
}

TEST(FoldMap, ConstantRampAndScale) {
  cv::Mat on(200, 200, CV_32F, cv::Scalar(1));
  cv::Mat flat(200, 200, CV_32F, cv::Scalar(0.8f));
  EXPECT_EQ(cv::norm(si::fold_map(flat, on, 100, 0.5), cv::NORM_INF), 0.0);

  // log(ratio) = a * x: horizontal displacement a * strength * span * sigma_fold.
  const double a = 0.002;
  cv::Mat ramp(200, 200, CV_32F);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) ramp.at<float>(y, x) = static_cast<float>(std::exp(a * x));
  cv::Mat d = si::fold_map(ramp, on, 100, 0.5);
  ASSERT_EQ(d.type(), CV_32FC2);
  EXPECT_NEAR(d.at<cv::Vec2f>(100, 100)[0], a * 0.5 * 100 * 8.0, 1e-4);
  EXPECT_NEAR(d.at<cv::Vec2f>(100, 100)[1], 0.0, 1e-5);
  // Off the fabric nothing moves; ratios beyond the clip act as the clip.
  cv::Mat off(200, 200, CV_32F, cv::Scalar(0));
  EXPECT_EQ(cv::norm(si::fold_map(ramp, off, 100, 0.5), cv::NORM_INF), 0.0);
  cv::Mat lo(200, 200, CV_32F, cv::Scalar(0.1f)), hi(200, 200, CV_32F, cv::Scalar(5.0f));
  lo(cv::Rect(100, 0, 100, 200)).setTo(5.0f);
  hi(cv::Rect(0, 0, 100, 200)).setTo(0.35f);
  hi(cv::Rect(100, 0, 100, 200)).setTo(2.0f);
  EXPECT_EQ(cv::norm(si::fold_map(lo, on, 100, 1), si::fold_map(hi, on, 100, 1), cv::NORM_INF),
            0.0);
}

TEST(FillGaps, MatchesNumpyAndScipy) {
  // Columns: gaps inside, a column without values, and n beyond the rows.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cv::Mat x = (cv::Mat_<double>(6, 3) << nan, 1.0, nan, 2.0, 5.0, nan, nan, 2.0, nan, 4.0, 9.0, nan,
               3.0, std::numeric_limits<double>::infinity(), nan, 8.0, 1.0, nan);
  const int n = 9;
  const double sigma = 1.5;
  const cv::Mat got = si::fill_gaps(x, sigma, n);
  ASSERT_EQ(got.rows, n);
  ASSERT_EQ(got.cols, 3);

  std::ostringstream script;
  script.precision(17);
  script << "import numpy as np\nfrom scipy.ndimage import median_filter, gaussian_filter1d\n"
            "x = np.array([";
  for (int r = 0; r < x.rows; ++r) {
    script << "[";
    for (int c = 0; c < x.cols; ++c) {
      const double v = x.at<double>(r, c);
      script << (std::isnan(v) ? "np.nan" : std::isinf(v) ? "np.inf" : std::to_string(v)) << ",";
    }
    script << "],";
  }
  script << "])\nn=" << n << "\nfor c in range(x.shape[1]):\n"
         << "  col = x[:, c]; ok = np.isfinite(col)\n"
         << "  if not ok.any():\n    print(' '.join(['nan']*n)); continue\n"
         << "  v = np.interp(np.arange(n), np.nonzero(ok)[0], col[ok])\n"
         << "  v = gaussian_filter1d(median_filter(v, size=5, mode='nearest'), " << sigma
         << ", mode='nearest')\n"
         << "  print(' '.join(repr(float(t)) for t in v))\n";
  auto res = lv::process::run({LV_PYTHON, "-c", script.str()});
  ASSERT_EQ(res.status, 0) << res.err;
  std::istringstream in(res.out);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < n; ++i) {
      std::string tok;
      in >> tok;
      const double want = std::stod(tok);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got.at<double>(i, c)));
      else
        EXPECT_NEAR(got.at<double>(i, c), want, 1e-12) << c << "," << i;
    }
  EXPECT_TRUE(std::isnan(si::fill_gaps(cv::Mat(), 4, 3).at<double>(2, 0)));
  EXPECT_THROW(si::fill_gaps(x, 0.0, 3), std::invalid_argument);
}
