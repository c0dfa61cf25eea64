// Records per second through AppLogger into a console writer whose output is
// a file, from one and from eight logging threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/logger.h"

namespace {

// One logger for the whole run: its console writer writes to a temp file so
// that the benchmark's own report stays on standard output.
struct BenchLogger {
  std::string path;
  int fd = -1;
  std::shared_ptr<gnss::SafeLogger> logger;

  BenchLogger() {
    char name[] = "/tmp/gnss-logger-bench-XXXXXX";
    fd = ::mkstemp(name);
    path = name;
    logger = gnss::NewSafeLogger(1024);
    logger->AddWriter(std::make_shared<gnss::LoggerConsoleWriter>(fd));
    gnss::SetLogger(logger);
  }
  ~BenchLogger() {
    logger->Close();
    ::close(fd);
    ::unlink(path.c_str());
  }
};

BenchLogger& Bench() {
  static BenchLogger bench;
  return bench;
}

void BM_AppLoggerToConsoleFile(benchmark::State& state) {
  Bench();
  int64_t i = 0;
  for (auto _ : state) {
    gnss::AppLogger().Infof("mount point %s: %d bytes from %s", "RTCM32_GGB", ++i, "10.0.0.7:2101");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLoggerToConsoleFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_AppLoggerPlainForm(benchmark::State& state) {
  Bench();
  for (auto _ : state) {
    gnss::AppLogger().Warn("DB", "连接数据库时出现了异常：", gnss::Error("connection refused"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLoggerPlainForm)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
