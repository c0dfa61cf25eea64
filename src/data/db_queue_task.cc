#include "data/db_queue_task.h"

#include <algorithm>

#include "data/data_source.h"
#include "data/db_driver.h"
#include "foundation/logger.h"
#include "foundation/monitor_center.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

// Items of one pass at most. A pass holds the locks of its rows until it
// commits, and a pass beside it that needs one of them waits that long: the
// session upserts of four workers, many of them on the same rows, waited
// out each other's passes of hundreds of items; passes of 128 keep each
// such wait short, and still cost one log flush per 128 items. Only the
// bound changes: each worker still takes its share of what waits, in queue
// order, and runs it in session order.
constexpr int32_t kPassItems = 128;
constexpr int kPassConflictsBeforeOneByOne = 2;  // a pass runs whole this often after a deadlock
constexpr size_t kSeriesItems = 64;              // one-statement items sent in one round trip at most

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

constexpr std::string_view kTableMadeAgain = "数据表已重建:";

}  // namespace

Error TableMadeAgainError(std::string_view table) {
  return Error(std::string(kTableMadeAgain) + std::string(table));
}

bool IsTableMadeAgainError(const Error& err) {
  return err && err.message().starts_with(kTableMadeAgain);
}

DBQueueTask::DBQueueTask() : db_exec_queue(NewQueueTaskFunc()) {}

DBQueueTask::~DBQueueTask() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  // Its workers end before the members they use. reset() empties the pointer
  // before the queue's destructor waits for them, so the workers reach the
  // queue through a pointer of their own.
  db_exec_queue.reset();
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

void DBQueueTask::LogRefused(const Error& err) {
  if (auto n = refused_log_.Note()) {
    AppLogger().ErrTypef("DB", "数据库工作队列[%s]执行任务失败(%d次):%s", datasource_id_, *n,
                         StatementHead(err.message()));
  }
}

DBQueueTask::PassEnd DBQueueTask::RunTransaction(DBConn& conn, const std::vector<Item>& items, PassMark& mark,
                                                 size_t* fault, Error* why) {
  // One commit for the pass: with durable commits each commit waits for the
  // log to reach the disk, so a pass of n items costs one flush, not n. The
  // savepoint keeps an item that fails on its own from taking the others
  // with it.
  if (Error err = conn.BeginTrans()) {
    *why = err;
    return PassEnd::kRetry;
  }
  switch (marks_->Open(conn, mark, why)) {
    case PassMarks::Opened::kDone:
      marks_->Ended(conn, mark);
      return PassEnd::kStored;
    case PassMarks::Opened::kAgain:
      return PassEnd::kRetry;
    case PassMarks::Opened::kRun:
      break;
  }
  std::vector<std::string_view> series;  // views of the items' statements: no copy
  size_t by_work = items.size();         // an item refused in a series, to run through its work
  for (size_t i = 0; i < items.size(); ++i) {
    const bool alone = items.size() == 1;
    if (!alone && !items[i]->Sql.empty() && i != by_work) {
      // A run of items that are one statement each goes to the server as a
      // series, savepoint before each, 64 per round trip instead of two
      // round trips an item.
      series.clear();
      size_t j = i;
      for (; j < items.size() && !items[j]->Sql.empty() && j - i < kSeriesItems; ++j) {
        series.emplace_back("SAVEPOINT q");
        series.push_back(items[j]->Sql);
      }
      auto [rows, err] = conn.ExecSqlSeries(series);
      if (!err) {
        i = j - 1;
        continue;
      }
      const size_t ran = rows.size();
      // A savepoint that failed (even), an error of the connection or the
      // locks, or one the server did not number: the pass runs again.
      if (IsRetryableDBError(err) || ran % 2 == 0 || DbErrorNumber(err) == 0) {
        *why = err;
        (void)conn.RollBack();
        return IsRetryableDBError(err) && !IsServerGoneError(err) ? PassEnd::kDeadlock : PassEnd::kRetry;
      }
      if (Error back = conn.ExecSql("ROLLBACK TO SAVEPOINT q").err) {
        *why = back;
        (void)conn.RollBack();
        return PassEnd::kRetry;
      }
      // The refused one runs again on its own through its work, which
      // reports the refusal as it does when it runs alone.
      i += ran / 2;
      by_work = i;
      --i;
      continue;
    }
    if (!alone) {
      if (Error err = conn.ExecSql("SAVEPOINT q").err) {
        *why = err;
        (void)conn.RollBack();
        return PassEnd::kRetry;
      }
    }
    bool finished = false;
    Error err = PanicHandler([&] {
      Error result = items[i]->WorkCb(conn, *items[i]);
      finished = true;
      return result;
    });
    if (!finished) {
      *fault = i;
      return PassEnd::kFault;
    }
    if (IsTableMadeAgainError(err)) {
      *why = err;
      (void)conn.RollBack();  // the pass runs again whole, its mark with it
      return PassEnd::kTableMade;
    }
    if (err && IsRetryableDBError(err)) {
      *why = err;
      (void)conn.RollBack();  // a deadlock has rolled it back already; a lost server needs none
      return IsServerGoneError(err) ? PassEnd::kRetry : PassEnd::kDeadlock;
    }
    if (err && alone) {
      // Nothing else to keep: the whole transaction goes, which a savepoint
      // would only have cost a round trip for.
      if (Error back = conn.RollBack()) {
        *why = back;
        return PassEnd::kRetry;
      }
      LogRefused(err);
      return PassEnd::kCommitted;
    }
    if (err) {
      if (Error back = conn.ExecSql("ROLLBACK TO SAVEPOINT q").err) {
        *why = back;
        (void)conn.RollBack();
        return PassEnd::kRetry;
      }
      // Logged at once, as when each item ran on its own; should the pass
      // run again, the item is refused and counted again.
      LogRefused(err);
    }
  }
  if (Error err = conn.Commit()) {
    *why = err;
    // Without the server's answer the commit may have taken: the pass runs
    // again, and its mark tells.
    if (IsServerGoneError(err) || DbErrorNumber(err) == 0) return PassEnd::kCommitLost;
    return IsRetryableDBError(err) ? PassEnd::kDeadlock : PassEnd::kRetry;
  }
  marks_->Ended(conn, mark);
  return PassEnd::kCommitted;
}

bool DBQueueTask::RunPass(WorkerRec& worker, std::vector<Item>& items) {
  Duration wait = first_wait_;
  bool logged = false;
  int conflicts = 0;        // deadlocks and lock-wait time-outs of this pass
  bool one_by_one = false;  // after repeated ones: one transaction per item
  // One record per outage and worker, not one per probe.
  auto lost = [&](const char* what, const Error& err) {
    if (!logged) AppLogger().WarnTypef("DB", "数据库工作队列[%s]%s,任务保留待重试:%v", datasource_id_, what, err);
    logged = true;
    CloseWorkerConn(worker);
    if (!WaitRetry(wait)) return false;
    wait = std::min(wait * 2, most_wait_);
    return true;
  };
  size_t next = 0;          // items before it are done
  PassMark mark;            // of the part that runs; kept for its rerun after a lost commit
  size_t unknown_take = 0;  // the size of a part whose commit was lost, which runs again as it was
  while (next < items.size()) {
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
        // Back from an outage: the items run again only once the server answers.
        if (Error err = (*conn)->GetFirstVal("SELECT 1").err) {
          if (!lost("连接数据库失败", err)) return false;
          continue;
        }
      }
    }
    if (Error err = marks_->Prepare(**conn, mark)) {
      if (!lost("连接中断", err)) return false;
      continue;
    }
    const size_t take = mark.commit_unknown ? unknown_take : one_by_one ? 1 : items.size() - next;
    std::vector<Item> part(items.begin() + static_cast<std::ptrdiff_t>(next),
                           items.begin() + static_cast<std::ptrdiff_t>(next + take));
    size_t fault = 0;
    Error why;
    switch (RunTransaction(**conn, part, mark, &fault, &why)) {
      case PassEnd::kCommitted:
        next += take;
        done_.fetch_add(static_cast<int64_t>(take));
        break;
      case PassEnd::kStored:
        // The run whose commit was lost had committed (what it refused was
        // logged as it ran).
        next += take;
        done_.fetch_add(static_cast<int64_t>(take));
        break;
      case PassEnd::kCommitLost:
        PassMarks::CommitLost(mark);
        unknown_take = take;
        if (!lost("连接中断", why)) return false;
        break;
      case PassEnd::kFault:
        // A work that faulted may have left the connection mid-statement:
        // closing it rolls the pass back; the faulting item is done, the
        // others run again on a fresh connection.
        CloseWorkerConn(worker);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(next + fault));
        done_.fetch_add(1);
        break;
      case PassEnd::kDeadlock:
        // The winner has gone on meanwhile, so the pass usually gets through
        // when it runs again at once; one that keeps losing runs its items
        // one transaction each, so it cannot lose again and again.
        if (auto n = conflict_log_.Note()) {
          AppLogger().WarnTypef("DB", "数据库工作队列[%s]事务冲突,重做(%d次):%v", datasource_id_, *n, why);
        }
        if (++conflicts > kPassConflictsBeforeOneByOne) one_by_one = true;
        break;
      case PassEnd::kTableMade:
        // The pass's transaction held no lock on the new table (its
        // statement failed on the missing name) and has rolled back, so the
        // table's creation waited for nothing here; the pass runs again at
        // once with a new mark, as after a deadlock.
        if (auto n = remade_log_.Note()) {
          AppLogger().WarnTypef("DB", "数据库工作队列[%s]重做(%d次):%v", datasource_id_, *n, why);
        }
        if (++conflicts > kPassConflictsBeforeOneByOne) one_by_one = true;
        break;
      case PassEnd::kRetry:
        if (IsServerGoneError(why) || DbErrorNumber(why) == 0) {
          if (!lost("连接中断", why)) return false;
        } else {
          if (!lost("事务失败", why)) return false;
        }
        break;
    }
  }
  return true;
}

void DBQueueTask::StartDBExecQueueService(const std::string& datasource_id) {
  datasource_id_ = datasource_id;
  marks_ = std::make_unique<PassMarks>(datasource_id);
  QueueTask* const queue = db_exec_queue.get();
  queue->ConfigWorkCallBackCallBackFunc([this, queue](WorkerRec& worker, ArgList& args) {
    // The pass is a transaction that the end of the process leaves to roll
    // back by itself; its items are counted there.
    KeepStatementsAtStop keep;
    std::vector<Item> items;
    auto take = [&](ArgList& a) {
      std::shared_ptr<const Db_exec_rec> item;
      if (!a.empty() && a[0].kind() == ValueKind::kObject) {
        item = std::dynamic_pointer_cast<const Db_exec_rec>(a[0].AsObject());
      }
      if (item && item->WorkCb) {
        items.push_back(std::move(item));
      } else {
        done_.fetch_add(1);  // not a work item: dropped
      }
      return true;
    };
    take(args);
    // The worker's share of what waits, so the workers' passes run side by
    // side rather than one worker taking everything.
    const int32_t workers = std::max(1, queue->WorkerNum());
    const int32_t share = (queue->Count() + workers - 1) / workers;
    if (share > 0) queue->PopTaskArgMaxFunc(std::min(share, kPassItems - 1), take);
    if (items.empty()) return;
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a->LockKey < b->LockKey; });
    const size_t taken = items.size();
    if (!RunPass(worker, items)) {
      AppLogger().WarnTypef("DB", "数据库工作队列[%s]结束,%d项任务未能执行", datasource_id_,
                            static_cast<int64_t>(taken));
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
  if (err) {
    pushed_.fetch_sub(1);
    if (auto n = full_log_.Note())
      AppLogger().WarnTypef("DB", "数据库工作队列[%s]拒绝任务(%d次):%v", datasource_id_, *n, err);
  }
  return err;
}

Error DBQueueTask::Reserve(int32_t n) {
  Error err = db_exec_queue->Reserve(n);
  if (err) {
    if (auto k = full_log_.Note())
      AppLogger().WarnTypef("DB", "数据库工作队列[%s]拒绝任务(%d次):%v", datasource_id_, *k, err);
  }
  return err;
}

void DBQueueTask::PushReserved(std::shared_ptr<Db_exec_rec> item) {
  pushed_.fetch_add(1);
  db_exec_queue->PushReserved(ArgList{AnyValue(std::shared_ptr<const ValueObject>(std::move(item)))});
}

}  // namespace gnss
