#include <benchmark/benchmark.h>

#include <string>

#include "data/sql_builder.h"
#include "data/sql_literal.h"
#include "data/sql_log_mask.h"

namespace gnss {
namespace {

// A station-status record as the write queues build it, ten fields of mixed kinds.
RecUpdateUpbuilder StatusRecord() {
  RecUpdateUpbuilder b;
  b.SetValue("fid", int64_t{1024});
  b.SetValue("fmountpoint", "RTCM32_GNSS");
  b.SetValue("fname", "站点 O'Brien \\ north");
  b.SetValue("fstate", int32_t{1});
  b.SetValue("flat", 31.2304);
  b.SetValue("flng", 121.4737);
  b.SetValue("fheight", 12.5f);
  b.SetValue("fonline", true);
  b.SetValue("fnote", AnyValue());
  b.SetValue("fupdatetime", Time::FromUnix(1710000000));
  return b;
}

void BM_ToSQLValText(benchmark::State& state) {
  AnyValue v("a station name with a quote ' and a backslash \\ and 中文");
  for (auto _ : state) benchmark::DoNotOptimize(ToSQLVal(v));
}
BENCHMARK(BM_ToSQLValText);

void BM_BuildInsert(benchmark::State& state) {
  RecUpdateUpbuilder b = StatusRecord();
  for (auto _ : state) benchmark::DoNotOptimize(b.BuildInsert("caster_ntripsvr"));
}
BENCHMARK(BM_BuildInsert);

// Every statement a connection runs is noted, literals masked, for the
// status page of the connection limit.
void BM_MaskSqlLiteralsOfAnInsert(benchmark::State& state) {
  RecUpdateUpbuilder b = StatusRecord();
  std::string sql = b.BuildInsert("caster_ntripsvr");
  for (auto _ : state) benchmark::DoNotOptimize(MaskSqlLiterals(sql));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_MaskSqlLiteralsOfAnInsert);

void BM_BuildUpdate(benchmark::State& state) {
  RecUpdateUpbuilder b = StatusRecord();
  for (auto _ : state) benchmark::DoNotOptimize(b.BuildUpdate("caster_ntripsvr", "fid"));
}
BENCHMARK(BM_BuildUpdate);

}  // namespace
}  // namespace gnss

BENCHMARK_MAIN();
