// A bounded first-in first-out queue of argument lists served by an elastic
// set of 1 to N worker threads, either item by item or through an interval
// callback that takes batches itself. Idle workers wait up to their idle
// sleep, and a push wakes one of them. Push, Count, String and
// PopTaskArgMaxFunc: any thread. The Config setters and Start: the owner, once,
// before the queue is shared. Destroying the queue ends its workers.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/any_value.h"
#include "foundation/monitor_rec.h"
#include "foundation/result.h"
#include "foundation/sync_queue.h"
#include "foundation/time_value.h"
#include "foundation/wake_gate.h"

namespace gnss {

// The values of one queued item.
using ArgList = std::vector<AnyValue>;

class QueueTask;

// One worker thread's record, made by the worker and handed to the callbacks.
struct WorkerRec {
  QueueTask* owner = nullptr;
  Duration idletime{0};  // idle sleeps summed since the worker last took an item
  uint8_t state = 1;     // 1 while in the loop, 0 once it has decided to leave
  std::any TagPtr;       // the callbacks' own slot (a worker's database connection)

  uint8_t State() const { return state; }
  Duration IdleTime() const { return idletime; }
};

class QueueTask {
 public:
  using WorkCallback = std::function<void(WorkerRec& worker, ArgList& args)>;
  using IdleCallback = std::function<void(WorkerRec& worker)>;
  using IntervalCallback = std::function<void()>;

  QueueTask() = default;
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;
  // Ends the workers (each after its current callback); waiting items are dropped.
  ~QueueTask();

  void ConfigWorkNum(int32_t min, int32_t max) {
    min_work_cnt_ = min;
    max_work_cnt_ = max;
  }
  void ConfigMaxQueueSize(int64_t n) { max_queue_size_ = n; }
  void ConfigGrowWorkerIfTaskNum(int32_t n) { grow_worker_if_task_num_ = n; }
  void ConfigIntervalCallBack(IntervalCallback cb, Duration idle_sleep) {
    onIntervalCb_ = std::move(cb);
    ConfigIdleSleepTime(idle_sleep);
  }
  void ConfigIdleSleepTime(Duration d) { interval_idle_sleep_ = d; }
  void ConfigWorkCallBackCallBackFunc(WorkCallback cb) { on_work_task_cb_ = std::move(cb); }
  void ConfigIdleCallBackFunc(IdleCallback cb) { on_idle_cb_ = std::move(cb); }
  void ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop, std::shared_ptr<MonitorSpeedNTimeRec> push) {
    monitor_pop_ = std::move(pop);
    monitor_push_ = std::move(push);
  }

  QueueTask& Start();

  // Queues one argument list; never blocks. Before Start it only queues (the
  // workers start with Start). Refused with "队列超过堆积数量[%d]！"
  // when max_queue_size items wait.
  Error Push(ArgList args);
  template <class... Values>
  Error Push(Values&&... values) {
    return Push(ArgList{AnyValue(std::forward<Values>(values))...});
  }

  // Holds n places for items that must be queued all or none: refused, as a
  // full queue refuses a push, when they do not fit below max_queue_size.
  // Each held place is then filled by PushReserved (never refused) or given
  // back by Unreserve; held places count as waiting meanwhile.
  Error Reserve(int32_t n);
  // The same without counting or logging a refusal: for a caller that waits
  // for room and reserves for good once it gives up.
  bool TryReserve(int32_t n) { return dataQueue_.Reserve(n, max_queue_size_); }
  void PushReserved(ArgList args);
  void Unreserve(int32_t n) { dataQueue_.Unreserve(n); }

  // For interval callbacks: takes up to n items, handing each to cb until it
  // returns false. Returns the number taken (the refused one included).
  int32_t PopTaskArgMaxFunc(int32_t n, const std::function<bool(ArgList& args)>& cb);

  int32_t Count() const { return dataQueue_.Count(); }
  int32_t WorkerNum() const { return worker_num_.load(std::memory_order_relaxed); }
  int32_t PushFailCnt() const { return push_fail_cnt_.load(std::memory_order_relaxed); }
  int64_t MaxQueueSize() const { return max_queue_size_; }
  // {"max_size":..,"remain":..,"worknum":..} with "push_fail_cnt", "pop" and "push" when there are any.
  std::string String() const;

 private:
  bool checkGrowWork();
  void WorkerLoop();
  bool TryLeave();
  // Sleeps the idle sleep unless a push wakes the worker (or an item came
  // since the cycle looked); false when the queue is being destroyed.
  bool IdleSleep(WorkerRec& worker);
  template <class F>
  auto Guarded(F&& fn);

  std::atomic<int32_t> worker_num_{0};
  int32_t min_work_cnt_ = 0;
  int32_t max_work_cnt_ = 0;
  std::atomic<int32_t> push_fail_cnt_{0};
  int32_t grow_worker_if_task_num_ = 1;
  WorkCallback on_work_task_cb_;
  IdleCallback on_idle_cb_;
  Duration interval_idle_sleep_ = kMillisecond * 100;
  IntervalCallback onIntervalCb_;
  SyncQueue<ArgList> dataQueue_;
  int64_t max_queue_size_ = 1024;
  std::shared_ptr<MonitorSpeedNTimeRec> monitor_pop_;
  std::shared_ptr<MonitorSpeedNTimeRec> monitor_push_;

  WakeGate idle_;  // the idle workers
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  bool stopping_ = false;      // guarded by life_mu_
  int32_t threads_alive_ = 0;  // guarded by life_mu_
  std::atomic<bool> stopping_flag_{false};
  // Set by Start once the callbacks are configured: a worker started by an
  // earlier push would read a callback while Start's setter writes it.
  std::atomic<bool> started_{false};
};

// A queue with the defaults: at most 1024 items, a worker added whenever more
// than 1 item waits, 100 ms idle sleep; not started.
std::unique_ptr<QueueTask> NewQueueTaskFunc();

}  // namespace gnss
