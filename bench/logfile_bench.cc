// Records per second through AppLogger into a per-type log file, from 1 and 8
// threads, beside spdlog's asynchronous file logger writing lines of the same
// layout and length through a buffer of the same size (64 KiB, written out
// when full). Each iteration logs a batch and waits until the batch is in the
// file (the logger closed, the file flushed); the lines in the file are then
// counted, so the figures are of records written. "logged" is the number of
// records logged over all iterations, "lost" those of them that never reached
// the file. The ratio ours/spdlog is printed at the end.
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include "rate_reporter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_file_writer.h"
#include "foundation/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 200000;
constexpr size_t kFileBuffer = 64 * 1024;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "gnss-logbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

size_t CountLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  size_t lines = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buf[i] == '\n';
  }
  return lines;
}

template <class LogOne>
void LogBatch(int threads, const LogOne& log_one) {
  std::vector<std::thread> workers;
  const int per_thread = kBatch / threads;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, per_thread, &log_one] {
      for (int i = 0; i < per_thread; ++i) log_one(t, i);
    });
  }
  for (std::thread& w : workers) w.join();
}

void BM_AppLoggerTypeFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BenchDir dir;
  size_t written = 0;
  int runs = 0;
  for (auto _ : state) {
    auto logger = gnss::NewSafeLogger(1024);
    auto writer = gnss::NewLoggerTypeFileWriter((dir.path() / "bench.log").string());
    writer->ConfigFileCacheSize(kFileBuffer);
    logger->AddWriter(writer);
    gnss::SetLogger(logger);
    LogBatch(threads, [](int t, int i) { gnss::AppLogger().InfoTypef("SQL", "record %d of thread %d", i, t); });
    logger->Close();  // waits until every queued record is in the file
    state.PauseTiming();
    written += CountLines(dir.path() / "bench-SQL.log");
    ++runs;
    state.ResumeTiming();
  }
  gnss::SetLogger(gnss::DefaultLogger::Instance());
  state.SetItemsProcessed(static_cast<int64_t>(written));
  state.counters["logged"] = static_cast<double>(static_cast<size_t>(runs) * kBatch);
  state.counters["lost"] = static_cast<double>(static_cast<size_t>(runs) * kBatch - written);
}

void BM_SpdlogAsyncFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BenchDir dir;
  size_t written = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string path = (dir.path() / ("spd" + std::to_string(runs) + ".log")).string();
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    // The file's stdio buffer gets the size of ours, so both write 64 KiB blocks.
    spdlog::file_event_handlers buffering;
    buffering.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
    };
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true, buffering);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    // The layout of the type file's default "[%D %T] [%L] %M (%S)\r\n": the
    // date, the time and the zone (spdlog writes the zone as "+00:00" where
    // ours writes "UTC"), the level in four letters, the message, and the
    // qualified function with the line of the call, ended by CR LF.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S %z] [%l] %v (%!:%#)",
                                                                      spdlog::pattern_time_type::local, "\r\n"));
    LogBatch(threads, [&logger](int t, int i) {
      // The function text as long as ours ("{anonymous}::BM_AppLoggerTypeFile").
      logger->log(spdlog::source_loc{__FILE__, __LINE__, "{anonymous}::BM_SpdlogAsyncFile"}, spdlog::level::info,
                  "record {} of thread {}", i, t);
    });
    logger->flush();
    logger.reset();
    pool.reset();  // joins the pool's thread after the queue is drained
    sink->flush();
    sink.reset();
    state.PauseTiming();
    written += CountLines(path);
    ++runs;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(written));
  state.counters["logged"] = static_cast<double>(static_cast<size_t>(runs) * kBatch);
  state.counters["lost"] = static_cast<double>(static_cast<size_t>(runs) * kBatch - written);
}

// A fixed number of batches: with the library's own choice it first runs a
// trial batch whose losses would not be reported, so every batch logged is
// counted here.
constexpr int kBatches = 5;
BENCHMARK(BM_AppLoggerTypeFile)->Arg(1)->Arg(8)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdlogAsyncFile)->Arg(1)->Arg(8)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the records per second of each run to print the ratios at the end.
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gnss::bench::RateReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours / spdlog (records per second):\n");
  const std::string runs = "/iterations:" + std::to_string(kBatches) + "/real_time";
  for (const char* threads : {"1", "8"}) {
    reporter.PrintRatio(std::string(threads) + " thread(s)", std::string("BM_AppLoggerTypeFile/") + threads + runs,
                        std::string("BM_SpdlogAsyncFile/") + threads + runs);
  }
  benchmark::Shutdown();
  return 0;
}
