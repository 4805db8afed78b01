// Runs the registered benchmarks and compares each one against its baseline from the same
// run: the runner prints the pairs' difference or ratio after the usual table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// How a measured benchmark compares against its baseline.
enum class Kind {
  kDifference,  // measured minus baseline in ns per iteration must stay within `limit`
  kRatio,       // measured time over baseline time must stay within `limit`
  kRate,        // measured items per second over the baseline's must be at least `limit`
};

struct Comparison {
  std::string measured;
  std::string baseline;
  Kind kind;
  double limit;
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      nanoseconds_[name] = run.GetAdjustedRealTime();
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[name] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> nanoseconds_;
  std::map<std::string, double> rates_;
};

// Returns 0 when every comparison holds, 1 otherwise. When `times` is given it receives each
// benchmark's time per iteration in the benchmark's own unit (the median when it ran
// repeatedly).
inline int RunAndCompare(int argc, char** argv, const std::vector<Comparison>& comparisons,
                         std::map<std::string, double>* times = nullptr) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (times != nullptr) *times = reporter.nanoseconds_;
  int status = 0;
  for (const Comparison& c : comparisons) {
    if (reporter.nanoseconds_.count(c.measured) == 0 ||
        reporter.nanoseconds_.count(c.baseline) == 0) {
      continue;  // filtered out of this run
    }
    double measured = reporter.nanoseconds_[c.measured];
    double baseline = reporter.nanoseconds_[c.baseline];
    bool ok = true;
    // No default: a kind added without its verdict is a compile error, not a silent pass.
    switch (c.kind) {
      case Kind::kDifference: {
        double difference = measured - baseline;
        ok = difference <= c.limit;
        printf("%s - %s: %.2f ns per call (limit %.2f ns) %s\n", c.measured.c_str(),
               c.baseline.c_str(), difference, c.limit, ok ? "ok" : "OVER");
        break;
      }
      case Kind::kRatio: {
        double ratio = measured / baseline;
        ok = ratio <= c.limit;
        printf("%s / %s: %.3f of the baseline's time (limit %.2f) %s\n", c.measured.c_str(),
               c.baseline.c_str(), ratio, c.limit, ok ? "ok" : "OVER");
        break;
      }
      case Kind::kRate: {
        double ratio = reporter.rates_[c.measured] / reporter.rates_[c.baseline];
        ok = ratio >= c.limit;
        printf("%s / %s: %.3f of the baseline's rate (at least %.2f) %s\n", c.measured.c_str(),
               c.baseline.c_str(), ratio, c.limit, ok ? "ok" : "UNDER");
        break;
      }
    }
    if (!ok) status = 1;
  }
  benchmark::Shutdown();
  return status;
}

}  // namespace bench
