/*
 * Runs posted jobs on a changing number of threads that share one deque, one mutex and the
 * counters. Post picks between an idle thread, a new thread and the queue; WorkerLoop takes jobs
 * from the front until it idles out or the pool stops. Stop waits until the thread count is zero.
 */
#include "web/handler_pool.h"

#include "foundation/panic.h"
#include "foundation/pool_thread.h"

namespace gnss {

HandlerPool::HandlerPool(std::size_t max_threads, std::size_t max_queued, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued), idle_exit_(idle_exit) {}

HandlerPool::~HandlerPool() {
  Stop();
}

bool HandlerPool::Post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  // Idle threads count as free only beyond the jobs already queued: with 2 idle and 2 queued, both
  // are spoken for, and the job goes on to the checks below.
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    // Counted before the lock is released, so that posts running at the same time cannot start
    // more than max_threads_.
    ++threads_;
    jobs_.push_back(std::move(job));
    lock.unlock();
    Error err = StartPoolThread([this] { WorkerLoop(); });
    if (err) {
      // No new thread now: the job waits for a running one, or is refused when none runs.
      lock.lock();
      --threads_;
      if (threads_ == 0) {
        jobs_.pop_back();
        ended_cv_.notify_all();
        return false;
      }
    }
    return true;
  }
  if (jobs_.size() >= max_queued_) return false;
  jobs_.push_back(std::move(job));
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

void HandlerPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool got = work_cv_.wait_for(lock, idle_exit_, [this] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (!got || jobs_.empty()) break;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    PanicHandler([&] { job(); });
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
  }
  // Count and signal change under the lock, so Stop cannot return, and the pool cannot go, before
  // this thread has signalled.
  --threads_;
  ended_cv_.notify_all();
}

// Must not be called from a job of this pool: it would wait for its own thread.
void HandlerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mu_);
  stopped_ = true;
  dropped.swap(jobs_);
  work_cv_.notify_all();
  ended_cv_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  dropped.clear();
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t HandlerPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace gnss
