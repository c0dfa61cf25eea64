// Cost of finding a schedule's next due second, which every look that finds
// a job due pays once, and of a look at the clock that finds nothing due,
// which the driver pays every second.
#include <benchmark/benchmark.h>

#include "foundation/cron.h"

namespace gnss {
namespace {

void BM_Next(benchmark::State& state, const char* expr) {
  auto [schedule, err] = CronSchedule::Parse(expr);
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  Time t = Time::FromUnix(1'700'000'000);
  for (auto _ : state) {
    t = schedule.Next(t, Zone::Local());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK_CAPTURE(BM_Next, daily, "0 0 3 * * *");
BENCHMARK_CAPTURE(BM_Next, every_minute, "0 */1 * * * *");
BENCHMARK_CAPTURE(BM_Next, weekdays_noon, "0 0 12 * * 1-5");

void BM_LookWithNothingDue(benchmark::State& state) {
  Time now = Time::FromUnix(1'700'000'000);
  Cron cron([&] { return now; });
  (void)cron.AddFunc("0 0 3 * * *", "daily", [] {});   // the expression reads
  (void)cron.AddFunc("0 0 0 1 1 *", "yearly", [] {});  // the expression reads
  for (auto _ : state) benchmark::DoNotOptimize(cron.RunDue());
}
BENCHMARK(BM_LookWithNothingDue);

}  // namespace
}  // namespace gnss

BENCHMARK_MAIN();
