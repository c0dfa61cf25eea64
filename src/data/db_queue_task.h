// DB work queues: a QueueTask whose workers each keep one DBConn of the
// queue's data source, opened at their first item and closed after more than
// a second without items. While the database cannot be reached a worker
// keeps its item and probes the server (250 ms, doubling up to 1 s) until it
// answers, then runs that item again before taking another, so an item may
// run once more around an outage but is never lost. Push, String and Pending:
// any thread; the Config calls and StartDBExecQueueService: the owner, before
// the queue is shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "data/db_conn.h"
#include "foundation/any_value.h"
#include "foundation/monitor_rec.h"
#include "foundation/queue_task.h"
#include "foundation/result.h"

namespace gnss {

// One work item; the queue owns it from the push on.
class Db_exec_rec : public ValueObject {
 public:
  using WorkFunc = std::function<Error(DBConn& conn, const Db_exec_rec& item)>;

  Db_exec_rec() = default;
  explicit Db_exec_rec(WorkFunc cb) : WorkCb(std::move(cb)) {}

  std::string TextForm() const override { return "Db_exec_rec"; }
  std::string_view TypeName() const override { return "Db_exec_rec"; }

  WorkFunc WorkCb;
};

class DBQueueTask {
 public:
  DBQueueTask();
  // Ends the workers; an item held through an outage is dropped.
  ~DBQueueTask();
  DBQueueTask(const DBQueueTask&) = delete;
  DBQueueTask& operator=(const DBQueueTask&) = delete;

  void ConfigWorkNum(int32_t least, int32_t most) { db_exec_queue->ConfigWorkNum(least, most); }
  void ConfigMaxQueueSize(int64_t n) { db_exec_queue->ConfigMaxQueueSize(n); }
  // true: counts every push and pop in two rate records registered with
  // DefaultMonitorCenter; a second call makes nothing new.
  void ConfigMonitor(bool on);
  // Sets the workers' callbacks for the data source and starts the queue.
  void StartDBExecQueueService(const std::string& datasource_id);
  // The wait between probes of an unreachable database: first, and the most
  // it doubles to.
  void ConfigRetryWait(Duration first, Duration most);
  // Refused with the queue's text when it is full (logged as "DB").
  Error PushDBExecQueue(std::shared_ptr<Db_exec_rec> item);
  std::string String() const { return db_exec_queue->String(); }
  // Items pushed and not yet done: waiting, and taken by a worker (running or
  // held through an outage).
  int64_t Pending() const { return pushed_.load() - done_.load(); }

  QueueTask& queue() { return *db_exec_queue; }
  const std::shared_ptr<MonitorSpeedNTimeRec>& PopMonitor() const { return pop_monitor_; }
  const std::shared_ptr<MonitorSpeedNTimeRec>& PushMonitor() const { return push_monitor_; }

 private:
  // Runs the item on the worker's connection until it has run with the
  // server there; false when the queue ended first.
  bool RunItem(WorkerRec& worker, const Db_exec_rec& item);
  // Sleeps the wait in force; false when the queue is ending.
  bool WaitRetry(Duration wait);

  std::atomic<int64_t> pushed_{0};  // accepted by PushDBExecQueue
  std::atomic<int64_t> done_{0};    // finished by a worker, run or dropped
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;  // guarded by mu_
  Duration first_wait_ = kMillisecond * 250;
  Duration most_wait_ = kSecond;
  std::unique_ptr<QueueTask> db_exec_queue;
  std::shared_ptr<MonitorSpeedNTimeRec> pop_monitor_;
  std::shared_ptr<MonitorSpeedNTimeRec> push_monitor_;
  std::string datasource_id_;
};

std::unique_ptr<DBQueueTask> NewDBQueueTask();

}  // namespace gnss
