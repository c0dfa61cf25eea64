// DB work queues: a QueueTask whose workers each keep one DBConn of the
// queue's data source, opened at their first item and closed after more than
// a second without items. Push and String: any thread; the Config calls and
// StartDBExecQueueService: the owner, before the queue is shared.
#pragma once

#include <functional>
#include <memory>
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
  DBQueueTask(const DBQueueTask&) = delete;
  DBQueueTask& operator=(const DBQueueTask&) = delete;

  void ConfigWorkNum(int32_t least, int32_t most) { db_exec_queue->ConfigWorkNum(least, most); }
  void ConfigMaxQueueSize(int64_t n) { db_exec_queue->ConfigMaxQueueSize(n); }
  // true: counts every push and pop in two rate records registered with
  // DefaultMonitorCenter; a second call makes nothing new.
  void ConfigMonitor(bool on);
  // Sets the workers' callbacks for the data source and starts the queue.
  void StartDBExecQueueService(const std::string& datasource_id);
  // Refused with the queue's text when it is full (logged as "DB").
  Error PushDBExecQueue(std::shared_ptr<Db_exec_rec> item);
  std::string String() const { return db_exec_queue->String(); }

  QueueTask& queue() { return *db_exec_queue; }
  const std::shared_ptr<MonitorSpeedNTimeRec>& PopMonitor() const { return pop_monitor_; }
  const std::shared_ptr<MonitorSpeedNTimeRec>& PushMonitor() const { return push_monitor_; }

 private:
  std::unique_ptr<QueueTask> db_exec_queue;
  std::shared_ptr<MonitorSpeedNTimeRec> pop_monitor_;
  std::shared_ptr<MonitorSpeedNTimeRec> push_monitor_;
  std::string datasource_id_;
};

std::unique_ptr<DBQueueTask> NewDBQueueTask();

}  // namespace gnss
