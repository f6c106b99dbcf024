#pragma once
// A console reporter that also remembers each benchmark's mean real time, so a
// benchmark's main can print the ratios between them.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace lv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace lv::bench
