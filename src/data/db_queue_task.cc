#include "data/db_queue_task.h"

#include <algorithm>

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

DBQueueTask::~DBQueueTask() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  db_exec_queue.reset();  // its workers end before the members they use
}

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

void DBQueueTask::ConfigRetryWait(Duration first, Duration most) {
  first_wait_ = first;
  most_wait_ = std::max(first, most);
}

bool DBQueueTask::WaitRetry(Duration wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return ending_; });
  return !ending_;
}

bool DBQueueTask::RunItem(WorkerRec& worker, const Db_exec_rec& item) {
  Duration wait = first_wait_;
  bool logged = false;
  // One record per outage and worker, not one per probe.
  auto lost = [&](const char* what, const Error& err) {
    if (!logged) AppLogger().WarnTypef("DB", "数据库工作队列[%s]%s,任务保留待重试:%v", datasource_id_, what, err);
    logged = true;
    CloseWorkerConn(worker);
    if (!WaitRetry(wait)) return false;
    wait = std::min(wait * 2, most_wait_);
    return true;
  };
  for (;;) {
    WorkerConn* conn = ConnOf(worker);
    if (conn == nullptr || !*conn) {
      auto opened = GetDBConn(datasource_id_);
      if (!opened.ok()) {
        if (!lost("打开连接失败", opened.err)) return false;
        continue;
      }
      worker.TagPtr = WorkerConn(std::move(opened.value));
      conn = ConnOf(worker);
      if (logged) {
        // Back from an outage: the item runs again only once the server answers.
        if (Error err = (*conn)->GetFirstVal("SELECT 1").err) {
          if (!lost("连接数据库失败", err)) return false;
          continue;
        }
      }
    }
    bool finished = false;
    Error err = PanicHandler([&] {
      Error result = item.WorkCb(**conn, item);
      finished = true;
      return result;
    });
    if (!finished) {
      // A callback that faulted may have left the connection mid-statement or
      // in a transaction: the next item opens a fresh one.
      CloseWorkerConn(worker);
      return true;
    }
    if (err && IsServerGoneError(err)) {
      if (!lost("连接中断", err)) return false;
      continue;
    }
    if (err) AppLogger().ErrTypef("DB", "数据库工作队列[%s]执行任务失败:%v", datasource_id_, err);
    return true;
  }
}

void DBQueueTask::StartDBExecQueueService(const std::string& datasource_id) {
  datasource_id_ = datasource_id;
  db_exec_queue->ConfigWorkCallBackCallBackFunc([this](WorkerRec& worker, ArgList& args) {
    struct Done {
      std::atomic<int64_t>& n;
      ~Done() { n.fetch_add(1); }
    } done{done_};
    if (args.empty() || args[0].kind() != ValueKind::kObject) return;  // not a work item: dropped
    auto item = std::dynamic_pointer_cast<const Db_exec_rec>(args[0].AsObject());
    if (!item || !item->WorkCb) return;
    if (!RunItem(worker, *item)) {
      AppLogger().WarnTypef("DB", "数据库工作队列[%s]结束,一项任务未能执行", datasource_id_);
    }
  });
  db_exec_queue->ConfigIdleCallBackFunc([](WorkerRec& worker) {
    WorkerConn* conn = ConnOf(worker);
    if (conn == nullptr || !*conn) return;
    if (worker.IdleTime() > kSecond || worker.State() == 0) CloseWorkerConn(worker);
  });
  db_exec_queue->Start();
}

Error DBQueueTask::PushDBExecQueue(std::shared_ptr<Db_exec_rec> item) {
  // Counted before it can be taken, so Pending never misses an item between
  // the queue and its worker.
  pushed_.fetch_add(1);
  Error err = db_exec_queue->Push(AnyValue(std::shared_ptr<const ValueObject>(std::move(item))));
  if (err) pushed_.fetch_sub(1);
  if (err) AppLogger().WarnTypef("DB", "数据库工作队列[%s]拒绝任务:%v", datasource_id_, err);
  return err;
}

}  // namespace gnss
