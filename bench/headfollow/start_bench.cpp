// How long `headfollow --help` takes without a TorchScript file configured,
// beside `clipforge --help` on the same cores: ten runs each, interleaved,
// median and range (goal: headfollow <= 0.2 s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/stats.hpp"
#include "support/process.hpp"

namespace {

double timed(const std::string& exe) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = lv::process::run({exe, "--help"});
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r.status == 0 ? t : -1.0;
}

}  // namespace

int main() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::vector<double> head, clip;
  for (int i = 0; i < 10; ++i) {
    head.push_back(timed(HEADFOLLOW_EXE));
    clip.push_back(timed(CLIPFORGE_EXE));
  }
  if (std::min(*std::min_element(head.begin(), head.end()),
               *std::min_element(clip.begin(), clip.end())) < 0) {
    std::fprintf(stderr, "a --help run failed\n");
    return 1;
  }
  for (const auto& [name, v] : {std::pair{"headfollow --help", head}, {"clipforge --help", clip}}) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-18s %.3f s (median of 10; %.3f .. %.3f)\n", name, lv::bench::median(v), *lo,
                *hi);
  }
  std::printf("load: %s; goal: headfollow --help <= 0.2 s\n", load.c_str());
  return 0;
}
