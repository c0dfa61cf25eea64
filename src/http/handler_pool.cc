#include "http/handler_pool.h"

#include "foundation/panic.h"
#include "foundation/pool_thread.h"

namespace gnss {

HandlerPool::HandlerPool(std::size_t max_threads, std::size_t max_queued, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued), idle_exit_(idle_exit) {}

HandlerPool::~HandlerPool() {
  Stop();
}

bool HandlerPool::TakePlace() {
  std::size_t n = active_.load();
  do {
    if (n >= max_threads_) return false;
  } while (!active_.compare_exchange_weak(n, n + 1));
  return true;
}

bool HandlerPool::TryEnter() {
  if (stopped_.load(std::memory_order_relaxed)) return false;
  return TakePlace();
}

void HandlerPool::Leave() {
  GivePlace(false);
}

void HandlerPool::GivePlace(bool by_worker) {
  active_.fetch_sub(1);
  // Post queues a job and then looks at active_; this looks at waiting_
  // after giving the place back: one of the two sees the other (both are
  // sequentially consistent), so no job waits while a place is free.
  if (waiting_.load() > 0 || stopped_.load()) {
    std::lock_guard lock(mu_);
    AdmitLocked(by_worker);
    if (stopped_) ended_cv_.notify_all();
  }
}

void HandlerPool::AdmitLocked(bool by_worker) {
  while (!jobs_.empty() && !stopped_ && TakePlace()) {
    ready_.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
    waiting_.fetch_sub(1);
  }
  std::size_t want = ready_.size();
  if (by_worker && want > 0) --want;  // the calling worker takes one
  std::size_t wake = std::min(want, idle_);
  for (std::size_t i = 0; i < wake; ++i) work_cv_.notify_one();
  want -= wake;
  // Threads are started under the lock (rarely: they are reused), so a
  // failure is handled on a state nobody else changed meanwhile.
  while (want > 0 && threads_ < max_threads_) {
    if (StartPoolThread([this] { WorkerLoop(); })) break;
    ++threads_;
    --want;
  }
}

bool HandlerPool::Post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  if (TakePlace()) {
    ready_.push_back(std::move(job));
    AdmitLocked(false);
    if (threads_ == 0) {
      // Not even one thread could be started: refused.
      ready_.pop_back();
      active_.fetch_sub(1);
      return false;
    }
    return true;
  }
  if (jobs_.size() >= max_queued_) return false;
  jobs_.push_back(std::move(job));
  waiting_.fetch_add(1);
  if (active_.load() < max_threads_) AdmitLocked(false);
  return true;
}

void HandlerPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty()) {
      ++idle_;
      work_cv_.wait_for(lock, idle_exit_, [this] { return stopped_ || !ready_.empty(); });
      --idle_;
      if (ready_.empty()) break;
    }
    std::function<void()> job = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    PanicHandler([&] { job(); });
    job = nullptr;  // what the job holds is released outside the lock
    GivePlace(true);
    lock.lock();
  }
  --threads_;
  ended_cv_.notify_all();
}

void HandlerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mu_);
  stopped_ = true;
  dropped.swap(jobs_);
  waiting_ = 0;
  for (auto& job : ready_) {
    dropped.push_back(std::move(job));
    active_.fetch_sub(1);
  }
  ready_.clear();
  work_cv_.notify_all();
  ended_cv_.wait(lock, [this] { return threads_ == 0 && active_.load() == 0; });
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
