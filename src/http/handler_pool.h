// The handler places of the HTTP server, with an elastic pool of threads for
// the requests that wait for one. A handler holds one of a fixed number of
// places while it runs: as a rule on the event-loop thread that has just read
// its request (TryEnter, Leave), on a pool thread (Post) only when every place
// was taken as its request arrived.
// Threads (the foundation's pool threads, with small stacks) are started as
// work arrives, up to the number of places, reused while work keeps coming
// and leave after an idle while; when every place is taken, posted jobs wait
// in a bounded queue and beyond it are refused. Thread-safe.
#pragma once

#include <atomic>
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
  // is stopped, or when every place is taken and the queue is full.
  bool Post(std::function<void()> job);
  // Takes a place for a job the caller runs on its own thread; false when
  // every place is taken (or the pool is stopped). Lock-free.
  bool TryEnter();
  // Gives back a place taken by TryEnter; a queued job may then start.
  void Leave();
  // Refuses further jobs, drops the queued ones and waits for the running
  // ones (those run by callers between TryEnter and Leave too).
  void Stop();

  std::size_t threads() const;
  std::size_t queued() const;

 private:
  bool TakePlace();
  void GivePlace(bool by_worker);
  // Under mu_: moves queued jobs that get a place to ready_; starts or wakes
  // the threads they need (by_worker: the calling worker takes one itself).
  void AdmitLocked(bool by_worker);
  void WorkerLoop();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;

  std::atomic<std::size_t> active_{0};   // places taken
  std::atomic<std::size_t> waiting_{0};  // jobs_.size(), read without the lock
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> jobs_;   // waiting for a place
  std::deque<std::function<void()>> ready_;  // with a place, waiting for a thread
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace gnss
