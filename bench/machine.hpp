#pragma once
// What a benchmark prints about the machine it ran on: the cores this process
// may use and the load average beside it.
#include <sched.h>

#include <fstream>
#include <string>

namespace lv::bench {

// Cores in this process's affinity mask (what its threads can run on).
inline int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them.
inline std::string load_line() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace lv::bench
