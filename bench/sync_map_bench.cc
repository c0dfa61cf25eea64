/*
 * Times keyed reads of a concurrent map alone and beside a writer, then a full walk over a grouped
 * map. Both read cases use one lazily built table of 300 entries, so filling it stays out of their
 * timed loops. The walk builds its own group of 16 or 1024 entries for each run.
 */
#include "foundation/sync_map.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Route-table-like use: a few hundred present keys, read from many threads.
gnss::SyncMap<std::shared_ptr<int>>& Routes() {
  // Static initialisation runs once even when benchmark threads arrive together; the map is never
  // deleted.
  static auto* routes = [] {
    auto* m = new gnss::SyncMap<std::shared_ptr<int>>();
    for (int i = 0; i < 300; ++i) m->Store("/api/web/route/" + std::to_string(i), std::make_shared<int>(i));
    return m;
  }();
  return *routes;
}

void BM_SyncMapLoad(benchmark::State& state) {
  auto& routes = Routes();
  std::vector<std::string> keys;
  for (int i = 0; i < 300; i += 7) keys.push_back("/api/web/route/" + std::to_string(i));
  // Starting at the thread's index staggers threads over the 43 keys (0, 7, ... 294).
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto found = routes.Load(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SyncMapLoad)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SyncMapLoadWithWriter(benchmark::State& state) {
  auto& routes = Routes();
  const std::string key = "/api/web/route/42";
  for (auto _ : state) {
    // Thread 0 alone writes, and never touches the key the other three read.
    if (state.thread_index() == 0) {
      routes.Store("/api/web/churn", std::make_shared<int>(1));
      routes.Remove("/api/web/churn");
    } else {
      auto found = routes.Load(key);
      benchmark::DoNotOptimize(found);
    }
  }
}
BENCHMARK(BM_SyncMapLoadWithWriter)->Threads(4)->UseRealTime();

void BM_GroupRangeSnapshot(benchmark::State& state) {
  gnss::GSyncMapGroup<> group;
  for (int i = 0; i < state.range(0); ++i) group.Set("topic/" + std::to_string(i), i);
  for (auto _ : state) {
    int64_t n = 0;
    group.Range([&](const std::string&, const gnss::AnyValue&) { return ++n > 0; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GroupRangeSnapshot)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
