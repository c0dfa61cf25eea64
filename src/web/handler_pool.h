// The route handlers' thread pool of the HTTP server: bounded and elastic.
// Threads (the foundation's pool threads, with small stacks) are started as
// work arrives, up to a maximum, reused while work keeps coming and leave
// after an idle while; when every thread is busy, jobs wait in a bounded
// queue and beyond it are refused. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace gnss {

class HandlerPool {
 public:
  HandlerPool(std::size_t max_threads, std::size_t max_queued,
              std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs job on a pool thread (inside the panic catcher); false when the pool
  // is stopped, or when every thread is busy and the queue is full.
  bool Post(std::function<void()> job);
  // Refuses further jobs, drops the queued ones and waits for the running ones.
  void Stop();

  std::size_t threads() const;
  std::size_t queued() const;

 private:
  void WorkerLoop();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace gnss
