// Throughput of the worker pools beside boost::asio::thread_pool with strands
// doing the same work: tasks per second through MultiGroupTask with 1 and 64
// groups posted from 8 threads, and items per second through an interval-mode
// QueueTask; and the latency from a post to an idle pool until the task
// starts. Prints the ratio of each pair and the latency at the end.
//
// Like with like: each task or item is run exactly once on both sides (every
// run checks the count), posted from the same 8 threads. The asio pool has a
// fixed thread per core, its best shape; MultiGroupTask sizes itself by its
// growth and leaving rules, and "peak_workers" shows how many it used (more
// threads than cores only costs it). The QueueTask case gives both sides 4
// threads. The queue holds at most 8192 items, as the shared write queues do:
// a refused push is tried again (counted in "refused", never dropped), while
// the asio strand has no bound, so its posters never wait.
#include <benchmark/benchmark.h>

#include "rate_reporter.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/multi_group_task.h"
#include "foundation/queue_task.h"
#include "foundation/usable_cpus.h"

namespace {

constexpr int kPosters = 8;
constexpr int kTasksPerPoster = 25000;
constexpr int kTotal = kPosters * kTasksPerPoster;

void AwaitCount(const std::atomic<int64_t>& counter, int64_t want) {
  while (counter.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

// Runs post(poster, i) for every task from kPosters threads and waits until all ran.
template <class Post>
void PostFromPosters(Post post, std::atomic<int64_t>& ran, int64_t base) {
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksPerPoster; ++i) post(p, i);
    });
  }
  for (auto& t : posters) t.join();
  AwaitCount(ran, base + kTotal);
}

// Marks the run failed unless every task ran exactly once.
void CheckRanOnce(benchmark::State& state, const std::atomic<int64_t>& ran) {
  if (ran.load() != static_cast<int64_t>(state.iterations()) * kTotal) state.SkipWithError("a task ran twice");
}

// The process-wide pool's settings, with group queues deep enough that one
// group takes every post of a pass.
gnss::MultiGroupTask& BenchPool() {
  static std::unique_ptr<gnss::MultiGroupTask> pool = [] {
    auto p = gnss::NewMultiGroupTask();
    p->ConfigMaxWork(8192);
    p->ConfigMinWork(2);
    p->ConfigChannelMaxQueueSize(1 << 20);
    p->Start();
    return p;
  }();
  return *pool;
}

void BM_MultiGroupTask(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  gnss::MultiGroupTask& pool = BenchPool();
  std::atomic<int64_t> ran{0};
  int64_t refused = 0;
  std::atomic<int64_t> refused_now{0};
  std::atomic<int32_t> peak_workers{0};
  for (auto _ : state) {
    PostFromPosters(
        [&](int p, int i) {
          while (pool.PostTaskFunc((p * kTasksPerPoster + i) % groups,
                                   [&] { ran.fetch_add(1, std::memory_order_release); })) {
            refused_now.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
          }
          // The workers now running, sampled while posting (after the run the
          // added ones have left again).
          if (i % 64 == 0) {
            int32_t now = pool.WorkerNum();
            int32_t peak = peak_workers.load(std::memory_order_relaxed);
            while (now > peak && !peak_workers.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            }
          }
        },
        ran, ran.load());
  }
  CheckRanOnce(state, ran);
  refused = refused_now.load();
  state.SetItemsProcessed(state.iterations() * kTotal);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["peak_workers"] = peak_workers.load();
}
BENCHMARK(BM_MultiGroupTask)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AsioStrands(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  // One thread per CPU the process may use, as the server sizes its loops.
  const std::size_t threads = gnss::UsableCpus().count;
  boost::asio::thread_pool pool(threads);
  std::vector<boost::asio::strand<boost::asio::thread_pool::executor_type>> strands;
  for (int g = 0; g < groups; ++g) strands.push_back(boost::asio::make_strand(pool));
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    PostFromPosters(
        [&](int p, int i) {
          boost::asio::post(strands[(p * kTasksPerPoster + i) % groups],
                            [&] { ran.fetch_add(1, std::memory_order_release); });
        },
        ran, ran.load());
  }
  CheckRanOnce(state, ran);
  state.SetItemsProcessed(state.iterations() * kTotal);
  state.counters["threads"] = static_cast<double>(threads);
  pool.join();
}
BENCHMARK(BM_AsioStrands)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The shared write queues' shape: 1 to 4 workers, up to 1024 items per pass.
void BM_QueueTaskInterval(benchmark::State& state) {
  std::atomic<int64_t> ran{0};
  auto queue = gnss::NewQueueTaskFunc();
  queue->ConfigWorkNum(1, 4);
  queue->ConfigMaxQueueSize(8192);
  queue->ConfigIntervalCallBack(
      [&] {
        queue->PopTaskArgMaxFunc(1024, [&](gnss::ArgList& args) {
          benchmark::DoNotOptimize(args.data());
          ran.fetch_add(1, std::memory_order_release);
          return true;
        });
      },
      gnss::kMillisecond * 100);
  queue->Start();
  const std::string sql = "INSERT INTO base_line_history (FID, FValue) VALUES (1, 2)";
  std::atomic<int64_t> refused{0};
  for (auto _ : state) {
    PostFromPosters(
        [&](int, int) {
          while (queue->Push(sql)) {
            refused.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
          }
        },
        ran, ran.load());
  }
  CheckRanOnce(state, ran);
  state.SetItemsProcessed(state.iterations() * kTotal);
  state.counters["refused"] = static_cast<double>(refused.load());
}
BENCHMARK(BM_QueueTaskInterval)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same items through one strand of a 4-thread pool: one ordered consumer.
void BM_AsioStrandQueue(benchmark::State& state) {
  boost::asio::thread_pool pool(4);
  auto strand = boost::asio::make_strand(pool);
  std::atomic<int64_t> ran{0};
  const std::string sql = "INSERT INTO base_line_history (FID, FValue) VALUES (1, 2)";
  for (auto _ : state) {
    PostFromPosters(
        [&](int, int) {
          boost::asio::post(strand, [&, args = gnss::ArgList{gnss::AnyValue(sql)}] {
            benchmark::DoNotOptimize(args.data());
            ran.fetch_add(1, std::memory_order_release);
          });
        },
        ran, ran.load());
  }
  CheckRanOnce(state, ran);
  state.SetItemsProcessed(state.iterations() * kTotal);
  pool.join();
}
BENCHMARK(BM_AsioStrandQueue)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Latency from a post to an idle pool until the task starts: each sample posts
// one task after the workers have fallen idle (waiting for a post) and notes
// how long until the task's first line ran.
double g_latency_median_us = 0;
double g_latency_p99_us = 0;

void BM_PostToStartLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto pool = gnss::NewMultiGroupTask();
  pool->ConfigMinWork(2);
  pool->Start();
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<int64_t> started_ns{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the workers wait again
    const auto posted = Clock::now();
    if (pool->PostTaskFunc("link", [&] { started_ns.store(Clock::now().time_since_epoch().count()); })) {
      state.SkipWithError("post refused");
      break;
    }
    while (started_ns.load() == 0) std::this_thread::yield();
    samples.push_back(static_cast<double>(started_ns.load() - posted.time_since_epoch().count()) / 1e3);
  }
  std::sort(samples.begin(), samples.end());
  g_latency_median_us = samples[samples.size() / 2];
  g_latency_p99_us = samples[samples.size() * 99 / 100];
  state.counters["median_us"] = g_latency_median_us;
  state.counters["p99_us"] = g_latency_p99_us;
}
BENCHMARK(BM_PostToStartLatency)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's items per second for the ratios.
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gnss::bench::RateReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours / asio (items per second):\n");
  const char* suffix = "/iterations:5/real_time";
  reporter.PrintRatio("MultiGroupTask, 1 group", std::string("BM_MultiGroupTask/1") + suffix,
                      std::string("BM_AsioStrands/1") + suffix);
  reporter.PrintRatio("MultiGroupTask, 64 groups", std::string("BM_MultiGroupTask/64") + suffix,
                      std::string("BM_AsioStrands/64") + suffix);
  reporter.PrintRatio("QueueTask interval mode", std::string("BM_QueueTaskInterval") + suffix,
                      std::string("BM_AsioStrandQueue") + suffix);
  if (g_latency_median_us > 0) {
    std::printf(
        "post to an idle MultiGroupTask until the task starts: median %.1f us, p99 %.1f us (target: median under 50 "
        "us)\n",
        g_latency_median_us, g_latency_p99_us);
  }
  benchmark::Shutdown();
  return 0;
}
