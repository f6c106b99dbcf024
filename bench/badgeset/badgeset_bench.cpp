// ransac_plane (500 draws) on 100k samples against the same fit in NumPy,
// timed inside one Python run (goal: ours at least 5x faster); and the
// per-frame preview step (read frame and mask, warp the logo, blend, write
// JPEG 92) against a plain imread + imwrite of the frame (goal <= 2x).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/stats.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"

namespace bs = lv::badgeset;
namespace fs = std::filesystem;

namespace {

// The NumPy side of the comparison: the centre is the per-axis median and a falsy threshold
// becomes 0.02 times the median distance to it; each of the 500 draws takes three distinct points,
// skips a draw whose cross product has norm below 1e-12, and keeps the draw with the most inliers;
// the normal is the last right singular vector of the centred inliers; three seeded runs print the
// middle time in ms, the inlier fraction and the normal.
constexpr const char* kNumpy = R"(
import sys, time, numpy as np
P = np.load(sys.argv[1])
def ransac_plane(points, iters=500, threshold=None, rng=None):
    m = np.median(points, axis=0)
    spread = np.median(np.linalg.norm(points - m, axis=1))
    if not threshold: threshold = 0.02 * spread
    best = None
    for _ in range(iters):
        idx = rng.choice(len(points), 3, replace=False)
        s0, s1, s2 = points[idx]
        n = np.cross(s1 - s0, s2 - s0)
        ln = np.linalg.norm(n)
        if ln < 1e-12: continue
        n = n / ln
        inl = np.abs((points - s0) @ n) < threshold
        if best is None or inl.sum() > best.sum(): best = inl
    Q = points[best]
    c = Q.mean(axis=0)
    return c, np.linalg.svd(Q - c, full_matrices=False)[2][-1], best.mean()
ts = []
for _ in range(3):
    t0 = time.perf_counter(); c, n, f = ransac_plane(P, rng=np.random.default_rng(0)); ts.append(time.perf_counter() - t0)
print(sorted(ts)[1] * 1e3, f, *n)
)";

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "badgeset_bench";
  fs::create_directories(dir);

  // 100k samples of a tilted plane with every tenth point off it.
  const int N = 100000;
  bs::Points P(N, 3);
  for (int i = 0; i < N; ++i) {
    // A 400-wide grid of 250 rows: x steps by 0.01 up to 3.99 and y by 0.013 per row.
    const double x = (i % 400) * 0.01, y = (i / 400) * 0.013;
    // The noise term ((i*37)%11 - 5)/5 lies in -1..1, so points sit within 0.001 of the plane; for
    // i = 0 it is -1, giving z = 0.999.
    double z = 0.3 * x - 0.2 * y + 1.0 + 0.001 * (((i * 37) % 11) - 5) / 5;
    // One point in ten (i = 3, 13, 23, ...) is lifted by 0.5 plus 1e-5*i, so these outliers all
    // differ in height.
    if (i % 10 == 3) z += 0.5 + 1e-5 * i;
    P.row(i) << x, y, z;
  }
  lv::npz::save_npy(
      (dir / "points.npy").string(),
      lv::npz::Array::f8({static_cast<size_t>(N), 3}, {P.data(), static_cast<size_t>(3 * N)}));
  // Holds the last timed fit for the same-fit check below.
  std::optional<bs::Plane> pl;
  const double ours = lv::bench::median_ms(
      [&] {
        // A fresh generator seeded 0 inside each timed call, so every repetition draws the same
        // samples, as default_rng(0) does on the NumPy side.
        lv::nprandom::Generator g(0);
        pl = bs::ransac_plane(P, 500, 0.0, &g);
      },
      3);
  const auto r = lv::process::run({LV_PYTHON, "-c", kNumpy, (dir / "points.npy").string()});
  if (r.status != 0) {
    std::fprintf(stderr, "numpy side failed:\n%s", r.err.c_str());
    return 1;
  }
  double np_ms = 0, np_frac = 0, n0 = 0, n1 = 0, n2 = 0;
  // Fields that fail to parse stay 0.
  std::sscanf(r.out.c_str(), "%lf %lf %lf %lf %lf", &np_ms, &np_frac, &n0, &n1, &n2);
  // "Same fit" means an exactly equal inlier fraction and a first normal component within 1e-12.
  std::printf(
      "ransac_plane, 100k samples, 500 draws: ours %.1f ms, numpy %.1f ms, numpy/ours %.1fx "
      "(goal >= 5x); same fit: %s\n",
      ours, np_ms, np_ms / ours,
      pl && pl->inlier_frac == np_frac && std::fabs(pl->n(0) - n0) < 1e-12 ? "yes" : "NO");

  // One 1920 x 1080 frame (graf1.png of opencv-doc), its mask and a 600 x 300
  // logo cut from the same picture with an opaque box on a transparent edge.
  const cv::Mat graf = cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png");
  if (graf.empty()) {
    std::fprintf(stderr, "graf1.png of opencv-doc is missing\n");
    return 1;
  }
  // The mask is 0 except for a 1300 x 700 box at (300, 200) set to 255.
  cv::Mat frame, mask(1080, 1920, CV_8U, cv::Scalar(0)), logo;
  cv::resize(graf, frame, cv::Size(1920, 1080));
  cv::rectangle(mask, cv::Rect(300, 200, 1300, 700), cv::Scalar(255), cv::FILLED);
  cv::Mat part;
  cv::resize(graf(cv::Rect(100, 100, 300, 150)), part, cv::Size(600, 300));
  cv::cvtColor(part, logo, cv::COLOR_BGR2BGRA);
  // A 40-pixel transparent border leaves an opaque box from (40, 40) to (559, 259).
  for (int y = 0; y < logo.rows; ++y)
    for (int x = 0; x < logo.cols; ++x)
      logo.at<cv::Vec4b>(y, x)[3] = (x < 40 || y < 40 || x >= 560 || y >= 260) ? 0 : 255;
  const std::string fpath = (dir / "00000.jpg").string(), mpath = (dir / "00000.png").string(),
                    out = (dir / "out.jpg").string();
  // Both timed loops read these same files, so they differ only by the mask read and the blend.
  cv::imwrite(fpath, frame, {cv::IMWRITE_JPEG_QUALITY, 92});
  cv::imwrite(mpath, mask);
  // Corners of the quad the logo is warped into, clockwise from top-left.
  const std::array<cv::Point2d, 4> q = {
      cv::Point2d(500, 300), {1400, 340}, {1380, 800}, {520, 760}};
  const int reps = 15;
  const double plain = lv::bench::median_ms(
      [&] {
        cv::imwrite(out, cv::imread(fpath, cv::IMREAD_COLOR), {cv::IMWRITE_JPEG_QUALITY, 92});
      },
      reps);
  // Built once outside the timed loop, so its setup is not counted in the step.
  bs::PreviewBlender blender(logo);
  const double step = lv::bench::median_ms(
      [&] {
        cv::Mat f = cv::imread(fpath, cv::IMREAD_COLOR);
        const cv::Mat m = cv::imread(mpath, cv::IMREAD_GRAYSCALE);
        blender.blend(f, m, q);
        cv::imwrite(out, f, {cv::IMWRITE_JPEG_QUALITY, 92});
      },
      reps);
  std::printf(
      "preview step, 1920 x 1080: %.1f ms; imread + imwrite of the frame: %.1f ms; ratio "
      "%.2fx (goal <= 2x)\n",
      step, plain, step / plain);
  fs::remove_all(dir);
  return 0;
}
