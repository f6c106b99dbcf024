// Checking a 300 MB update archive (SHA-256, then the Ed25519 signature of
// the digest) against `sha256sum` of the same file. Prints the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "bridge/testing/https_server.hpp"
#include "bridge/updater.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

// 300 MiB: 300 << 20 is 300 × 1,048,576 = 314,572,800 bytes.
constexpr size_t kBytes = size_t{300} << 20;

// Written once, on the first call, into the temp folder under a name that carries the process id;
// later calls return the same path. main calls it before the benchmarks so the writing is not
// timed.
const fs::path& archive() {
  static fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("lv_updater_bench_" + std::to_string(::getpid()));
    std::ofstream out(f, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < kBytes; i += block.size()) {
      // For example, j = 1 in the first block (i = 0) gives 31 >> 3 = 3.
      for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i + j * 31) >> 3);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return f;
  }();
  return p;
}

// Baseline: sha256sum runs as a child process over the whole file each iteration. A non-zero exit
// marks the benchmark as failed instead of timing it.
void BM_Sha256sum(benchmark::State& st) {
  for (auto _ : st) {
    auto r = lv::process::run({"sha256sum", archive().string()});
    if (r.status != 0) st.SkipWithError("sha256sum failed");
  }
}

// The key, a first digest and its signature are made before the timed loop. Each iteration then
// times only a fresh digest of the file and the signature check.
void BM_VerifyArchive(benchmark::State& st) {
  lv::bridge::testing::SigningKey key;
  std::vector<unsigned char> digest;
  lv::bridge::update::file_sha256_hex(archive().string(), &digest);
  const std::string pub64 = key.public_base64(), sig64 = key.sign_base64(digest);
  for (auto _ : st) {
    std::vector<unsigned char> d;
    lv::bridge::update::file_sha256_hex(archive().string(), &d);
    if (!lv::bridge::update::verify_signature(pub64, sig64, d)) st.SkipWithError("bad signature");
  }
}

BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VerifyArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  archive();
  lv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These keys are the names the library gives benchmarks with a fixed iteration count and real
  // time. The ratio prints only when both benchmarks ran and the baseline time is positive.
  auto base = reporter.times.find("BM_Sha256sum/iterations:5/real_time");
  auto ours = reporter.times.find("BM_VerifyArchive/iterations:5/real_time");
  if (base != reporter.times.end() && ours != reporter.times.end() && base->second > 0)
    std::printf("ratio verify / sha256sum: %.2f (goal <= 1.1)\n", ours->second / base->second);
  // The error_code overload keeps a failed delete from throwing at the end of main.
  std::error_code ec;
  fs::remove(archive(), ec);
  benchmark::Shutdown();
  return 0;
}
