/*
 * Tests the shirtink primitives: the linear-light conversions are checked bit for bit against
 * single values, byte tables and std::pow, and blur_at_scale and masked_blur against direct OpenCV
 * blurs. Homography, grid order, weighted_lstsq and mesh_remap are checked with hand-worked
 * numbers. Each test builds its own inputs, and the quad helper supplies 4 x 2 corner matrices.
 * The settings test runs in a separate process, so load_settings meets the bad configuration
 * before anything else has read the grid constants.
 */
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"

#include <gtest/gtest.h>
#include <bit>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

namespace si = lv::shirtink;

namespace {
// Builds the 4 x 2 CV_64F quad from eight values, one (x, y) pair per corner row by row, in the
// TL, TR, BR, BL order quad_homography reads; exactly eight values must be given.
cv::Mat quad(std::initializer_list<double> v) {
  cv::Mat q(4, 2, CV_64F);
  auto it = v.begin();
  // Value i goes to row i / 2, column i % 2; for example i = 5 lands at row 2, column 1, the y of
  // BR.
  for (int i = 0; i < 8; ++i) q.at<double>(i / 2, i % 2) = *it++;
  return q;
}
}  // namespace

TEST(LinearLight, KnownValuesClipAndRoundTrip) {
  struct Case {
    double in, lin;
  } cases[] = {{-0.2, 0.0}, {1.5, 1.0}, {0.5, 0.2176}, {0.0, 0.0}, {1.0, 1.0}};
  for (const auto& c : cases) EXPECT_NEAR(si::to_linear(c.in), c.lin, 5e-5) << c.in;
  EXPECT_NEAR(si::to_display(0.2176), 0.5, 5e-5);
  EXPECT_TRUE(std::isnan(si::to_linear(std::nan(""))));

  cv::Mat v(1, 101, CV_32F);
  for (int i = 0; i <= 100; ++i) v.at<float>(i) = i / 100.0f;
  // A NaN at index 3 checks that the matrix path passes NaN through; the round-trip loop skips
  // that index.
  v.at<float>(3) = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat lin = si::to_linear(v);
  ASSERT_EQ(lin.type(), CV_32F);
  EXPECT_TRUE(std::isnan(lin.at<float>(3)));
  const cv::Mat back = si::to_display(lin);
  for (int i = 0; i <= 100; ++i) {
    if (i == 3) continue;
    EXPECT_NEAR(back.at<float>(i), i / 100.0f, 1e-4) << i;
  }
}

// The C library's pow, as NumPy takes it, element by element: black stays
// exactly black and no float64 value is off by the last bits.
TEST(LinearLight, EveryValueIsTheLibraryPower) {
  cv::Mat d(3, 400, CV_64F), f;
  // i / 1199.0 spreads 1200 values over 0..1 with both ends exact, across 3 rows of 400.
  for (int i = 0; i < 1200; ++i) d.at<double>(i / 400, i % 400) = i / 1199.0;
  d.convertTo(f, CV_32F);
  const cv::Mat lin = si::to_linear(d), disp = si::to_display(d);
  const cv::Mat lin_f = si::to_linear(f), disp_f = si::to_display(f);
  for (int i = 0; i < 1200; ++i) {
    const double x = d.at<double>(i / 400, i % 400);
    const float xf = f.at<float>(i / 400, i % 400);
    // Exact equality: the double matrix form must equal std::pow of the same double, and the float
    // forms the float overload.
    ASSERT_EQ(lin.at<double>(i / 400, i % 400), std::pow(x, 2.2)) << x;
    ASSERT_EQ(disp.at<double>(i / 400, i % 400), std::pow(x, 1.0 / 2.2)) << x;
    ASSERT_EQ(lin_f.at<float>(i / 400, i % 400), std::pow(xf, 2.2f)) << xf;
    ASSERT_EQ(disp_f.at<float>(i / 400, i % 400), std::pow(xf, static_cast<float>(1.0 / 2.2)))
        << xf;
  }
  // Black stays exactly 0 after the 1 / 2.2 power in both depths.
  EXPECT_EQ(disp.at<double>(0, 0), 0.0);
  EXPECT_EQ(disp_f.at<float>(0, 0), 0.0f);
}

// Whole rows are clipped several values at a time: every element of a picture
// view must equal the same value converted alone.
TEST(LinearLight, PictureMatchesSingleValues) {
  cv::Mat big(12, 20, CV_32FC3);
  // The range -0.5..1.5 makes both clip sides appear among the random values.
  cv::randu(big, -0.5, 1.5);
  const float specials[] = {-0.f,
                            0.f,
                            1.f,
                            -1e-30f,
                            1.0000001f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  // The specials go to row 2 + i % 3, column 3 + i, channel i % 3, so i = 7 lands at row 3, column
  // 10, channel 1; all of them fall inside the view below (columns 2..10, rows 1..7).
  for (int i = 0; i < 8; ++i) big.at<cv::Vec3f>(2 + i % 3, 3 + i)[i % 3] = specials[i];
  const cv::Mat view = big(cv::Rect(2, 1, 9, 7));  // rows not contiguous
  using Fn = cv::Mat (*)(const cv::Mat&);
  for (const Fn fn : {Fn(&si::to_linear), Fn(&si::to_display)}) {
    const cv::Mat got = fn(view);
    ASSERT_EQ(got.type(), CV_32FC3);
    for (int y = 0; y < view.rows; ++y)
      for (int x = 0; x < view.cols * 3; ++x) {
        // A 1 x 1 matrix converts one value on its own, the reference each element of the whole
        // view must match.
        const cv::Mat alone(1, 1, CV_32F, cv::Scalar(view.ptr<float>(y)[x]));
        const float one = fn(alone).at<float>(0);
        const float g = got.ptr<float>(y)[x];
        // NaN is compared by isnan rather than by bits, since only its NaN-ness is required.
        if (std::isnan(one))
          EXPECT_TRUE(std::isnan(g));
        else
          EXPECT_EQ(std::bit_cast<uint32_t>(g), std::bit_cast<uint32_t>(one)) << y << "," << x;
      }
  }
}

// The byte tables and the one-value forms stand in for the matrix forms: every
// byte, in a view whose rows are not contiguous and whose width leaves a tail
// after the vector steps, and odd floats, must give the same bits.
TEST(LinearLight, BytesAndSingleFloatsEqualTheMatrixForms) {
  cv::Mat big(5, 261, CV_8UC3);
  // Because 7 is odd, i * 7 % 256 runs through all 256 bytes in every 256 consecutive values, so
  // the 771 values of a view row hold every byte.
  for (int i = 0; i < 5 * 261 * 3; ++i) big.ptr<uchar>(0)[i] = static_cast<uchar>(i * 7 % 256);
  // The 257-wide view of a 261-wide picture makes rows non-contiguous and leaves a tail after the
  // vector steps.
  const cv::Mat view = big(cv::Rect(2, 1, 257, 3));
  cv::Mat as_float;
  view.convertTo(as_float, CV_32F, 1.0 / 255.0);
  const cv::Mat want = si::to_linear(as_float), got = si::to_linear_bytes(view);
  ASSERT_EQ(got.type(), CV_32FC3);
  // Elements where got != want are 255, so an infinity norm of 0 means every element matched.
  EXPECT_EQ(cv::norm(got != want, cv::NORM_INF), 0.0);
  const si::ByteTables& t = si::byte_tables();
  for (int y = 0; y < view.rows; ++y)
    for (int x = 0; x < view.cols * 3; ++x) {
      const uchar b = view.ptr<uchar>(y)[x];
      // The table's value must be exactly what convertTo with scale 1 / 255 produces for that
      // byte.
      ASSERT_EQ(std::bit_cast<uint32_t>(t.value[b]),
                std::bit_cast<uint32_t>(as_float.ptr<float>(y)[x]));
      ASSERT_EQ(std::bit_cast<uint32_t>(t.round_trip[b]),
                std::bit_cast<uint32_t>(si::to_display(want).ptr<float>(y)[x]));
    }

  const float odd[] = {-0.f,
                       0.f,
                       1.f,
                       -1e-30f,
                       1e-30f,
                       0.2f,
                       0.999999f,
                       1.0000001f,
                       7.f,
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  // The Mat constructor takes a non-const pointer; the data is only read here.
  const cv::Mat row(1, int(std::size(odd)), CV_32F, const_cast<float*>(odd));
  const cv::Mat lin = si::to_linear(row), disp = si::to_display(row);
  for (size_t i = 0; i < std::size(odd); ++i) {
    const float l = si::to_linear32(odd[i]), d = si::to_display32(odd[i]);
    // For NaN both one-value forms must give NaN; bits are not compared.
    if (std::isnan(odd[i])) {
      EXPECT_TRUE(std::isnan(l) && std::isnan(d));
      continue;
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(l), std::bit_cast<uint32_t>(lin.at<float>(0, int(i))))
        << odd[i];
    EXPECT_EQ(std::bit_cast<uint32_t>(d), std::bit_cast<uint32_t>(disp.at<float>(0, int(i))))
        << odd[i];
  }
}

TEST(LinearLight, Smoothstep) {
  struct Case {
    double x, want;
  } cases[] = {{0.2, 0.0}, {0.3, 0.0}, {0.475, 0.5}, {0.65, 1.0}, {0.9, 1.0}};
  for (const auto& c : cases) EXPECT_NEAR(si::smoothstep(0.3, 0.65, c.x), c.want, 1e-12);
  // Reversed edges: t = (0.3 - 0.65) / (0.3 - 0.65) = 1, so the ramp gives 1 at the lower value.
  EXPECT_NEAR(si::smoothstep(0.65, 0.3, 0.3), 1.0, 1e-12);  // falling ramp
  cv::Mat x = (cv::Mat_<float>(1, 3) << 0.3f, 0.475f, 0.7f);
  cv::Mat y = si::smoothstep(0.3, 0.65, x);
  ASSERT_EQ(y.type(), CV_32F);
  EXPECT_NEAR(y.at<float>(1), 0.5f, 1e-6);
  // 0.7 clips to t = 1, which gives exactly 1.
  EXPECT_EQ(y.at<float>(2), 1.0f);
}

TEST(BlurAtScale, ReducedPathMatchesAFullBlur) {
  // A few blocks on a 1920 x 1080 picture: the shrink-blur-enlarge path of a
  // wide blur must stay close to the direct Gaussian of the same width.
  cv::Mat x(1080, 1920, CV_32F, cv::Scalar(0));
  cv::rectangle(x, cv::Rect(300, 200, 400, 300), cv::Scalar(1), cv::FILLED);
  cv::rectangle(x, cv::Rect(1200, 600, 300, 300), cv::Scalar(0.5), cv::FILLED);
  // 16 is the smallest sigma that takes the shrunk path (factor floor(16 / 4) = 4); 17.5 gives 4
  // and 40 gives 10.
  for (double sigma : {16.0, 17.5, 40.0}) {
    cv::Mat direct, fast = si::blur_at_scale(x, sigma);
    cv::GaussianBlur(x, direct, cv::Size(0, 0), sigma);
    ASSERT_EQ(fast.size(), x.size());
    ASSERT_EQ(fast.type(), x.type());
    double maxdiff = cv::norm(fast, direct, cv::NORM_INF);
    EXPECT_LT(maxdiff, 0.03) << sigma;
  }
  // Below 16 it is exactly the direct blur.
  cv::Mat direct;
  cv::GaussianBlur(x, direct, cv::Size(0, 0), 15.9);
  // 15.9 is below the threshold, so the result must equal the direct blur exactly.
  EXPECT_EQ(cv::norm(si::blur_at_scale(x, 15.9), direct, cv::NORM_INF), 0.0);
  // A picture narrower than the factor keeps its size.
  cv::Mat narrow(30, 5, CV_32F, cv::Scalar(0.25));
  // Sigma 20 gives a shrink factor of floor(20 / 4) = 5, the picture's width; a constant picture
  // must keep both its size and its value.
  cv::Mat b = si::blur_at_scale(narrow, 20);
  EXPECT_EQ(b.size(), narrow.size());
  EXPECT_NEAR(b.at<float>(10, 2), 0.25f, 1e-5);
  // A zero or NaN sigma is rejected with invalid_argument.
  EXPECT_THROW(si::blur_at_scale(narrow, 0.0), std::invalid_argument);
  EXPECT_THROW(si::blur_at_scale(narrow, std::nan("")), std::invalid_argument);
}

TEST(MaskedBlur, WeightsSelectTheMean) {
  cv::Mat img(200, 300, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
  cv::Mat w(200, 300, CV_32F, cv::Scalar(0));
  w(cv::Rect(0, 0, 100, 200)).setTo(1);
  auto [mean, den] = si::masked_blur(img, w, 5.0);
  ASSERT_EQ(mean.type(), CV_32FC3);
  ASSERT_EQ(den.type(), CV_32F);
  // Column 40 lies 60 pixels (12 sigmas) inside the weighted strip, so the weighted mean equals
  // the constant colour.
  const cv::Vec3f inside = mean.at<cv::Vec3f>(100, 40);
  EXPECT_NEAR(inside[0], 0.2f, 1e-5);
  EXPECT_NEAR(inside[2], 0.6f, 1e-5);
  // Far from any weight: mean 0, weight at its floor.
  EXPECT_EQ(mean.at<cv::Vec3f>(100, 280)[1], 0.0f);
  EXPECT_FLOAT_EQ(den.at<float>(100, 280), 1e-4f);
  // All-ones weights reduce to the plain blur.
  cv::Mat grey(120, 160, CV_32F);
  cv::randu(grey, 0, 1);
  // With all-ones weights the blurred weight is 1, so the mean is the plain blur.
  auto [m1, d1] = si::masked_blur(grey, cv::Mat(grey.size(), CV_32F, cv::Scalar(1)), 20.0);
  EXPECT_LT(cv::norm(m1, si::blur_at_scale(grey, 20.0), cv::NORM_INF), 1e-5);
}

// The weighted picture and the weights are blurred as one picture; the values
// must be those of the two blurs taken one after the other.
TEST(MaskedBlur, EqualsSeparateBlurs) {
  cv::RNG rng(11);
  const struct {
    int rows, cols, channels;
    double sigma;
  } cases[] = {{600, 600, 1, 24.0}, {600, 600, 1, 180.0}, {37, 53, 3, 1.5},
               {90, 7, 1, 6.0},     {5, 120, 3, 17.5},    {240, 320, 3, 40.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.rows << "x" << c.cols << "x" << c.channels << " sigma " << c.sigma);
    cv::Mat img(c.rows, c.cols, CV_MAKETYPE(CV_32F, c.channels)), u(c.rows, c.cols, CV_32F);
    rng.fill(img, cv::RNG::UNIFORM, 0, 1);
    rng.fill(u, cv::RNG::UNIFORM, 0, 1);
    // The comparison gives a 0/255 CV_8U mask; w is the same mask as 0/1 floats.
    cv::Mat w8 = u > 0.4f, w;
    w8.convertTo(w, CV_32F, 1.0 / 255.0);
    for (const cv::Mat& weights : {w, w8}) {
      cv::Mat wt, wc, prod, want;
      // An 8-bit mask is taken at its raw byte values (255), not scaled, so the expected
      // denominator for w8 is the blur of 255s.
      weights.convertTo(wt, CV_32F);
      cv::merge(std::vector<cv::Mat>(static_cast<size_t>(c.channels), wt), wc);
      cv::multiply(img, wc, prod);
      cv::Mat den = si::blur_at_scale(wt, c.sigma);
      cv::max(den, 1e-4, den);
      cv::Mat dc;
      cv::merge(std::vector<cv::Mat>(static_cast<size_t>(c.channels), den), dc);
      cv::divide(si::blur_at_scale(prod, c.sigma), dc, want);
      auto [mean, d] = si::masked_blur(img, weights, c.sigma);
      ASSERT_EQ(mean.type(), img.type());
      // Exact equality: blurring the product and the weight as one picture must not change a
      // single value.
      EXPECT_EQ(cv::norm(mean, want, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(d, den, cv::NORM_INF), 0.0);
    }
  }
}

TEST(LogoSpace, HomographyExamples) {
  // The unit square onto itself must give the identity.
  const cv::Matx33d id = si::quad_homography(quad({0, 0, 1, 0, 1, 1, 0, 1}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(id(i, j), i == j ? 1.0 : 0.0, 1e-12);

  const cv::Matx33d h = si::quad_homography(quad({100, 50, 300, 50, 300, 250, 100, 250}));
  // An axis-aligned 200 x 200 square with TL at (100, 50) gives scale 200 and translation (100,
  // 50).
  const double want[3][3] = {{200, 0, 100}, {0, 200, 50}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(h(i, j), want[i][j], 1e-9);
  cv::Mat p = (cv::Mat_<double>(2, 2) << 0.5, 0.5, -0.25, 0.0);
  // (0.5, 0.5) maps to (200, 150), and (-0.25, 0) to (-0.25 * 200 + 100, 50) = (50, 50).
  cv::Mat out = si::apply_homography(h, p);
  ASSERT_EQ(out.type(), CV_64F);
  EXPECT_NEAR(out.at<double>(0, 0), 200, 1e-9);
  EXPECT_NEAR(out.at<double>(0, 1), 150, 1e-9);
  EXPECT_NEAR(out.at<double>(1, 0), 50, 1e-9);
  EXPECT_NEAR(out.at<double>(1, 1), 50, 1e-9);

  // Another corner order is another homography (the order is never inferred).
  const cv::Matx33d turned = si::quad_homography(quad({300, 50, 300, 250, 100, 250, 100, 50}));
  EXPECT_GT(cv::norm(turned - h), 1.0);
}

TEST(LogoSpace, BaseGridOrder) {
  const cv::Mat g = si::base_grid(3, 0.25);
  // Spacing is (1 + 2 * 0.25) / (3 - 1) = 0.75, giving -0.25, 0.5, 1.25, with u varying fastest.
  const double want[9][2] = {{-0.25, -0.25}, {0.5, -0.25},  {1.25, -0.25}, {-0.25, 0.5}, {0.5, 0.5},
                             {1.25, 0.5},    {-0.25, 1.25}, {0.5, 1.25},   {1.25, 1.25}};
  ASSERT_EQ(g.rows, 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_DOUBLE_EQ(g.at<double>(i, 0), want[i][0]);
    EXPECT_DOUBLE_EQ(g.at<double>(i, 1), want[i][1]);
  }
  // With margin 0 the four nodes are the exact corners of the unit square.
  const cv::Mat c = si::base_grid(2, 0.0);
  const double corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c.at<double>(i, 0), corners[i][0]);
    EXPECT_EQ(c.at<double>(i, 1), corners[i][1]);
  }
}

TEST(LogoSpace, WeightedLstsq) {
  // Nine grid points with an exactly affine Y, so the residual is close to zero.
  const cv::Mat X = si::base_grid(3, 0.0);
  cv::Mat Y(9, 2, CV_64F);
  for (int i = 0; i < 9; ++i) {
    Y.at<double>(i, 0) = 3 * X.at<double>(i, 0) - 2 * X.at<double>(i, 1) + 7;
    Y.at<double>(i, 1) = 0.5 * X.at<double>(i, 1) - 1;
  }
  cv::Mat w(9, 1, CV_64F, cv::Scalar(1));
  EXPECT_LT(cv::norm(si::weighted_lstsq(X, Y, w), cv::NORM_INF), 1e-9);

  // Below a total weight of 6 nothing is fitted; exactly 6 is fitted.
  cv::Mat light(9, 1, CV_64F, cv::Scalar(5.9 / 9));
  // A bump of 1 at the centre point leaves a residual once a fit is made.
  Y.at<double>(4, 0) += 1.0;
  EXPECT_EQ(cv::norm(si::weighted_lstsq(X, Y, light), cv::NORM_INF), 0.0);
  cv::Mat six(9, 1, CV_64F, cv::Scalar(6.0 / 9));
  const cv::Mat r = si::weighted_lstsq(X, Y, six);
  // With equal weights the symmetric grid leaves the slopes unchanged and the bump adds 1/9 to the
  // intercept, so the centre keeps 8/9 ≈ 0.89.
  EXPECT_GT(std::fabs(r.at<double>(4, 0)), 0.5);
  // A weight-0 row keeps its full residual from the fit of the others.
  cv::Mat w0(9, 1, CV_64F, cv::Scalar(1));
  // With the centre at weight 0 the other eight points fit exactly, so the centre keeps its whole
  // bump of 1.
  w0.at<double>(4) = 0;
  EXPECT_NEAR(si::weighted_lstsq(X, Y, w0).at<double>(4, 0), 1.0, 1e-9);
  // Collinear regressors: the minimum-norm solution still removes the fit.
  cv::Mat Xc(8, 2, CV_64F), Yc(8, 1, CV_64F);
  // Column 1 is twice column 0, and Y = 4i + 1 lies in their span even though the system is
  // rank-deficient.
  for (int i = 0; i < 8; ++i) {
    Xc.at<double>(i, 0) = i;
    Xc.at<double>(i, 1) = 2 * i;
    Yc.at<double>(i) = 4.0 * i + 1;
  }
  EXPECT_LT(
      cv::norm(si::weighted_lstsq(Xc, Yc, cv::Mat(8, 1, CV_64F, cv::Scalar(1))), cv::NORM_INF),
      1e-9);
}

TEST(MeshWarps, ConstantFieldsEdgesAndShapes) {
  const int g = 5;
  const double m = si::MARGIN();
  // In a constant field every point, inside or far outside, reads the same value.
  cv::Mat nodes(g * g, 2, CV_64F);
  for (int i = 0; i < g * g; ++i) {
    nodes.at<double>(i, 0) = 3.5;
    nodes.at<double>(i, 1) = -1.25;
  }
  cv::Mat pts = (cv::Mat_<double>(3, 2) << 0.3, 0.7, 5.0, 0.5, -3.0, -3.0);
  cv::Mat v = si::mesh_remap(nodes, pts, g);
  ASSERT_EQ(v.type(), CV_32F);
  ASSERT_EQ(v.rows, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(v.at<float>(i, 0), 3.5f, 1e-5);
    EXPECT_NEAR(v.at<float>(i, 1), -1.25f, 1e-5);
  }
  // A varying field: far outside equals the extended square's edge.
  for (int i = 0; i < g * g; ++i) nodes.at<double>(i, 0) = (i % g) * 1.0 + (i / g) * 0.1;
  // At v = 0.4, points beyond either edge of the extended square (u = 5 versus 1 + m, u = -3
  // versus -m) must read the edge value.
  cv::Mat probe = (cv::Mat_<double>(4, 2) << 5.0, 0.4, 1 + m, 0.4, -3.0, 0.4, -m, 0.4);
  cv::Mat r = si::mesh_remap(nodes, probe, g);
  EXPECT_FLOAT_EQ(r.at<float>(0, 0), r.at<float>(1, 0));
  EXPECT_FLOAT_EQ(r.at<float>(2, 0), r.at<float>(3, 0));
  // The right edge reads more than the left, since the field grows with the node column.
  EXPECT_GT(r.at<float>(0, 0), r.at<float>(2, 0));
  // A coordinate map keeps its H x W shape.
  cv::Mat map(4, 6, CV_32FC2, cv::Scalar(0.5f, 0.5f));
  cv::Mat rm = si::mesh_remap(nodes, map, g);
  EXPECT_EQ(rm.size(), map.size());
  EXPECT_EQ(rm.type(), CV_32FC2);
  // 25 nodes do not form a 4 x 4 field, so the call throws.
  EXPECT_THROW(si::mesh_remap(nodes, pts, 4), std::invalid_argument);

  // warp_by_field reads a G x G displacement exactly as mesh_remap does.
  const int G = si::G();
  cv::Mat d(G * G, 2, CV_32F);
  cv::randu(d, -3, 3);
  cv::Mat c = (cv::Mat_<double>(2, 2) << 0.1, 0.2, 0.9, 0.6);
  // warp_by_field on CV_32F nodes must equal mesh_remap at the configured G exactly.
  EXPECT_EQ(cv::norm(si::warp_by_field(d, c), si::mesh_remap(d, c, G), cv::NORM_INF), 0.0);
}

// The grid constants are read by one call at program start: a configured grid
// that is out of range fails there.
TEST(ShirtinkSettingsDeath, LoadingRefusesAGridOutOfRange) {
  // The threadsafe style runs the statement in a re-executed binary, so the child has not yet read
  // any settings.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing read yet
  const std::string cfg =
      (std::filesystem::temp_directory_path() / ("lv_shirtink_cfg_" + std::to_string(::getpid())))
          .string();
  // G = 1 is below its minimum of 2.
  std::ofstream(cfg) << R"({"shirtink": {"G": 1}})";
  EXPECT_EXIT(
      {
        ::setenv("LUMIVARN_CONFIG", cfg.c_str(), 1);
        try {
          si::load_settings();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          // Exit code 2 marks a throw and 0 an accepted configuration; the message printed to
          // stderr must match the expected text.
          std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "shirtink.G out of range");
  // The temporary file is removed after the child has exited.
  std::filesystem::remove(cfg);
}
