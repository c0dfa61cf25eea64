#include "foundation/queue_task.h"

#include <cstdio>
#include <thread>

#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/pool_thread.h"

namespace gnss {

namespace {
constexpr Duration kLeaveAfterIdle = kSecond;
}  // namespace

std::unique_ptr<QueueTask> NewQueueTaskFunc() {
  return std::make_unique<QueueTask>();
}

QueueTask::~QueueTask() {
  std::unique_lock lock(life_mu_);
  stopping_ = true;
  stopping_flag_.store(true, std::memory_order_relaxed);
  idle_.WakeAll();
  life_cv_.wait(lock, [&] { return threads_alive_ == 0; });
}

QueueTask& QueueTask::Start() {
  if (!on_work_task_cb_ && !on_idle_cb_ && !onIntervalCb_) {
    std::fputs("[QueueTask.Start()]回调事件没有赋值！", stderr);
  }
  if (min_work_cnt_ < 1) min_work_cnt_ = 1;
  if (max_work_cnt_ < 1) max_work_cnt_ = 1;
  if (max_work_cnt_ < min_work_cnt_) max_work_cnt_ = min_work_cnt_;
  started_.store(true, std::memory_order_release);
  while (worker_num_.load() < min_work_cnt_) {
    if (!checkGrowWork()) break;
  }
  return *this;
}

Error QueueTask::Push(ArgList args) {
  // The limit check, the append and the count that the growth rule reads are
  // one visit to the queue's lock rather than three: with many pushers the
  // lock is the busiest point of the queue.
  int32_t waiting = dataQueue_.PushBelow(std::move(args), max_queue_size_);
  if (waiting < 0) {
    push_fail_cnt_.fetch_add(1, std::memory_order_relaxed);
    return Error(Sprintf("队列超过堆积数量[%d]！", max_queue_size_));
  }
  if (monitor_push_) monitor_push_->Delta(1);
  idle_.WakeOne();
  if (grow_worker_if_task_num_ > 0 && waiting > grow_worker_if_task_num_ && started_.load(std::memory_order_acquire)) {
    checkGrowWork();
  }
  return Error();
}

Error QueueTask::Reserve(int32_t n) {
  if (dataQueue_.Reserve(n, max_queue_size_)) return Error();
  push_fail_cnt_.fetch_add(1, std::memory_order_relaxed);
  return Error(Sprintf("队列超过堆积数量[%d]！", max_queue_size_));
}

void QueueTask::PushReserved(ArgList args) {
  dataQueue_.PushReserved(std::move(args));
  if (monitor_push_) monitor_push_->Delta(1);
  idle_.WakeOne();
  if (grow_worker_if_task_num_ > 0 && Count() > grow_worker_if_task_num_ && started_.load(std::memory_order_acquire)) {
    checkGrowWork();
  }
}

int32_t QueueTask::PopTaskArgMaxFunc(int32_t n, const std::function<bool(ArgList&)>& cb) {
  // Items come off the queue in runs under one lock each; one on which the
  // callback stops (or faults) ends the call, and the rest of its run goes
  // back to the front, so no item is lost or reordered.
  return dataQueue_.PopEach(n, [&](ArgList& args) {
    if (monitor_pop_) monitor_pop_->Delta(1);
    return cb(args);
  });
}

std::string QueueTask::String() const {
  std::string out = Sprintf(R"({"max_size":%d,"remain":%d,"worknum":%d)", max_queue_size_, Count(), WorkerNum());
  if (int32_t fails = PushFailCnt(); fails > 0) out += Sprintf(R"(,"push_fail_cnt":%d)", fails);
  if (monitor_pop_) out += Sprintf(R"(,"pop":"%s")", monitor_pop_->SpeedIO());
  if (monitor_push_) out += Sprintf(R"(,"push":"%s")", monitor_push_->SpeedIO());
  out += "}";
  return out;
}

bool QueueTask::checkGrowWork() {
  // At the maximum (the usual case under load) nothing is counted and taken back.
  if (worker_num_.load() >= max_work_cnt_) return false;
  if (worker_num_.fetch_add(1) + 1 > max_work_cnt_) {
    worker_num_.fetch_sub(1);
    return false;
  }
  {
    std::lock_guard lock(life_mu_);
    if (stopping_) {
      worker_num_.fetch_sub(1);
      return false;
    }
    ++threads_alive_;
  }
  Error err = StartPoolThread([this] { WorkerLoop(); });
  if (err) {
    worker_num_.fetch_sub(1);
    std::lock_guard lock(life_mu_);
    --threads_alive_;
    life_cv_.notify_all();
    AppLogger().Errf("[QueueTask]%v", err);
    return false;
  }
  return true;
}

// A fault inside a callback is written to a crash dump and the worker goes on:
// losing the worker could leave items waiting with nobody to take them.
template <class F>
auto QueueTask::Guarded(F&& fn) {
  return PanicHandler(std::forward<F>(fn));
}

// Leaving takes the worker off the count in the same step that checks the
// minimum, so two idle workers can never both leave past it.
bool QueueTask::TryLeave() {
  int32_t n = worker_num_.load();
  while (n > min_work_cnt_) {
    if (worker_num_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

bool QueueTask::IdleSleep(WorkerRec& worker) {
  idle_.Announce();
  // An item pushed since the cycle looked: the next cycle takes it at once.
  if (Count() > 0) {
    if (idle_.Withdraw()) idle_.WakeOne();
    // It may still be being linked by its pusher: let that thread run first.
    std::this_thread::yield();
    return true;
  }
  idle_.Wait(interval_idle_sleep_, [&] { return stopping_flag_.load(std::memory_order_relaxed); });
  // One idle round, however early a push ended it.
  worker.idletime += interval_idle_sleep_;
  return !stopping_flag_.load(std::memory_order_relaxed);
}

void QueueTask::WorkerLoop() {
  bool counted = true;  // still on worker_num
  // The exit bookkeeping runs on every way out, so the destructor never waits
  // for a worker that is gone.
  struct ExitGuard {
    QueueTask* queue;
    bool& counted;
    ~ExitGuard() {
      if (counted) queue->worker_num_.fetch_sub(1);
      std::lock_guard lock(queue->life_mu_);
      --queue->threads_alive_;
      queue->life_cv_.notify_all();
    }
  } exit_guard{this, counted};
  WorkerRec worker;
  worker.owner = this;

  while (!stopping_flag_.load(std::memory_order_relaxed)) {
    if (onIntervalCb_) {
      // After a fault the cycle goes idle, so a callback that always fails
      // does not spin writing dumps.
      bool finished = Guarded([&] {
        onIntervalCb_();
        return true;
      });
      if (finished && Count() > 0) continue;
    } else if (on_work_task_cb_) {
      if (std::optional<ArgList> args = dataQueue_.Pop()) {
        if (monitor_pop_) monitor_pop_->Delta(1);
        worker.idletime = Duration{0};
        Guarded([&] { on_work_task_cb_(worker, *args); });
        continue;
      }
    }
    if (worker.idletime > kLeaveAfterIdle && TryLeave()) {
      counted = false;
      break;
    }
    if (on_idle_cb_) Guarded([&] { on_idle_cb_(worker); });
    if (!IdleSleep(worker)) break;
  }
  worker.state = 0;
  if (on_idle_cb_) Guarded([&] { on_idle_cb_(worker); });
  worker.TagPtr.reset();
}

}  // namespace gnss
