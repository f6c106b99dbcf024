// Reads and writes a 100 MB float32 .npz (stored and deflate) with lv::npz and
// with NumPy on the same files, and prints the best times and their ratio.
//
//   npz_bench [folder] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/npz.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

// Runs f reps times and returns the shortest run in seconds; reps must be at least 1, and every
// caller here ensures that.
template <class F>
double best_seconds(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t.front();
}

// NumPy's side, timed inside Python so interpreter start-up is not counted.
const char* kNumpy = R"(
import os, sys, time, numpy as np
d, reps = sys.argv[1], int(sys.argv[2])
def best(f, n):
    t = []
    for _ in range(n):
        a = time.perf_counter(); f(); t.append(time.perf_counter() - a)
    return min(t)
def read(p):
    with np.load(p, allow_pickle=False) as z:
        return z['depth']
x = read(d + '/ours_stored.npz')
assert x.dtype == np.float32 and x.nbytes == 100 * 2**20
def durable(save, p):
    # Ours flushes to disk before the rename; this is NumPy doing the same.
    save(p, depth=x)
    fd = os.open(p, os.O_RDONLY); os.fsync(fd); os.close(fd)
print('write_stored', best(lambda: np.savez(d + '/numpy_stored.npz', depth=x), reps))
print('write_stored+fsync', best(lambda: durable(np.savez, d + '/numpy_stored.npz'), reps))
print('write_deflate', best(lambda: np.savez_compressed(d + '/numpy_deflate.npz', depth=x), max(1, reps // 2)))
print('write_deflate+fsync', best(lambda: durable(np.savez_compressed, d + '/numpy_deflate.npz'), max(1, reps // 2)))
for f in ['ours_stored', 'ours_deflate', 'numpy_stored', 'numpy_deflate']:
    y = read(d + '/' + f + '.npz')
    assert np.array_equal(x, y), f
    print('read_' + f, best(lambda: read(d + '/' + f + '.npz'), reps))
)";

}  // namespace

int main(int argc, char** argv) {
  // The default folder has a fixed name and is removed at the end of a successful run.
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lv_npz_bench";
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::create_directories(dir);

  // A depth-map-like field: smooth with sensor noise, so deflate has work to do.
  const size_t h = 5120, w = 5120;  // 100 MiB of float32
  // 5120 × 5120 floats × 4 bytes = 104,857,600 bytes, the 100 × 2^20 that the NumPy side asserts.
  std::vector<float> v(h * w);
  // A fixed seed gives the same field on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.f, 0.002f);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      v[y * w + x] = 1.5f +
                     0.4f * std::sin(static_cast<float>(x) * 0.003f) *
                         std::cos(static_cast<float>(y) * 0.002f) +
                     noise(rng);
  lv::npz::Archive ar;
  // The single member is named depth, the key the NumPy side reads. v is then emptied, and later
  // checks compare against the archive's data.
  ar.emplace_back("depth", lv::npz::Array::f4({h, w}, v));
  v = {};

  std::map<std::string, double> ours, numpy;
  auto p = [&](const std::string& name) { return (dir / (name + ".npz")).string(); };
  // Our files are written before Python starts, because its script loads ours_stored.npz first and
  // reads both of our files back.
  ours["write_stored"] =
      best_seconds(reps, [&] { lv::npz::save_npz(p("ours_stored"), ar, false); });
  // Deflate writes get half the repeats, at least 1: 5 repeats give 2.
  ours["write_deflate"] =
      best_seconds(std::max(1, reps / 2), [&] { lv::npz::save_npz(p("ours_deflate"), ar, true); });

  // The NumPy side writes the numpy_*.npz files that the read loop below loads, so it must run
  // before that loop. It prints one name and its seconds per line.
  auto r = lv::process::run({LV_PYTHON, "-c", kNumpy, dir.string(), std::to_string(reps)});
  if (r.status != 0) {
    std::fprintf(stderr, "numpy side failed:\n%s", r.err.c_str());
    return 1;
  }
  std::istringstream in(r.out);
  std::string key;
  double sec;
  while (in >> key >> sec) numpy[key] = sec;

  // Each file, NumPy's included, is read back and compared byte for byte with the archive before
  // its reads are timed; a mismatch returns 1 and leaves the folder in place.
  for (const char* f : {"ours_stored", "ours_deflate", "numpy_stored", "numpy_deflate"}) {
    auto back = lv::npz::load_npz(p(f));
    if (back.size() != 1 || back[0].second.data != ar[0].second.data) {
      std::fprintf(stderr, "%s: read back differs\n", f);
      return 1;
    }
    ours[std::string("read_") + f] = best_seconds(reps, [&] { lv::npz::load_npz(p(f)); });
  }

  std::printf("100 MiB float32 .npz, best of %d (deflate writes: %d)\n", reps,
              std::max(1, reps / 2));
  std::printf("%-20s %9s %9s %11s %17s %11s\n", "operation", "ours ms", "numpy ms", "numpy/ours",
              "numpy+fsync ms", "numpy/ours");
  // Rows follow the map's key order. A key NumPy did not report prints as nan, and only write keys
  // have a +fsync time beside them.
  for (auto& [k, t] : ours) {
    // The same operation on the same file; ours writes include the fsync.
    double n = numpy.count(k) ? numpy[k] : NAN;
    std::printf("%-20s %9.1f %9.1f %11.2f", k.c_str(), t * 1e3, n * 1e3, n / t);
    if (numpy.count(k + "+fsync")) {
      double f = numpy[k + "+fsync"];
      std::printf(" %17.1f %11.2f", f * 1e3, f / t);
    }
    std::printf("\n");
  }
  // Sizes are in decimal megabytes, so the stored file shows just over 104.9 MB.
  std::printf("sizes: stored %.1f MB, deflate %.1f MB (ours), %.1f MB (numpy)\n",
              fs::file_size(p("ours_stored")) / 1e6, fs::file_size(p("ours_deflate")) / 1e6,
              fs::file_size(p("numpy_deflate")) / 1e6);
  fs::remove_all(dir);
  return 0;
}
