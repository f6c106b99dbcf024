// The logo compositor against logo_oracle.py, a NumPy + OpenCV-Python
// re-computation: a seeded frame, logo and cloth map under perspective meshes,
// inside the frame and partly off it.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/runner/logo_compositor.hpp"
#include "support/npz.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::live {
namespace {

namespace fs = std::filesystem;

// Uniform noise in [lo, hi) from a fixed seed, so every run saves the same inputs for the oracle;
// a positive blur then smooths it with that sigma.
cv::Mat seeded(cv::Size size, int type, uint64_t seed, double lo, double hi, double blur) {
  cv::Mat m(size, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  if (blur > 0) cv::GaussianBlur(m, m, cv::Size(0, 0), blur);
  return m;
}

// A mildly perspective and bent 5 x 5 mesh over the box at (x, y), w x h.
PrintMesh bent_mesh(double x, double y, double w, double h) {
  PrintMesh m;
  for (int r = 0; r <= MESH_CELLS; ++r)
    for (int c = 0; c <= MESH_CELLS; ++c) {
      // u and v run 0..1 across columns and rows, and dividing by z gives the perspective: at the
      // top-right corner (u = 1, v = 0) z = 1.15, so the point lands at x + 0.87w, y + 0.043h +
      // 3.3.
      const double u = double(c) / MESH_CELLS, v = double(r) / MESH_CELLS;
      const double z = 1 + 0.15 * u - 0.1 * v;
      // The index r * 5 + c lays the points out row by row, five to a row, matching the 25-point
      // shape saved below.
      m[size_t(r * 5 + c)] = {static_cast<float>(x + w * (u + 0.06 * std::sin(3 * v)) / z),
                              static_cast<float>(y + h * (v + 0.05 * u * u) / z + 3.3 * u)};
    }
  return m;
}

npz::Array as_array(const cv::Mat& m) {
  std::vector<size_t> shape = {size_t(m.rows), size_t(m.cols)};
  if (m.channels() > 1) shape.push_back(size_t(m.channels()));
  // A non-continuous matrix is cloned so the span below covers every row without gaps.
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  // 8-bit matrices are saved as u1 and all others as f4 from their float data.
  if (m.depth() == CV_8U)
    return npz::Array::u1(shape, std::span<const uint8_t>(c.data, c.total() * c.channels()));
  return npz::Array::f4(shape, std::span<const float>(c.ptr<float>(), c.total() * c.channels()));
}

TEST(LogoCompositorOracle, MatchesTheNumPyComputation) {
  const fs::path dir = lv::testing::fresh_test_dir("logo_oracle");
  const cv::Size size(640, 400);
  const cv::Mat frame = seeded(size, CV_8UC3, 7, 0, 255, 2.0);
  cv::Mat logo = seeded({150, 90}, CV_8UC4, 8, 0, 255, 1.0);
  // Solid colour blocks; their fourth value is overwritten when the alpha channel is inserted
  // below.
  cv::rectangle(logo, cv::Rect(10, 20, 60, 30), cv::Scalar(20, 30, 240, 0), -1);
  cv::rectangle(logo, cv::Rect(100, 40, 30, 40), cv::Scalar(250, 250, 250, 0), -1);
  // An alpha with hard and soft edges and holes.
  cv::Mat alpha(logo.size(), CV_8U, cv::Scalar(0));
  cv::circle(alpha, {45, 45}, 40, cv::Scalar(255), -1);
  cv::rectangle(alpha, cv::Rect(95, 10, 45, 70), cv::Scalar(200), -1);
  cv::circle(alpha, {45, 45}, 12, cv::Scalar(0), -1);
  cv::insertChannel(alpha, logo, 3);
  // One float channel of exactly the frame's size, so it covers any print region clipped to the
  // frame.
  const cv::Mat cloth = seeded(size, CV_32F, 9, -0.2, 1.4, 12.0);
  const LogoCompositor comp(logo);

  const struct {
    const char* what;
    PrintMesh mesh;
  } cases[] = {
      {"inside", bent_mesh(180, 90, 260, 170)},
      {"partly off left and top", bent_mesh(-120, -60, 300, 190)},
      {"partly off right and bottom", bent_mesh(480, 300, 260, 170)},
  };
  // The meshes are flattened x, y per point, case after case, to fit the {cases, 25, 2} shape.
  std::vector<float> meshes;
  for (const auto& c : cases)
    for (const auto& p : c.mesh) meshes.insert(meshes.end(), {p.x, p.y});
  npz::save_npz((dir / "in.npz").string(),
                {{"frame", as_array(frame)},
                 {"logo", as_array(logo)},
                 {"mesh", npz::Array::f4({std::size(cases), 25, 2}, meshes)},
                 {"cloth", as_array(cloth)}},
                false);
  // The argv shift makes the oracle see its own path first, then the input and output paths.
  lv::testing::run_python(
      "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], "
      "run_name='__main__')",
      "", {LV_TEST_DIR "/logo_oracle.py", (dir / "in.npz").string(), (dir / "out.npy").string()});
  const npz::Array want = npz::load_npy((dir / "out.npy").string());
  ASSERT_EQ(want.shape, (std::vector<size_t>{std::size(cases), 400, 640, 3}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // A view into the i-th stacked frame, not a copy, so `want` must outlive it.
    const cv::Mat expected(size, CV_8UC3,
                           const_cast<uint8_t*>(want.data.data()) + i * size.area() * 3);

    const cv::Mat got = comp(frame, c.mesh, cloth);
    // Each mesh leaves a region of at least 4 pixels, so a new frame must come back rather than
    // `frame` itself.
    ASSERT_NE(got.data, frame.data);
    // At most one level per channel may differ, which leaves room for rounding differences.
    EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 1.0);
    // The print shows, and nothing changes outside its region.
    EXPECT_GT(cv::norm(got, frame, cv::NORM_INF), 60.0);
    cv::Rect region = cv::boundingRect(std::vector<cv::Point2f>(c.mesh.begin(), c.mesh.end()));
    // Grown by 2 pixels before and 3 after, as the compositor grows its print region, then clipped
    // to the frame for the partly-off cases.
    region = cv::Rect(region.x - 2, region.y - 2, region.width + 5, region.height + 5) &
             cv::Rect(0, 0, size.width, size.height);
    cv::Mat outside = cv::Mat::ones(size, CV_8U);
    outside(region).setTo(0);
    // The mask limits the comparison to pixels outside the region.
    EXPECT_EQ(cv::norm(got, frame, cv::NORM_INF, outside), 0.0);
    EXPECT_EQ(cv::norm(expected, frame, cv::NORM_INF, outside), 0.0);
  }
}

}  // namespace
}  // namespace lv::live
