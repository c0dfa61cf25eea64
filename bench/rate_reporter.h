// The console reporter of the benchmarks that compare us with a reference
// library: it keeps one rate counter per benchmark so that the program can
// print ratios after the run. Used from the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace gnss::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  // `counter` names the rate ("items_per_second", "bytes_per_second"); with
  // `by_function` the rate is kept under the benchmark's function name
  // instead of its full name with arguments.
  explicit RateReporter(std::string counter, bool by_function = false)
      : counter_(std::move(counter)), by_function_(by_function) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With --benchmark_repetitions the median stands for the benchmark.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      auto it = run.counters.find(counter_);
      if (it == run.counters.end()) continue;
      rates_[by_function_ ? run.run_name.function_name : run.benchmark_name()] = it->second.value;
    }
  }

  // The rate of a benchmark, 0 when it did not run.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

  // One line "label  ours /s vs reference /s  ratio r"; nothing when either is missing.
  void PrintRatio(const std::string& label, const std::string& ours, const std::string& reference) const {
    double a = Rate(ours);
    double b = Rate(reference);
    if (a <= 0 || b <= 0) return;
    std::printf("%-34s %12.0f /s vs %12.0f /s  ratio %.2f\n", label.c_str(), a, b, a / b);
  }

 private:
  std::string counter_;
  bool by_function_;
  std::map<std::string, double> rates_;
};

}  // namespace gnss::bench
