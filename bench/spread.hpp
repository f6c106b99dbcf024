#pragma once
// Figures of repeated benchmark runs: the median and spread of a figure over
// runs, the processors the process may use
// and the machine's load, printed beside every figure (the machine is shared).
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/stats.hpp"
#include "support/process.hpp"

namespace lv::bench {

// "median M (min A .. max B)" of one figure over runs.
inline std::string spread(const std::vector<double>& runs, const char* fmt = "%.2f") {
  if (runs.empty()) return "n/a";
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, median(runs));
  std::snprintf(b, sizeof b, fmt, *std::min_element(runs.begin(), runs.end()));
  std::snprintf(c, sizeof c, fmt, *std::max_element(runs.begin(), runs.end()));
  return std::string(a) + " (" + b + " .. " + c + ")";
}

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them.
inline std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  if (!(f >> a >> b >> c)) return "unknown";
  return a + " " + b + " " + c;
}

// The processors this process may run on, lowest first.
inline std::vector<int> allowed_cpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// "cores N (affinity), load A B C" for a figure's line.
inline std::string machine() {
  return "cores " + std::to_string(process::usable_cores()) + " (affinity), load " + load();
}

}  // namespace lv::bench
