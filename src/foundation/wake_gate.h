// Where the idle workers of a pool wait: each waits up to its idle time-out,
// and a post wakes one of them at once instead of leaving the work for the
// next look. Thread-safe.
//
// A worker announces itself before its last look for work; a post made after
// that look (which therefore found nothing) sees the announcement and wakes
// it, so no post is missed between the look and the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace gnss {

class WakeGate {
 public:
  // Before the worker's last look for work.
  void Announce() { announced_.fetch_add(1, std::memory_order_seq_cst); }
  // The look found work: the worker is not idle after all. True when a post
  // had counted on waking it; the caller then passes that wake-up on, as the
  // work it found may not be the work of that post.
  bool Withdraw() {
    int32_t left = announced_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (wakes_.load(std::memory_order_seq_cst) <= left) return false;
    std::lock_guard lock(mu_);
    if (wakes_.load(std::memory_order_relaxed) <= announced_.load(std::memory_order_seq_cst)) return false;
    wakes_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }

  // After Announce: waits until a post wakes this worker, `stop` holds (the
  // waker calls WakeAll after making it true) or the time-out passes; ends the
  // announcement. True when woken by a post.
  template <class Stop>
  bool Wait(std::chrono::nanoseconds timeout, Stop stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return wakes_.load(std::memory_order_relaxed) > 0 || stop(); });
    bool woken = wakes_.load(std::memory_order_relaxed) > 0;
    if (woken) wakes_.fetch_sub(1, std::memory_order_seq_cst);
    announced_.fetch_sub(1, std::memory_order_seq_cst);
    return woken;
  }

  // From a poster, after its work is visible to the workers' look: wakes one
  // announced worker that no earlier post is already waking. False when there
  // is none (every worker is busy, or already being woken).
  bool WakeOne() {
    if (announced_.load(std::memory_order_seq_cst) <= wakes_.load(std::memory_order_relaxed)) return false;
    {
      std::lock_guard lock(mu_);
      if (wakes_.load(std::memory_order_relaxed) >= announced_.load(std::memory_order_seq_cst)) return false;
      wakes_.fetch_add(1, std::memory_order_seq_cst);
      // A worker that withdrew meanwhile without seeing this wake-up: take it back.
      if (announced_.load(std::memory_order_seq_cst) < wakes_.load(std::memory_order_relaxed)) {
        wakes_.fetch_sub(1, std::memory_order_seq_cst);
        return false;
      }
    }
    cv_.notify_one();
    return true;
  }

  // Wakes every waiter, after the caller has made their `stop` true.
  void WakeAll() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::atomic<int32_t> announced_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int32_t> wakes_{0};  // changed under mu_: wake-ups granted and not yet taken
};

}  // namespace gnss
