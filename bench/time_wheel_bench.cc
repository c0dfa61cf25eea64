// Cost of the wheel's tick step and of inserting tasks, with the tasks spread
// over the slots as long-running schedules leave them.
#include <benchmark/benchmark.h>

#include "foundation/time_wheel.h"

namespace gnss {
namespace {

// A wheel driven by hand whose executor only counts.
struct BenchWheel {
  explicit BenchWheel(int tasks) : wheel(kMillisecond * 100, [this] { return now; }) {
    wheel.SetExecutor([this](const TWTaskPtr&) { ++dispatched; });
    for (int i = 0; i < tasks; ++i) {
      // Intervals of 1 s to about 5 min: most tasks wait in rotations.
      wheel.AddTaskAfterInterval("t", kMillisecond * (100 * (i % 3000)), kSecond * (1 + i % 300), [] { return true; });
    }
    wheel.RunPendingCommands();
  }
  Time now = Time::FromUnix(1'700'000'000);
  TimeWheel wheel;
  int64_t dispatched = 0;
};

void BM_TickStep(benchmark::State& state) {
  BenchWheel bw(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bw.now = bw.now.Add(kMillisecond * 100);
    bw.wheel.TickStep();
  }
  state.counters["dispatched/tick"] =
      benchmark::Counter(static_cast<double>(bw.dispatched), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TickStep)->Arg(1000)->Arg(100000);

void BM_AddAndInsert(benchmark::State& state) {
  BenchWheel bw(0);
  for (auto _ : state) {
    bw.wheel.AddTaskAfterInterval("t", kSecond, kSecond * 2, [] { return true; });
    bw.wheel.RunPendingCommands();
  }
}
BENCHMARK(BM_AddAndInsert);

}  // namespace
}  // namespace gnss

BENCHMARK_MAIN();
