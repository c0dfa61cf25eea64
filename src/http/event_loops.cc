#include "http/event_loops.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "foundation/panic.h"

namespace gnss {

namespace asio = boost::asio;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct EventLoops::LoopState {
  explicit LoopState(EventLoops& o) : owner(o), reactor_made(ioc) {}

  EventLoops& owner;
  // The default concurrency hint keeps the scheduler safe for the moment of a
  // hand-over, when the old thread (inside a handler) and the new one are both
  // inside run_one; only the new one ever runs handlers of the loop then.
  asio::io_context ioc;
  // Makes the loop's reactor (epoll, eventfd, timerfd) now: made lazily, on
  // the first socket handed to the loop, it would fail when descriptors run out.
  asio::steady_timer reactor_made;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // When the loop's thread entered its handler (steady clock, ns, unique per
  // loop so it names that one section); 0 when it is in none. A hand-over
  // sets it to 0 from the section's value, so the section's thread finds at
  // its end (its own value gone) that the loop is no longer its own.
  std::atomic<int64_t> busy_since{0};
  std::atomic<int64_t> last_since{0};
  // What the section's thread leaves to whoever takes the loop over; set and
  // cleared by the loop's thread, taken by the runner that takes over.
  std::function<void()> resume;
  // A new thread is to run the loop: set at a hand-over, taken (cleared) by
  // the runner that starts, or by the old thread when its handler ends first.
  std::atomic<bool> needs_runner{false};
  std::atomic<bool> runner_refused{false};  // no thread could be started: the monitor retries
};

thread_local EventLoops::LoopState* EventLoops::current_ = nullptr;
thread_local int64_t EventLoops::current_since_ = 0;

EventLoops::EventLoops(std::size_t count, std::size_t max_spares, std::chrono::microseconds hand_over)
    : hand_over_(hand_over), runners_(max_spares + count + 1, 0) {
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<LoopState>(*this));
}

EventLoops::~EventLoops() {
  Stop();
  runners_.Stop();
  {
    std::lock_guard lock(mu_);
    monitor_stop_ = true;
  }
  monitor_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
}

asio::io_context& EventLoops::Loop(std::size_t i) {
  return loops_[i]->ioc;
}

void EventLoops::Run() {
  if (stopped_) return;
  for (auto& l : loops_) l->work.emplace(l->ioc.get_executor());
  {
    std::lock_guard lock(mu_);
    monitor_stop_ = false;
  }
  monitor_ = std::thread([this] { PanicHandler([this] { Monitor(); }); });
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    loops_[i]->needs_runner = true;
    PostRunner(*loops_[i]);
  }
  RunLoop(*loops_[0]);
  {
    // This thread may have left loop 0 to a spare while it ran a handler.
    std::unique_lock lock(mu_);
    stop_cv_.wait(lock, [this] { return stopped_.load(); });
  }
  runners_.Stop();  // every runner has seen its loop stopped
  {
    std::lock_guard lock(mu_);
    monitor_stop_ = true;
  }
  monitor_cv_.notify_all();
  monitor_.join();
}

void EventLoops::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true)) return;
  }
  for (auto& l : loops_) {
    l->work.reset();
    l->ioc.stop();
  }
  stop_cv_.notify_all();
}

void EventLoops::RunLoop(LoopState& loop) {
  current_ = &loop;
  // One handler at a time, so a thread whose loop was handed over while it
  // was inside a handler leaves right after that handler.
  while (current_ == &loop && !loop.ioc.stopped()) {
    try {
      if (loop.ioc.run_one() == 0) break;
    } catch (...) {
      // Nothing of ours throws on the loop; a fault is recorded and the loop goes on.
      RecordPanic(std::current_exception());
    }
  }
  if (current_ == &loop) current_ = nullptr;
}

void EventLoops::HandOver(LoopState& loop, int64_t since) {
  if (since <= 0 || !loop.busy_since.compare_exchange_strong(since, 0)) return;
  loop.needs_runner = true;
  PostRunner(loop);
}

void EventLoops::PostRunner(LoopState& loop) {
  bool posted = runners_.Post([this, &loop] {
    bool expected = true;
    if (!loop.needs_runner.compare_exchange_strong(expected, false)) return;
    if (loop.resume) asio::post(loop.ioc, std::move(loop.resume));
    loop.resume = nullptr;
    RunLoop(loop);
  });
  if (!posted) {
    loop.runner_refused = true;
    if (monitor_asleep_.load()) WakeMonitor();  // it retries
  }
}

void EventLoops::Monitor() {
  // Ticks at the hand-over time; a handler is seen within two ticks.
  auto tick = std::max<std::chrono::microseconds>(hand_over_ / 2, std::chrono::microseconds(100));
  // After this many ticks without a handler running it sleeps until one
  // starts: an idle service is not woken 2000 times a second, and while
  // handlers keep coming (a busy service) it does not sleep and wake anew
  // for each, which would put a wake-up on every handler's path.
  constexpr int kIdleTicks = 8;
  int idle_ticks = 0;
  std::unique_lock lock(mu_);
  while (!monitor_stop_) {
    if (idle_ticks >= kIdleTicks) {
      idle_ticks = 0;
      // Set before looking, so a section starting meanwhile either is seen
      // here or sees the flag and wakes this thread (both sides seq_cst).
      monitor_asleep_.store(true);
      if (!AnyLoopWaiting()) monitor_cv_.wait(lock, [this] { return monitor_stop_ || !monitor_asleep_.load(); });
      monitor_asleep_.store(false);
      continue;
    }
    monitor_cv_.wait_for(lock, tick);
    if (monitor_stop_) break;
    lock.unlock();
    int64_t now = NowNs();
    int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(hand_over_).count();
    for (auto& l : loops_) {
      int64_t since = l->busy_since.load();
      if (since > 0 && now - since >= limit) HandOver(*l, since);
      if (l->runner_refused.load() && !stopped_) {
        l->runner_refused = false;
        if (l->needs_runner.load()) PostRunner(*l);
      }
    }
    idle_ticks = AnyLoopWaiting() ? 0 : idle_ticks + 1;
    lock.lock();
  }
}

// Whether some loop's thread is in a handler or some loop waits for a runner.
bool EventLoops::AnyLoopWaiting() {
  for (auto& l : loops_) {
    if (l->busy_since.load() > 0 || l->runner_refused.load()) return true;
  }
  return false;
}

void EventLoops::WakeMonitor() {
  {
    std::lock_guard lock(mu_);
    monitor_asleep_.store(false);
  }
  monitor_cv_.notify_all();
}

void EventLoops::ReleaseLoop() {
  LoopState* loop = current_;
  if (loop == nullptr || current_since_ == 0) return;
  loop->owner.HandOver(*loop, current_since_);
}

EventLoops::Section::Section(std::function<void()> resume) : loop_(current_) {
  // A section inside a section (no loop thread runs one) counts as none.
  if (loop_ == nullptr || current_since_ != 0) {
    loop_ = nullptr;
    return;
  }
  int64_t t = NowNs();
  int64_t last = loop_->last_since.load(std::memory_order_relaxed);
  if (t <= last) t = last + 1;
  loop_->last_since.store(t, std::memory_order_relaxed);
  since_ = t;
  current_since_ = t;
  loop_->resume = std::move(resume);
  loop_->busy_since.store(t);
  if (loop_->owner.monitor_asleep_.load()) loop_->owner.WakeMonitor();
}

EventLoops::Section::~Section() {
  End();
}

asio::io_context* EventLoops::Section::End() {
  LoopState* loop = loop_;
  if (loop == nullptr) return nullptr;
  loop_ = nullptr;
  current_since_ = 0;
  int64_t mine = since_;
  if (loop->busy_since.compare_exchange_strong(mine, 0)) {
    loop->resume = nullptr;
    return &loop->ioc;
  }
  // Handed over: this thread runs the loop again when no new runner has taken it yet.
  bool expected = true;
  if (loop->needs_runner.compare_exchange_strong(expected, false)) {
    loop->resume = nullptr;
    return &loop->ioc;
  }
  current_ = nullptr;
  return nullptr;
}

}  // namespace gnss
