// deform_from_tracks on a long clip (300 frames x 2,000 tracked points, masks
// already decoded) against the NumPy script on the same arrays: one run each,
// wall time and ratio. Not a Google Benchmark loop: the NumPy side runs once.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/deform.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"

namespace si = lv::shirtink;

int main() {
  const int n = 300, P = 2000;
  // The fixed seed 7 makes the tracks, noise and logo points the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.5);
  // Logo coordinates fall in [-0.4, 1.4), so some points lie outside the quad's unit square.
  std::uniform_real_distribution<double> unit(-0.4, 1.4);
  std::vector<cv::Mat> masks;
  // Four ellipse masks, each shifted 10 px; frame f uses mask f % 4 on both sides.
  for (int k = 0; k < 4; ++k) {
    cv::Mat m(720, 1280, CV_8U, cv::Scalar(0));
    cv::ellipse(m, {640 + 10 * k, 400}, {330, 300}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    masks.push_back(m);
  }
  si::Quads quads;
  // tracks is n x P x 2 flattened; frame f, point j starts at (f·P + j)·2.
  std::vector<float> quad_vals, tracks(static_cast<size_t>(n) * P * 2), g(P * 2);
  std::vector<cv::Point2d> logo(P);
  for (auto& c : logo) c = {unit(rng), unit(rng)};
  // A plain bool array is used because std::vector<bool> gives no contiguous bool storage for the
  // span saved below.
  std::unique_ptr<bool[]> vis(new bool[static_cast<size_t>(n) * P]);
  for (int f = 0; f < n; ++f) {
    const double x0 = 480 + 40 * std::sin(f * 0.05), y0 = 250 + 20 * std::cos(f * 0.03);
    // Both sides read the same float32 quads.
    lv::picture::QuadD q{
        cv::Point2d(x0, y0), {x0 + 320, y0 + 10}, {x0 + 310, y0 + 300}, {x0 - 5, y0 + 290}};
    for (auto& c : q) {
      // Rounding the corners in place makes q's doubles equal to the float32 values saved for
      // NumPy.
      c = {static_cast<float>(c.x), static_cast<float>(c.y)};
      quad_vals.push_back(static_cast<float>(c.x));
      quad_vals.push_back(static_cast<float>(c.y));
    }
    quads.push_back(q);
    // Each point is the logo coordinate mapped by this frame's quad homography, plus a horizontal
    // bend and Gaussian noise of sigma 1.5 px.
    const cv::Matx33d H = si::quad_homography(q);
    for (int j = 0; j < P; ++j) {
      const cv::Vec3d h = H * cv::Vec3d(logo[j].x, logo[j].y, 1.0);
      const double bend = 3.0 * std::sin(logo[j].y * 4.0 + f * 0.1);
      const size_t k = (static_cast<size_t>(f) * P + j) * 2;
      tracks[k] = static_cast<float>(h[0] / h[2] + bend + noise(rng));
      tracks[k + 1] = static_cast<float>(h[1] / h[2] + noise(rng));
      // Hides each point where (j + f) is a multiple of 17; for example, frame 0 hides point 17
      // and frame 1 hides point 16.
      vis[static_cast<size_t>(f) * P + j] = (j + f) % 17 != 0;
      if (f == 0) {
        // g keeps the frame-0 positions.
        g[j * 2] = tracks[k];
        g[j * 2 + 1] = tracks[k + 1];
      }
    }
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("deform_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const size_t N = n, PP = P;
  // Saved as a 0-dimensional int64 array; the script reads it with int(z['seed']).
  const int64_t seed = 0;
  lv::npz::save_npz((dir / "tracks.npz").string(),
                    {{"tracks", lv::npz::Array::f4({N, PP, 2}, tracks)},
                     {"vis", lv::npz::Array::b1({N, PP}, std::span<const bool>(vis.get(), N * PP))},
                     {"g", lv::npz::Array::f4({PP, 2}, g)},
                     {"seed", lv::npz::Array::i8({}, std::span<const int64_t>(&seed, 1))},
                     {"quads", lv::npz::Array::f4({N, 4, 2}, quad_vals)}},
                    false);
  for (int k = 0; k < 4; ++k)
    lv::npz::save_npy(
        (dir / ("mask" + std::to_string(k) + ".npy")).string(),
        lv::npz::Array::u1({720, 1280}, std::span<const uint8_t>(masks[k].data, masks[k].total())));

  const si::PointTracks t = si::load_point_tracks((dir / "tracks.npz").string());
  const si::MaskReader mask_of = [&](int f) { return masks[static_cast<size_t>(f % 4)]; };
  const auto t0 = std::chrono::steady_clock::now();
  const si::Deformation d = si::deform_from_tracks(t, quads, n, mask_of);
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int threads = cv::getNumThreads();
  // The second run uses one OpenCV thread, and the setting is not restored.
  cv::setNumThreads(1);
  const auto t1 = std::chrono::steady_clock::now();
  si::deform_from_tracks(t, quads, n, mask_of);
  const double single =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  const std::string script =
      "import sys, time, numpy as np\n"
      "sys.path.insert(0, '" LV_SOURCE_DIR
      "/engine/lumivarn_engine/cloth/shirtink')\n"
      "import deform_oracle as o\n"
      "o.G, o.MARGIN = " +
      std::to_string(si::G()) + ", " + std::to_string(si::MARGIN()) +
      "\n"
      "d = sys.argv[1]\n"
      "z = np.load(d + '/tracks.npz')\n"
      "masks = [np.load(d + '/mask%d.npy' % k) for k in range(4)]\n"
      "quads = list(z['quads'])\n"
      "t0 = time.perf_counter()\n"
      "D, W = o.deform_from_track_arrays(z['tracks'], z['vis'], z['g'], int(z['seed']), quads, " +
      std::to_string(n) +
      ", lambda f: masks[f % 4])\n"
      "t = time.perf_counter() - t0\n"
      "np.save(d + '/D.npy', D)\n"
      "print(t)\n";
  const auto res = lv::process::run({LV_PYTHON, "-c", script, dir.string()});
  if (res.status != 0) {
    std::fprintf(stderr, "numpy side failed: %s\n", res.err.c_str());
    return 1;
  }
  const double theirs = std::stod(res.out);
  const lv::npz::Array ref = lv::npz::load_npy((dir / "D.npy").string());
  double worst = 0;
  const auto rv = ref.view<double>();
  // Takes the largest absolute element difference over the oracle array's length, read as doubles.
  for (size_t i = 0; i < rv.size(); ++i)
    worst = std::max(worst, std::abs(rv[i] - d.D.ptr<double>()[i]));
  std::filesystem::remove_all(dir);
  std::printf(
      "deform_from_tracks %d frames x %d points: NumPy %.3f s; ours %.3f s on %d threads "
      "(speed-up %.1fx, goal >= 3x), %.3f s on one thread (%.1fx); largest difference "
      "%.2g px\n",
      n, P, theirs, ours, threads, theirs / ours, single, theirs / single, worst);
  return 0;
}
