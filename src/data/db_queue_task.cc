#include "data/db_queue_task.h"

#include "data/data_source.h"
#include "foundation/logger.h"
#include "foundation/monitor_center.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

using WorkerConn = std::shared_ptr<DBConn>;

WorkerConn* ConnOf(WorkerRec& worker) {
  return std::any_cast<WorkerConn>(&worker.TagPtr);
}

void CloseWorkerConn(WorkerRec& worker) {
  WorkerConn* conn = ConnOf(worker);
  // No transaction outlives a task, so closing only gives the connection back.
  if (conn != nullptr && *conn) (void)(*conn)->Close();
  worker.TagPtr.reset();
}

}  // namespace

DBQueueTask::DBQueueTask() : db_exec_queue(NewQueueTaskFunc()) {}

std::unique_ptr<DBQueueTask> NewDBQueueTask() {
  return std::make_unique<DBQueueTask>();
}

void DBQueueTask::ConfigMonitor(bool on) {
  if (!on) return;
  if (!pop_monitor_) {
    pop_monitor_ = NewMonitorSpeedNTimeRec();
    DefaultMonitorCenter().AddMonitorRec(pop_monitor_);
  }
  if (!push_monitor_) {
    push_monitor_ = NewMonitorSpeedNTimeRec();
    DefaultMonitorCenter().AddMonitorRec(push_monitor_);
  }
  db_exec_queue->ConfigMonitor(pop_monitor_, push_monitor_);
}

void DBQueueTask::StartDBExecQueueService(const std::string& datasource_id) {
  datasource_id_ = datasource_id;
  std::string id = datasource_id;
  db_exec_queue->ConfigWorkCallBackCallBackFunc([id](WorkerRec& worker, ArgList& args) {
    if (args.empty() || args[0].kind() != ValueKind::kObject) return;  // not a work item: dropped
    auto item = std::dynamic_pointer_cast<const Db_exec_rec>(args[0].AsObject());
    if (!item || !item->WorkCb) return;
    WorkerConn* conn = ConnOf(worker);
    if (conn == nullptr || !*conn) {
      auto opened = GetDBConn(id);
      if (!opened.ok()) {
        // The item cannot run without a connection; the next one tries again.
        AppLogger().ErrTypef("DB", "数据库工作队列[%s]打开连接失败,任务被丢弃:%v", id, opened.err);
        return;
      }
      worker.TagPtr = WorkerConn(std::move(opened.value));
      conn = ConnOf(worker);
    }
    bool finished = false;
    Error err = PanicHandler([&] {
      Error result = item->WorkCb(**conn, *item);
      finished = true;
      return result;
    });
    if (!finished) {
      // A callback that faulted may have left the connection mid-statement or
      // in a transaction: the next item opens a fresh one.
      CloseWorkerConn(worker);
      return;
    }
    if (err) AppLogger().ErrTypef("DB", "数据库工作队列[%s]执行任务失败:%v", id, err);
  });
  db_exec_queue->ConfigIdleCallBackFunc([](WorkerRec& worker) {
    WorkerConn* conn = ConnOf(worker);
    if (conn == nullptr || !*conn) return;
    if (worker.IdleTime() > kSecond || worker.State() == 0) CloseWorkerConn(worker);
  });
  db_exec_queue->Start();
}

Error DBQueueTask::PushDBExecQueue(std::shared_ptr<Db_exec_rec> item) {
  Error err = db_exec_queue->Push(AnyValue(std::shared_ptr<const ValueObject>(std::move(item))));
  if (err) AppLogger().WarnTypef("DB", "数据库工作队列[%s]拒绝任务:%v", datasource_id_, err);
  return err;
}

}  // namespace gnss
